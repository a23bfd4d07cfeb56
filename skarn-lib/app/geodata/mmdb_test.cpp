#include "skarn-lib/app/geodata/mmdb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "skarn-lib/app/geodata/mmdb_fixture.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/log.h"

namespace skarn::mmdb {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;

// Stands in for the HTTP download: copies one of the prepared files into
// the target, or fails, and counts its calls.
struct FakeDownloads {
  std::vector<fs::path> sources;  // one per call; an empty path fails
  std::vector<std::string> addresses = {};
  utils::DownloadFn fn() {
    return [this](std::string address, fs::path target) -> boost::asio::awaitable<Result<void>> {
      size_t call = addresses.size();
      addresses.push_back(address);
      if (call >= sources.size() || sources[call].empty()) co_return SkarnError::other("connection refused");
      fs::copy_file(sources[call], target, fs::copy_options::overwrite_existing);
      co_return Result<void>();
    };
  }
};

class MmdbTest : public ::testing::Test {
 protected:
  // The Perl writer is slow to start: the fixtures are made once.
  static void SetUpTestSuite() {
    if (!testing::writer_available()) return;
    fixtures_ = new fs::path(fs::temp_directory_path() / ("skarn_mmdb_fx_" + std::to_string(std::random_device{}())));
    fs::create_directories(*fixtures_);
    ok_ = testing::write_fixture(*fixtures_ / "country", false) && testing::write_fixture(*fixtures_ / "asn", true);
    std::ofstream(*fixtures_ / "junk") << "not a maxmind database";
  }
  static void TearDownTestSuite() {
    if (fixtures_) fs::remove_all(*fixtures_);
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override {
    if (!fixtures_) GTEST_SKIP() << "MaxMind DB writer (libmaxmind-db-writer-perl) not installed";
    ASSERT_TRUE(ok_) << "writing the MaxMind DB fixtures failed";
    dir_ = fs::temp_directory_path() / ("skarn_mmdb_" + std::to_string(std::random_device{}()));
    runtime_ = dir_ / "runtime";
    fs::create_directories(runtime_);
    country_ = *fixtures_ / "country";
    asn_ = *fixtures_ / "asn";
    junk_ = dir_ / "junk";
    fs::copy_file(*fixtures_ / "junk", junk_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static inline fs::path* fixtures_ = nullptr;
  static inline bool ok_ = false;

  Result<MmdbLookup> load(const fs::path& path, const std::string& address, FakeDownloads& downloads) {
    return skarn::runtime::sync_wait(load_or_download(path, address, downloads.fn()));
  }

  fs::path dir_, runtime_, country_, asn_, junk_;
};

TEST_F(MmdbTest, LookupsOfCountryAndAsn) {
  auto country = open(country_);
  ASSERT_TRUE(country.ok()) << country.error().display();
  EXPECT_EQ((*country)->lookup_country(make_address("1.2.3.4")).value_or("?"), "CN");
  auto no_record = (*country)->lookup_country(make_address("5.6.7.8"));
  ASSERT_FALSE(no_record.ok());
  EXPECT_EQ(no_record.error().display(), "country not found");
  auto no_country = (*country)->lookup_country(make_address("10.1.1.1"));
  ASSERT_FALSE(no_country.ok());
  EXPECT_EQ(no_country.error().display(), "country not found");

  auto asn = open(asn_);
  ASSERT_TRUE(asn.ok());
  EXPECT_EQ((*asn)->lookup_asn(make_address("8.8.8.8")).value_or("?"), "EXAMPLE-NET");
  EXPECT_EQ((*asn)->lookup_asn(make_address("9.9.9.9")).value_or("?"), "");
  auto missing = (*asn)->lookup_asn(make_address("1.1.1.1"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "asn not found");
}

TEST_F(MmdbTest, OpenFailureText) {
  auto opened = open(junk_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), SkarnError::Kind::InvalidConfig);
  EXPECT_TRUE(opened.error().display().starts_with("invalid config: cant open mmdb `" + junk_.string() + "`: "))
      << opened.error().display();
}

TEST_F(MmdbTest, MissingFileIsDownloaded) {
  log::ScopedCapture cap;
  FakeDownloads downloads{{country_}};
  fs::path target = runtime_ / "Country.mmdb";
  auto db = load(target, "https://example.test/Country.mmdb", downloads);
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_EQ(downloads.addresses.size(), 1u);
  EXPECT_TRUE(cap.sink().has("mmdb path: " + target.string()));
  EXPECT_TRUE(cap.sink().has("downloading mmdb from https://example.test/Country.mmdb"));
}

TEST_F(MmdbTest, PresentFileIsUsedUnlessForced) {
  fs::path target = runtime_ / "Country.mmdb";
  fs::copy_file(country_, target);
  FakeDownloads none;
  ASSERT_TRUE(load(target, "https://example.test/Country.mmdb", none).ok());
  EXPECT_TRUE(none.addresses.empty());

  // "force=true" counts anywhere in the address: query, path or fragment.
  for (std::string address : {"https://example.test/db?force=true", "https://example.test/force=true/db",
                              "https://example.test/db#_skarn_outbound=p&force=true"}) {
    FakeDownloads forced{{asn_}};
    auto db = load(target, address, forced);
    ASSERT_TRUE(db.ok()) << address;
    EXPECT_EQ(forced.addresses, std::vector<std::string>{address});
    // The forced download replaced the file: it is now the ASN fixture.
    EXPECT_EQ((*db)->lookup_asn(make_address("8.8.8.8")).value_or("?"), "EXAMPLE-NET");
  }
}

TEST_F(MmdbTest, CorruptFileIsRemovedAndDownloadedOnce) {
  log::ScopedCapture cap;
  fs::path target = runtime_ / "Country.mmdb";
  fs::copy_file(junk_, target);
  FakeDownloads downloads{{country_}};
  auto db = load(target, "https://example.test/c.mmdb", downloads);
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_EQ(downloads.addresses.size(), 1u);
  EXPECT_TRUE(cap.sink().contains("invalid mmdb `" + target.string() + "`: "));
  EXPECT_TRUE(cap.sink().contains(", trying to download again"));
  EXPECT_TRUE(cap.sink().has("mmdb " + target.string() + " corrupt, re-downloading mmdb from https://example.test/c.mmdb"));
}

TEST_F(MmdbTest, StillCorruptAfterRedownloadFailsWithOpenError) {
  // Missing, downloaded corrupt, re-downloaded corrupt: two downloads, no third.
  FakeDownloads downloads{{junk_, junk_, country_}};
  fs::path target = runtime_ / "Country.mmdb";
  auto db = load(target, "https://example.test/c.mmdb", downloads);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(downloads.addresses.size(), 2u);
  EXPECT_TRUE(db.error().display().starts_with("invalid config: cant open mmdb `" + target.string() + "`: "))
      << db.error().display();
}

TEST_F(MmdbTest, FailingDownloads) {
  FakeDownloads failing;
  auto missing = load(runtime_ / "Country.mmdb", "https://example.test/c.mmdb", failing);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "invalid config: mmdb download failed: connection refused");

  // The re-download of a corrupt file fails the same way.
  fs::path target = runtime_ / "Asn.mmdb";
  fs::copy_file(junk_, target);
  FakeDownloads failing_again;
  auto corrupt = load(target, "https://example.test/a.mmdb", failing_again);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().display(), "invalid config: mmdb download failed: connection refused");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(MmdbTest, DirectoryOfThatNameTakesTheRedownloadPath) {
  fs::path target = runtime_ / "Country.mmdb";
  fs::create_directories(target);
  FakeDownloads downloads{{country_}};
  auto db = load(target, "https://example.test/c.mmdb", downloads);
  // The empty directory is removed and the download takes its place.
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_EQ(downloads.addresses.size(), 1u);
}

// Wherever the file lies, a corrupt one is replaced as one in the runtime
// directory is (the start-up only names files it placed there).
TEST_F(MmdbTest, CorruptFileOutsideRuntimeDirectoryIsReplacedToo) {
  FakeDownloads downloads{{country_}};
  auto db = load(junk_, "https://example.test/c.mmdb", downloads);
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_EQ(downloads.addresses.size(), 1u);
  EXPECT_EQ((*db)->lookup_country(make_address("1.2.3.4")).value_or("?"), "CN");
}

// A file that cannot be mapped (here a pipe, which has no size to map) is
// read whole and opened from memory; junk read that way still fails with
// the reader's error.
TEST_F(MmdbTest, AFileThatCannotBeMappedIsReadWhole) {
  auto pipe = dir_ / "country.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto open_fed = [&pipe](const fs::path& source) {
    // Our end holds the bytes in the pipe while the mapping attempt opens
    // and closes it, and lets go (the reader's end of file) once they are
    // read.
    int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::thread closer([fd] {
      int unread = 1;
      while (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::close(fd);
    });
    auto db = open(pipe);
    closer.join();
    return db;
  };
  auto db = open_fed(country_);
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_EQ((*db)->lookup_country(make_address("1.2.3.4")).value_or("?"), "CN");
  auto junk = open_fed(junk_);
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(junk.error().display().starts_with("invalid config: cant open mmdb `" + pipe.string() + "`: "))
      << junk.error().display();
}

}  // namespace
}  // namespace skarn::mmdb
