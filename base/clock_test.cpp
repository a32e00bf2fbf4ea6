// Tests of base/clock.h.
#include "base/clock.h"

#include <gtest/gtest.h>
