// Test helper: the fingerprint of a live process read from /proc. Fingerprints in the driver
// come from the tools that launch processes; this reader only feeds tests with real values.
#pragma once

#include <sys/types.h>

#include <optional>

#include "driver/core/policy/process_fingerprint.h"

namespace qor::core::testing {

// Start time from field 22 of /proc/PID/stat, executable from /proc/PID/exe without the
// " (deleted)" mark; nullopt when the process is gone or /proc cannot be read.
std::optional<ProcessFingerprint> read_proc_fingerprint(pid_t pid);

}  // namespace qor::core::testing
