// Loopback HTTP and HTTPS servers with scripted replies, for tests.
#pragma once
