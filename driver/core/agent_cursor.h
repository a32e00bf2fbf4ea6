// Which sessions' input comes from the agent: a process-wide table the embedding host reads to
// tell the agent's input from the person's.
#pragma once

#include <cstdint>
#include <string_view>

namespace qor::core::agent_cursor {

enum class InputOrigin : std::uint8_t {
  kPerson,  // not stored: setting it removes the session's mark
  kAgent,
};

// Marks or unmarks the session; the empty key and "default" are never marked.
void set_input_origin(std::string_view key, InputOrigin origin);
// Whether the session is marked as driven by the agent.
bool is_agent_input(std::string_view key);

}  // namespace qor::core::agent_cursor
