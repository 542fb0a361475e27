#pragma once
// A log of this test process in a temporary folder of its own, opened before
// any test runs (unless the process has one already) and removed at the end,
// for the tests that read their log lines. Register it once per program:
//   const auto* const g_log = ::testing::AddGlobalTestEnvironment(new TemporaryLog("name"));
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "host/log.h"
#include "host/tests/temp_folder.h"

class TemporaryLog : public ::testing::Environment {
 public:
  // `verbose` keeps levels 1 and 2 as well: XBE_VERBOSE is read once per
  // process, so it is set here, before any test writes a line.
  explicit TemporaryLog(std::string name, bool verbose = false) : name_(std::move(name)), verbose_(verbose) {}
  void SetUp() override {
    if (!GetLogPath().empty()) return;
    if (verbose_) _putenv("XBE_VERBOSE=1");
    folder_ = std::make_unique<TempFolder>("log");
    OpenLog(folder_->path(), name_, false);
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::string name_;
  bool verbose_;
  std::unique_ptr<TempFolder> folder_;
};
