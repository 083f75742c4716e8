#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "store/db.hpp"

namespace test_support {

// A freshly opened store in its own temporary directory, plus a plain
// connection to the same file for looking at what the store wrote.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(path_.string());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    handle_.emplace(std::move(opened).value());
  }
  db::Db& db() { return *handle_; }
  SqliteFile raw() { return SqliteFile(path_); }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "companion.sqlite3";
  std::optional<db::Db> handle_;
};

}  // namespace test_support
