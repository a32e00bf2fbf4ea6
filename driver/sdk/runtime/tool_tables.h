// Fixed per-tool tables the dispatch and the history read: the label of an action frame, the
// arguments a trajectory recording keeps, a tool's capability ids, and the protected resource of
// the two history tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/sdk/runtime/core_types.h"

namespace qor::runtime {

// "click: (10, 21)", "type_text: \"hello\"", or the tool name alone when there is no detail.
std::string synthesize_action_label(std::string_view tool, const Json& public_arguments);

// The public arguments with secrets and host approvals redacted or removed, as recordings store
// them.
Json recording_args_for(std::string_view tool, const Json& public_arguments);

// The catalogue's capability ids of a catalogue tool, else the core table's row; empty when
// neither knows the tool.
std::vector<std::string> default_capabilities_for(std::string_view tool);

struct ObservationResource {
  Json resource;             // {"kind": "computer_history", "operation": ...}
  std::string_view summary;  // the sentence a person is shown
};
// The protected resource of "history_query" and "history_status"; none for any other tool.
std::optional<ObservationResource> history_observation_resource(std::string_view tool);

}  // namespace qor::runtime
