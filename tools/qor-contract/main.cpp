// qor-contract: the driver tool contract on the command line.
//   qor-contract manifest               the whole catalogue as JSON
//   qor-contract input-schema TOOL      the tool's published input schema
//   qor-contract output-schema TOOL     the tool's published output schema
//   qor-contract validate TOOL JSON     checks a successful structured result of the tool as the
//                                       driver runtime does: prints "valid" (exit 0), the
//                                       check's text (exit 1), or "not validated" for a tool
//                                       with no known check (exit 0)
// An unknown tool, unreadable JSON or wrong arguments exit 2.
#include <iostream>
#include <string_view>

#include "base/json.h"
#include "driver/contract/catalogue.h"
#include "driver/contract/tool_index.h"

namespace {

using namespace qor::contract;

int usage() {
  std::cerr << "usage: qor-contract manifest\n"
               "       qor-contract input-schema TOOL\n"
               "       qor-contract output-schema TOOL\n"
               "       qor-contract validate TOOL JSON\n";
  return 2;
}

int unknown_tool(std::string_view name) {
  std::cerr << "qor-contract: unknown tool \"" << name << "\"\n";
  return 2;
}

int validate(std::string_view name, std::string_view text) {
  auto output = base::json::parse(text);
  if (!output) {
    std::cerr << "qor-contract: the output is not JSON: " << output.error().text() << '\n';
    return 2;
  }
  auto checked = validate_success_output(name, *output);
  if (!checked) {
    std::cout << checked.error() << '\n';
    return 1;
  }
  std::cout << (checked->validated ? "valid" : "not validated") << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "manifest" && argc == 2) {
    std::cout << manifest().to_json().dump(2) << '\n';
    return 0;
  }
  if (command == "validate" && argc == 4) return validate(argv[2], argv[3]);
  if ((command == "input-schema" || command == "output-schema") && argc == 3) {
    auto tool = tool_contract(argv[2]);
    if (!tool) return unknown_tool(argv[2]);
    const Json& schema = command == "input-schema" ? tool->input_schema : *tool->output_schema;
    std::cout << schema.dump(2) << '\n';
    return 0;
  }
  return usage();
}
