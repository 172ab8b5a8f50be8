// A test of whole dayfold-server processes on each back end: a folder of its own for the
// server's data and log, and a fresh database (SQLite: the default file under the data folder).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/test_database.h"

namespace dayfold::testing {

class ProcessTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    db_ = std::make_unique<TestDatabase>(GetParam(), dir_.path());
    // SQLite runs with no --database flag: the default file under --data.
    url_ = GetParam() == Backend::sqlite ? "" : db_->url();
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path log() const { return dir_.path() / "server.log"; }
  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
  std::string url_;
};

}  // namespace dayfold::testing
