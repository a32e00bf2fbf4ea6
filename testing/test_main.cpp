// The main of every test program registered one suite per ctest entry. It runs in an environment
// of its own (see own_environment.h). A run whose cases were all skipped (a display or tool
// missing here) exits 77, which ctest reports as not run rather than passed; a run where some
// passed and some were skipped passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "testing/own_environment.h"

int main(int argc, char** argv) {
  const std::filesystem::path own = fixtures::use_own_environment();
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (!own.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(own, ignored);
  }
  if (status == 0 && unit.test_to_run_count() > 0 &&
      unit.skipped_test_count() == unit.test_to_run_count()) {
    return 77;
  }
  return status;
}
