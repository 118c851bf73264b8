#pragma once
// Set-up shared by the tests that work on a real cache file: a temporary folder named after the
// running test, the cache opened inside it, both removed afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "src/email/cache.h"

namespace email_test {

/// A test with a cache file of its own in a temporary folder.
class CacheFileTest : public ::testing::Test {
 protected:
  /// Makes a fresh folder /tmp/`prefix`-<pid>-<test name> and opens (creating) the cache at `relative` in it.
  void open_cache(const std::string& prefix, const std::string& relative) {
    root_ = std::filesystem::temp_directory_path() /
            (prefix + "-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    path_ = (root_ / relative).string();
    auto opened = email::cache::open(path_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_.emplace(std::move(*opened));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(root_);
  }
  email::cache::Connection& db() { return *db_; }

  std::filesystem::path root_;
  std::string path_;
  std::optional<email::cache::Connection> db_;
};

}  // namespace email_test
