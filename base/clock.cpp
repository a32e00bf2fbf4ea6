// Implementation of base/clock.h.
#include "base/clock.h"
