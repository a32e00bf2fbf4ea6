// Implementation of base/files.h.
#include "base/files.h"
