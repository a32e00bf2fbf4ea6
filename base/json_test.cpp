// Tests of base/json.h.
#include "base/json.h"

#include <gtest/gtest.h>
