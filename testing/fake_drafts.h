// The fake console's check of an edited action draft: the page sends the draft back in the shape
// the console gave it (the record's shape is the console's), so a member it lacks, a value of
// another kind or a field dropped or added is refused, as a console that stores the draft would.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace fixtures {

class FakeConsole;

// Why `update` (the body of PUT /hosted/action-drafts/<id>) does not send `draft` back as it
// came: "revision" missing, a member the draft lacks, or a value of another kind (objects with
// other members, list items of another kind). Nothing when it does.
std::optional<std::string> draft_update_problem(const base::json::Value& draft,
                                                const base::json::Value& update);

// For every draft the script shows at GET /hosted/action-drafts/<id>, PUT on the same path
// answers 200 {"revision": n + 1} for a well-shaped update of revision n, 409 for another
// revision and 422 {"error": "invalid_draft", "detail"} otherwise.
void check_draft_updates(FakeConsole& console, const base::json::Value& script);

}  // namespace fixtures
