// Tests of base/url.h.
#include "base/url.h"

#include <gtest/gtest.h>
