// Typed ids for the notices' tests: 32 hex digits made from a number, and the tasks of one
// worker in one session.
#pragma once

#include <cstdio>
#include <string>

#include "src/notifications/ledger.h"

namespace veldro::notices_testing {

inline std::string hex(unsigned n) {
  char buffer[33];
  std::snprintf(buffer, sizeof buffer, "%032x", n);
  return buffer;
}

inline const std::string kWorker = "wk-" + hex(0xa1);
inline const std::string kSession = "ss-" + hex(0xb2);
inline const std::string kNonce = hex(0xc3);

inline DeliveryRef task(unsigned n) { return {kWorker, kSession, "tk-" + hex(n)}; }

}  // namespace veldro::notices_testing
