// Implementation of base/encoding.h.
#include "base/encoding.h"
