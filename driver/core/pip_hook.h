// The picture-in-picture hook: an embedding host may install, once, a function that receives a
// frame after each screenshot a tool takes. Without one the frames are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qor::core::pip_hook {

struct PipFrame {
  std::vector<std::uint8_t> image;  // the screenshot's bytes
  std::string label;
  std::uint64_t time_ms = 0;
};

using PushFn = std::function<void(PipFrame)>;

// Fills the slot; false when it was already filled (it is never emptied or replaced).
bool install_pip_push(PushFn push);
bool pip_enabled();
void push_pip_frame(PipFrame frame);

}  // namespace qor::core::pip_hook
