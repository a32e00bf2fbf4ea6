// Loopback HTTP and HTTPS servers with scripted replies, for tests.
#include "testing/loopback_server.h"
