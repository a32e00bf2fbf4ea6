// Test CA and leaf certificates generated at test time.
#pragma once
