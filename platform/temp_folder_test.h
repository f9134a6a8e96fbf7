// Test support for the platform layer's tests: a temporary folder of the
// test's own, and files that this platform refuses to open.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace korvelin {

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto base = std::filesystem::temp_directory_path();
    for (int i = 0; dir_.empty() && i < 1000; ++i) {
      auto candidate =
          base / ("korvelin-test-" + std::to_string(std::rand()) + "-" + std::to_string(i));
      if (std::filesystem::create_directory(candidate)) dir_ = candidate.string();
    }
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  static void MakeFolder(const std::string& path) { std::filesystem::create_directory(path); }
  std::string dir_;
};

// A file that this platform refuses to open for reading: without read
// permission on POSIX (not for root, who reads it anyway), held open without
// sharing on Windows. `code` is the error code that the refusal gives, 0 when
// the platform cannot refuse here; `hold` keeps the refusal in force.
struct TLockedFile {
  int code = 0;
  std::shared_ptr<void> hold;
};
TLockedFile LockFile(const std::string& path);

// A device that opens but fails every write ("/dev/full"); "" where the
// platform has none.
std::string FullDevice();

// Makes a named pipe at `path` in the file system and returns `path`; ""
// where the platform has no such pipes.
std::string MakeFifo(const std::string& path);

}  // namespace korvelin
