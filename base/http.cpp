// Implementation of base/http.h.
#include "base/http.h"
