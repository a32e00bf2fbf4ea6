// Tests of base/files.h.
#include "base/files.h"

#include <gtest/gtest.h>
