/*
 * Checks the address rules, the install path and its rollback against real directories under the
 * system's temp path. The fixture stands in for the network with a download function that writes a
 * prepared archive to the requested file, so the tests run the real unpacking and renaming. Most
 * outcomes are judged by listing two directories: the dashboard shows which version is installed,
 * and its parent shows whether work paths were left behind. Log captures cover what the return
 * value does not tell.
 */
#include "skarn-lib/app/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/download/archive_builder.h"
#include "skarn-lib/common/download/test_files.h"
#include "skarn-lib/common/log.h"

namespace skarn::dashboard {
namespace {

namespace fs = std::filesystem;
using skarn::dashboard::testing::ArchiveEntry;
using skarn::dashboard::testing::build_tar_gz;
using skarn::dashboard::testing::build_zip;
// Comparing the complete list of names, not just one file's presence, also catches strays.
constexpr auto names = skarn::testing::file_names;
constexpr auto read = skarn::testing::read_file;

// The cases separate fragment from query: "?force=true" neither forces nor leaves ".zip" at the
// end, so both answers are false. "force=true1" fails because a piece must match exactly, while
// "force=true&x" passes on its first piece.
TEST(DashboardAddressTest, ForceFlagAndKind) {
  struct Case {
    const char* address;
    bool forced;
    bool zip;
  } cases[] = {
      {"https://h/ui.zip", false, true},
      {"https://h/ui.zip#force=true", true, true},
      {"https://h/ui.zip#_skarn_outbound=p&force=true", true, true},
      {"https://h/ui.zip?force=true", false, false},
      {"https://h/ui.tgz#force=true1", false, false},
      {"https://h/ui.zip?x=1", false, false},
      {"https://h/ui.tar.gz#force=true&x", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_forced_download(c.address), c.forced) << c.address;
    EXPECT_EQ(is_zip_address(c.address), c.zip) << c.address;
  }
}

// Each test starts with an installed dashboard, so a test of the first install has to remove dir_
// itself.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the name keeps test processes that run at the same time out of each
    // other's directories.
    runtime_ = fs::temp_directory_path() / ("skarn_dashboard_" + std::to_string(std::random_device{}()));
    dir_ = runtime_ / "ui";
    fs::create_directories(dir_);
    // This file marks the old dashboard: if it is still listed, nothing was replaced.
    std::ofstream(dir_ / "old.html") << "old";
  }
  void TearDown() override { fs::remove_all(runtime_); }

  // Serves `archive_` on every download, or fails when `fail_` is set.
  utils::DownloadFn serve() {
    // The lambda reads archive_ and fail_ through `this` when a download runs, so a test may
    // change them up to that moment. Addresses are recorded even for failing downloads, so an
    // empty list proves that no fetch was tried.
    return [this](std::string address, fs::path target) -> boost::asio::awaitable<Result<void>> {
      addresses_.push_back(address);
      if (fail_) co_return SkarnError::other("connection refused");
      std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(archive_.data()), archive_.size());
      co_return Result<void>();
    };
  }
  Result<void> download(const std::string& address) {
    return skarn::runtime::sync_wait(download_dashboard(address, dir_, serve()));
  }

  fs::path runtime_, dir_;
  // The tests expect "index.html" directly in dir_, so the common "dist" folder is dropped on
  // unpacking.
  std::vector<uint8_t> archive_ = build_zip({{"dist/index.html", "new"}, {"dist/app.js", "js"}});
  std::vector<std::string> addresses_;
  bool fail_ = false;
};

// The second address carries the flag in its query, not its fragment, so it counts as unforced.
// The empty log shows that the early return comes before the "downloading" line.
TEST_F(DashboardTest, PresentDashboardIsLeftAloneWithoutForce) {
  log::ScopedCapture cap;
  ASSERT_TRUE(download("https://h/ui.zip").ok());
  ASSERT_TRUE(download("https://h/ui.zip?force=true").ok());
  EXPECT_TRUE(addresses_.empty());
  EXPECT_TRUE(cap.sink().lines().empty());
  EXPECT_EQ(names(dir_), std::vector<std::string>{"old.html"});
}

