// Tests of base/crypto.h.
#include "base/crypto.h"

#include <gtest/gtest.h>
