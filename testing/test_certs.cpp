// Test CA and leaf certificates generated at test time.
#include "testing/test_certs.h"
