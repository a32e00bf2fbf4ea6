// sanitize_reserved_args: the reserved runtime arguments never reach a policy.
#include "driver/core/policy/tool_args.h"

namespace qor::core::tool_args {

void sanitize_reserved_args(base::json::Value& arguments) {
  if (!arguments.is_object()) return;
  for (auto it = arguments.begin(); it != arguments.end();) {
    if (it.key().starts_with('_')) {
      it = arguments.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qor::core::tool_args
