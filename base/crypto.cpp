// Implementation of base/crypto.h.
#include "base/crypto.h"
