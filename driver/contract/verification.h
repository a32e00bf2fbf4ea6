// Records of the verify_state tool: the request (published as its input schema) and the
// result with one outcome per predicate, read back by the driver client.
#pragma once

#include "driver/contract/read.h"

namespace qor::contract {

Json timeout_schema();         // integer 0 to 10000, default 5000
Json tolerance_schema();       // number 0 to 100
Json stable_samples_schema();  // integer 1 to 5, default 2

// The request: one exact window and one to eight predicates combined with logical AND.
struct VerifyStateInput {
  static Json schema();  // the record schema before the input-document steps
  static Json input_schema();
};

}  // namespace qor::contract
