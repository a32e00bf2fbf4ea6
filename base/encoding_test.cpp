// Tests of base/encoding.h.
#include "base/encoding.h"

#include <gtest/gtest.h>
