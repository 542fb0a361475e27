#pragma once
// A log of this test process in a temporary folder of its own, opened before
// any test runs (unless the process has one already) and removed at the end,
// for the tests that read their log lines. Register it once per program:
//   const auto* const g_log = ::testing::AddGlobalTestEnvironment(new TemporaryLog("name"));
#include <gtest/gtest.h>

#include <process.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/log.h"

class TemporaryLog : public ::testing::Environment {
 public:
  // `verbose` keeps levels 1 and 2 as well: XBE_VERBOSE is read once per
  // process, so it is set here, before any test writes a line.
  explicit TemporaryLog(std::string name, bool verbose = false) : name_(std::move(name)), verbose_(verbose) {}
  void SetUp() override {
    if (!GetLogPath().empty()) return;
    if (verbose_) _putenv("XBE_VERBOSE=1");
    folder_ = std::filesystem::temp_directory_path() / ("varnix-" + name_ + "-" + std::to_string(_getpid()));
    std::filesystem::create_directories(folder_);
    OpenLog(folder_, name_, false);
  }
  void TearDown() override {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::string name_;
  bool verbose_;
  std::filesystem::path folder_;
};
