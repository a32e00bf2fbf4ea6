// Advice to the kernel about large buffers. First touching a fresh page is costly (far more so in
// virtual machines); a buffer of tens of megabytes filled once is better backed by huge pages.
#pragma once

#include <cstddef>

namespace base {

// Asks for huge pages over the whole 2 MiB blocks inside [data, data + bytes); small ranges and
// kernels without the feature are left as they are. Call before the buffer is first written.
void prefer_huge_pages(void* data, std::size_t bytes);

}  // namespace base
