// Test support: a scripted driver helper on a real Unix socket. Metadata requests get a
// compatible answer; every other request line goes to the test's script, which returns the raw
// bytes to send back or nothing to close the connection.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "testing/unix_peer.h"

namespace qor::sdk::testing_support {

inline std::string metadata_reply(std::string_view contract_version = "0.8.0") {
  return R"({"ok":true,"result":{"driver_version":"0.34.0","contract_version":")" +
         std::string(contract_version) +
         R"(","tools_list_schema_version":"1","capability_version":"1",)"
         R"("mcp_protocol_version":"2025-06-18","pid":1,"embedded":true}})"
         "\n";
}

// The script: the request, the index of its connection (0 is the first), and how many requests
// with the same method came before it over all connections.
using Script = std::function<std::optional<std::string>(const base::json::Value& request,
                                                        int connection, int repeat)>;

class HelperPeer {
 public:
  explicit HelperPeer(Script script, std::string contract_version = "0.8.0")
      : script_(std::move(script)),
        contract_version_(std::move(contract_version)),
        peer_([this](fixtures::UnixPeerConnection& connection, int index) {
          serve(connection, index);
        }) {}

  const std::string& path() const { return peer_.path(); }
  std::vector<std::string> lines() const { return peer_.lines(); }
  int connections() const { return peer_.connections(); }
  // The lines whose method is `method`.
  std::vector<std::string> lines_of(std::string_view method) const {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      auto value = base::json::parse(line);
      if (value && value->is_object() && value->value("method", std::string()) == method) {
        found.push_back(line);
      }
    }
    return found;
  }

 private:
  void serve(fixtures::UnixPeerConnection& connection, int index) {
    while (auto line = connection.read_line()) {
      auto request = base::json::parse(*line);
      if (!request || !request->is_object()) return;
      const std::string method = request->value("method", std::string());
      if (method == "metadata") {
        connection.write(metadata_reply(contract_version_));
        continue;
      }
      int repeat;
      {
        std::lock_guard lock(mutex_);
        repeat = repeats_[method]++;
      }
      auto reply = script_(*request, index, repeat);
      if (!reply) return;
      if (!connection.write(*reply)) return;
    }
  }

  Script script_;
  std::string contract_version_;
  std::mutex mutex_;
  std::map<std::string, int> repeats_;
  fixtures::UnixPeer peer_;  // last: its threads use the members above
};

}  // namespace qor::sdk::testing_support
