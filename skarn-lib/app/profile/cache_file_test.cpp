/*
 * Runs the cache against real files, each test in a fresh directory of its own, and follows state
 * through load, change, flush and reload. Captured log output shows which path a load or flush
 * took, and the last test drives the background task on an event loop.
 */
#include "skarn-lib/app/profile/cache_file.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "skarn-lib/common/log.h"

namespace skarn::app::profile {
namespace {

namespace fs = std::filesystem;

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           ("skarn-cache-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "cache.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // load reads it.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  std::string read() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<fs::path> kept_aside() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("cache.db.corrupt-")) out.push_back(e.path());
    }
    return out;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(CacheFileTest, MissingFileStartsEmptyWithTheWarning) {
  log::ScopedCapture cap;
  auto cache = CacheFile::load(path_, true);
  EXPECT_TRUE(cache->snapshot().empty());
  EXPECT_TRUE(cap.sink().contains("failed to read cache file: "));
  EXPECT_TRUE(cap.sink().contains(", initializing a new one"));
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(CacheFileTest, StoredSelectionSurvivesFlushAndReload) {
  {
    // This cache is gone before the reload below, so the second one can know the values only from
    // the file.
    auto cache = CacheFile::load(path_, true);
    cache->set_selected("proxy", "node-b");
    cache->insert_fake_ip("198.18.0.7", "example.org");
    ASSERT_TRUE(cache->flush());
  }
  EXPECT_FALSE(fs::exists(dir_ / "cache.db.tmp"));
  auto again = CacheFile::load(path_, true);
  EXPECT_EQ(again->get_selected("proxy"), "node-b");
  EXPECT_EQ(again->get_fake_ip("198.18.0.7"), "example.org");
  EXPECT_EQ(again->get_fake_ip("example.org"), "198.18.0.7");
  EXPECT_EQ(again->get_fake_ip("nowhere"), std::nullopt);
  again->remove_fake_ip("198.18.0.7", "example.org");
  EXPECT_EQ(again->get_fake_ip("example.org"), std::nullopt);
}

TEST_F(CacheFileTest, StoreOffNeitherReadsNorWritesNorHandsOutSelections) {
  write("selected:\n  proxy: node-a\n");
  auto cache = CacheFile::load(path_, false);
  EXPECT_EQ(cache->get_selected("proxy"), std::nullopt);
  // The value goes into memory, but get_selected still answers none, and flush reports success
  // without writing.
  cache->set_selected("proxy", "node-c");
  EXPECT_EQ(cache->get_selected("proxy"), std::nullopt);
  ASSERT_TRUE(cache->flush());
  EXPECT_EQ(read(), "selected:\n  proxy: node-a\n");
}

TEST_F(CacheFileTest, CorruptFileIsKeptAsideBeforeStartingEmpty) {
  // The repeated `selected` key is what makes parsing fail; either line alone would be an empty
  // table.
  const std::string corrupt = "selected: {}\nselected: {}\n";
  write(corrupt);
  log::ScopedCapture cap;
  auto cache = CacheFile::load(path_, true);
  EXPECT_TRUE(cache->snapshot().empty());
  EXPECT_TRUE(cap.sink().contains("failed to parse cache file: "));
  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0]);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), corrupt);

  // The next flush writes a well-formed file in its place.
  cache->set_selected("g", "m");
  ASSERT_TRUE(cache->flush());
  EXPECT_EQ(CacheFile::load(path_, true)->get_selected("g"), "m");
}

TEST_F(CacheFileTest, WriteFailureIsLoggedAndReported) {
  // The parent directory does not exist, so load starts empty and flush already fails on opening
  // its temporary file.
  auto cache = CacheFile::load(dir_ / "no-such-dir" / "cache.db", true);
  // Starts after load, whose own warning is not wanted here.
  log::ScopedCapture cap;
  EXPECT_FALSE(cache->flush());
  EXPECT_TRUE(cap.sink().contains("failed to write cache file: "));
}

TEST_F(CacheFileTest, FlushTaskStopsWithItsToken) {
  boost::asio::io_context ioc;
  auto cache = CacheFile::load(path_, true);
  runtime::CancellationToken token;
  cache->start_flush_task(ioc.get_executor(), token);
  // Runs the task up to its first wait, so the cancel below has to wake it from there.
  ioc.poll();
  token.cancel();
  // Two seconds is well short of the 10 s flush interval, so only the token can have ended the
  // task, not the timer.
  ioc.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(ioc.stopped());  // nothing left running
}

}  // namespace
}  // namespace skarn::app::profile