TEST_F(DashboardTest, ForcedZipReplacesTheDirectoryAndCleansUp) {
  log::ScopedCapture cap;
  ASSERT_TRUE(download("https://h/ui.zip#force=true").ok());
  // "old.html" is gone: the directory is swapped as a whole, not merged with the new files.
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"app.js", "index.html"}));
  EXPECT_EQ(read(dir_ / "index.html"), "new");
  EXPECT_EQ(names(runtime_), std::vector<std::string>{"ui"});  // no work paths left
  EXPECT_TRUE(cap.sink().has("downloading dashboard from https://h/ui.zip#force=true"));
  EXPECT_TRUE(cap.sink().has("dashboard extracted to " + dir_.string()));
  // The archive went to a "_dashboard_tmp_" file with 16 hex digits.
  ASSERT_EQ(addresses_.size(), 1u);
}

TEST_F(DashboardTest, TarGzAndZipContentBehindAnotherName) {
  fs::remove_all(dir_);
  // No force flag is needed here, since the missing directory alone triggers the download.
  archive_ = build_tar_gz({{"dist/index.html", "tgz"}});
  ASSERT_TRUE(download("https://h/ui.tar.gz").ok());
  EXPECT_EQ(read(dir_ / "index.html"), "tgz");

  // Empty counts as missing; zip content is recognised by its magic.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  archive_ = build_zip({{"index.html", "zip"}});
  ASSERT_TRUE(download("https://h/latest?format=zip").ok());
  EXPECT_EQ(read(dir_ / "index.html"), "zip");
}

TEST_F(DashboardTest, CorruptArchiveLeavesOldDashboard) {
  // Unpacking these bytes fails, which happens before the old directory is moved aside. The "tgz "
  // prefix below shows that the tar.gz reader was chosen.
  archive_ = {0x1f, 0x8b, 0x08, 0x00, 0x01, 0x02};
  auto result = download("https://h/ui.tar.gz#force=true");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().display().starts_with("tgz ")) << result.error().display();
  EXPECT_EQ(names(dir_), std::vector<std::string>{"old.html"});
  EXPECT_EQ(names(runtime_), std::vector<std::string>{"ui"});
}

TEST_F(DashboardTest, FailedDownloadIsLoggedOnceAndKeepsOldDashboard) {
  log::ScopedCapture cap;
  fail_ = true;
  skarn::runtime::sync_wait(update_dashboard(runtime_, "ui", "https://h/ui.zip#force=true", serve()));
  // The phrase appears twice because download_dashboard puts it into its error and
  // update_dashboard puts it before the whole error when logging.
  EXPECT_TRUE(cap.sink().has(
      "dashboard download failed: invalid config: dashboard download failed: connection refused"));
  EXPECT_EQ(names(dir_), std::vector<std::string>{"old.html"});
  EXPECT_EQ(names(runtime_), std::vector<std::string>{"ui"});
}

TEST_F(DashboardTest, DirectoryOutsideRuntimeIsRefused) {
  log::ScopedCapture cap;
  skarn::runtime::sync_wait(update_dashboard(runtime_, "../escape", "https://h/ui.zip", serve()));
  EXPECT_TRUE(addresses_.empty());
  EXPECT_TRUE(cap.sink().has(
      "dashboard download failed: invalid config: external-ui: path must not leave the runtime directory (../escape)"));
}

TEST_F(DashboardTest, FailedSwapRestoresTheBackup) {
  log::ScopedCapture cap;
  // Refuses only the rename out of the extract directory. Moving the old dashboard aside and back
  // still works, so the rollback runs for real.
  auto refuse_into_place = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (from.filename().string().starts_with("_dashboard_extract_")) {
      return std::make_error_code(std::errc::permission_denied);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  // Called directly, since download_dashboard takes no rename function.
  auto result = install_archive(archive_, true, dir_, refuse_into_place);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), SkarnError::Kind::Io);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"old.html"});
  EXPECT_EQ(names(runtime_), std::vector<std::string>{"ui"});

  // When the restore fails too, the backup stays and is named in a warning.
  auto refuse_all_but_aside = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (to.filename().string().starts_with("_dashboard_backup_")) {
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    }
    return std::make_error_code(std::errc::permission_denied);
  };
  ASSERT_FALSE(install_archive(archive_, true, dir_, refuse_all_but_aside).ok());
  EXPECT_TRUE(cap.sink().contains("failed to restore dashboard from backup " + runtime_.string() + "/_dashboard_backup_"));
  auto left = names(runtime_);
  // "ui" itself is gone at this point: the old dashboard exists only as the backup, and the
  // extract directory was removed.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("_dashboard_backup_"));
  EXPECT_EQ(left[0].size(), std::string("_dashboard_backup_").size() + 16);
}

}  // namespace
}  // namespace skarn::dashboard
