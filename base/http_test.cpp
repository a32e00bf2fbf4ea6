// Tests of base/http.h.
#include "base/http.h"

#include <gtest/gtest.h>
