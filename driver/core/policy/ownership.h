// The record of processes the driver launched, by ownership key, so that a later termination
// can be proven to target exactly a process this runtime started.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "driver/core/policy/process_fingerprint.h"

namespace qor::core::consent {

class ProtectedResourceOwnershipStore {
 public:
  // Records the fingerprint under its pid for the key, replacing an earlier one of that pid.
  void mark_driver_owned_process(std::string_view ownership_key,
                                 const ProcessFingerprint& fingerprint);
  // Whether the key holds the pid; the fingerprint is not compared.
  bool is_driver_owned_pid(std::string_view ownership_key, std::int64_t pid) const;
  // Whether the record for the fingerprint's pid describes the same instance. A failed proof
  // forgets the pid (and the key once it holds nothing), so a reused pid is never proven again
  // until it is recorded anew.
  bool reprove_driver_owned_process(std::string_view ownership_key,
                                    const ProcessFingerprint& fingerprint);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::int64_t, ProcessFingerprint>, std::less<>> owned_;
};

}  // namespace qor::core::consent
