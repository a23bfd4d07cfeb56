#include "skarn-lib/app/remote_content_manager/fetcher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "skarn-lib/app/remote_content_manager/testing/run_until.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::app::remote {
namespace {

namespace fs = std::filesystem;
using testing::run_until;
using namespace std::chrono_literals;
using proxy::testing::TempDir;

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A fetcher of text whose parser refuses anything not starting with
// "rules", counting parses and updates.
struct Counted {
  int parses = 0;
  std::vector<std::string> updates;
  Fetcher<std::string> make(ProviderVehiclePtr vehicle, std::chrono::seconds interval = 0s, bool flow_only = false) {
    auto parser = [this](std::string_view bytes) -> Result<std::string> {
      ++parses;
      if (bytes.substr(0, 5) != "rules") return SkarnError::other("not a rule list");
      return std::string(bytes);
    };
    auto on_update = [this](std::string value) -> asio::awaitable<void> {
      updates.push_back(std::move(value));
      co_return;
    };
    return Fetcher<std::string>("p", interval, std::move(vehicle), parser, on_update, flow_only);
  }
};

TEST(FetcherTest, StartFailures) {
  asio::io_context ioc;
  TempDir dir;
  Counted counted;
  auto remote = std::make_shared<HttpVehicle>("http://127.0.0.1:1/x", dir.path() / "x", std::nullopt, nullptr);
  auto flow_only = counted.make(remote, 0s, true);
  auto refused = runtime::sync_wait(ioc, flow_only.initial());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "remote provider `p` (HTTP) is unavailable in flow-only mode; install a local File snapshot before "
            "starting the engine");

  auto missing = counted.make(std::make_shared<FileVehicle>(dir.path() / "missing.txt"));
  auto failed = runtime::sync_wait(ioc, missing.initial());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().display().find("No such file"), std::string::npos) << failed.error().display();

  write_file(dir.path() / "bad.txt", "garbage");
  auto bad = counted.make(std::make_shared<FileVehicle>(dir.path() / "bad.txt"));
  auto unparsed = runtime::sync_wait(ioc, bad.initial());
  ASSERT_FALSE(unparsed.ok());
  EXPECT_EQ(unparsed.error().display(), "not a rule list");
}

TEST(FetcherTest, WatchedFileFollowsRewritesAndRenamesOnly) {
  asio::io_context ioc;
  TempDir dir;
  const fs::path file = dir.path() / "rules.txt";
  write_file(file, "rules v1");
  Counted counted;
  auto fetcher = counted.make(std::make_shared<FileVehicle>(file));
  auto first = runtime::sync_wait(ioc, fetcher.initial());
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, "rules v1");
  EXPECT_TRUE(counted.updates.empty());  // the first value is the owner's to apply
  ASSERT_TRUE(fetcher.watch(ioc.get_executor()).ok());

  // A write to a sibling is read and dropped: no refresh.
  write_file(dir.path() / "other.txt", "rules other");
  ASSERT_TRUE(run_until(ioc, [&] { return fetcher.ignored_watch_batches() >= 1; }));
  EXPECT_EQ(counted.parses, 1);

  // A rewrite in place is taken up: with no period set, only the watch
  // can have refreshed it.
  write_file(file, "rules v2");
  ASSERT_TRUE(run_until(ioc, [&] { return counted.updates.size() == 1; }));
  EXPECT_EQ(counted.updates.back(), "rules v2");
  EXPECT_EQ(counted.parses, 2);

  // A replacement by rename likewise (the temporary's own writes are ignored).
  write_file(dir.path() / ".rules.tmp", "rules v3");
  fs::rename(dir.path() / ".rules.tmp", file);
  ASSERT_TRUE(run_until(ioc, [&] { return counted.updates.size() == 2; }));
  EXPECT_EQ(counted.updates.back(), "rules v3");

  // Two writes within 50 ms are one refresh, which sees the second.
  const int parses_before = counted.parses;
  write_file(file, "rules v4");
  write_file(file, "rules v5");
  ASSERT_TRUE(run_until(ioc, [&] { return counted.parses > parses_before; }));
  ASSERT_TRUE(run_until(ioc, [&] { return counted.updates.size() == 3; }));
  EXPECT_EQ(counted.updates.back(), "rules v5");
  EXPECT_EQ(counted.parses, parses_before + 1);

  // Identical bytes: a refresh that logs "no update" and calls nobody, but
  // moves updated_at.
  log::ScopedCapture capture;
  const auto before = fetcher.updated_at();
  write_file(file, "rules v5");
  ASSERT_TRUE(run_until(ioc, [&] { return capture->has("fetcher p no update"); }));
  EXPECT_EQ(counted.updates.size(), 3u);
  EXPECT_GT(fetcher.updated_at(), before);

  // A content the parser refuses keeps the last one in force.
  write_file(file, "broken");
  ASSERT_TRUE(run_until(ioc, [&] { return capture->has("p update failed: not a rule list"); }));
  EXPECT_EQ(counted.updates.size(), 3u);
}

TEST(FetcherTest, OldFileRefreshesBeforeTheFirstTick) {
  asio::io_context ioc;
  TempDir dir;
  const fs::path file = dir.path() / "rules.txt";
  write_file(file, "rules v1");
  fs::last_write_time(file, fs::file_time_type::clock::now() - 2h);
  Counted counted;
  auto fetcher = counted.make(std::make_shared<FileVehicle>(file), 3600s);
  auto first = runtime::sync_wait(ioc, fetcher.initial());
  ASSERT_TRUE(first.ok());
  const auto mtime = fetcher.updated_at();
  EXPECT_LT(mtime, std::chrono::system_clock::now() - 1h);
  // One refresh because the file is older than the interval, one for the
  // timer's first tick, which fires at once.
  ASSERT_TRUE(run_until(ioc, [&] { return counted.parses == 3; }));
  EXPECT_TRUE(counted.updates.empty());
  EXPECT_GT(fetcher.updated_at(), mtime);
}

}  // namespace
}  // namespace skarn::app::remote
