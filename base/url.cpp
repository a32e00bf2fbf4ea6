// Implementation of base/url.h.
#include "base/url.h"
