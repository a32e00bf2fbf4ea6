// What the tests of the bounded file operations work on: a shared folder and a folder outside it,
// side by side in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "src/local_folders/fs.h"
#include "testing/test_certs.h"

namespace veldro::local_folders::fs {

class SharedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = dir_.path() / "shared";
    outside_ = dir_.path() / "outside";
    std::filesystem::create_directories(shared_);
    std::filesystem::create_directories(outside_);
    auto canonical = fs::root(shared_);
    ASSERT_TRUE(canonical.has_value());
    root_ = *canonical;
  }

  fixtures::TempDir dir_;
  std::filesystem::path shared_;
  std::filesystem::path outside_;
  std::filesystem::path root_;  // the shared folder as the operations take it
};

}  // namespace veldro::local_folders::fs
