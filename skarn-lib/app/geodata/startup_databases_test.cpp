/*
 * Exercises the local-files check and the opening of the three start-up databases against a
 * temporary runtime directory. Coroutines are driven with sync_wait, and a lambda that writes
 * prepared files takes the place of the network. The last test needs the MaxMind DB writer and is
 * skipped without it; the others use no real database content.
 */
#include "skarn-lib/app/geodata/startup_databases.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "skarn-lib/app/geodata/geodata_paths.h"
#include "skarn-lib/app/geodata/geosite.pb.h"
#include "skarn-lib/app/geodata/mmdb_fixture.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/log.h"

namespace skarn::geodata {
namespace {

namespace fs = std::filesystem;
using skarn::runtime::sync_wait;

// Each test works in a directory of its own, with a random number in the name to keep runs apart,
// and TearDown removes it with all that the test left there.
class StartupDatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("skarn_dbs_" + std::to_string(std::random_device{}()));
    fs::create_directories(runtime_);
  }
  void TearDown() override { fs::remove_all(runtime_); }
  fs::path runtime_;
};

TEST_F(StartupDatabasesTest, NothingConfiguredSkipsAll) {
  log::ScopedCapture cap;
  auto dbs = sync_wait(open_databases(runtime_, {}, nullptr));
  ASSERT_TRUE(dbs.ok());
  EXPECT_FALSE(dbs->country || dbs->asn || dbs->geosite);
  for (const char* line : {"country mmdb not set, skipping", "geosite not set, skipping",
                           "ASN mmdb not found and not configured for download, skipping"}) {
    EXPECT_TRUE(cap.sink().has(line)) << line;
  }
}

TEST_F(StartupDatabasesTest, FlowOnlyNeedsLocalFiles) {
  DatabaseSettings settings;
  settings.mmdb = "Country.mmdb";
  settings.geosite = "geosite.dat";
  auto missing = check_local_databases(runtime_, settings);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "invalid config: country MMDB must be installed locally before starting the embedded flow engine");

  // One byte is enough, since the check asks for existence and not for content. With the country
  // file in place, the error moves on to geosite.
  std::ofstream(runtime_ / "Country.mmdb") << "x";
  auto geosite = check_local_databases(runtime_, settings);
  ASSERT_FALSE(geosite.ok());
  EXPECT_EQ(geosite.error().display(),
            "invalid config: geosite database must be installed locally before starting the embedded flow engine");

  std::ofstream(runtime_ / "geosite.dat") << "x";
  EXPECT_TRUE(check_local_databases(runtime_, settings).ok());
  // Both files are still there; the force marker in the address alone makes the check fail.
  settings.mmdb_download_url = "https://example.test/c.mmdb#force=true";
  EXPECT_FALSE(check_local_databases(runtime_, settings).ok());

  settings = {};
  // This name leads out of the runtime directory. Only the failure is checked here, not its
  // message.
  settings.asn_mmdb = "../outside.mmdb";
  EXPECT_FALSE(check_local_databases(runtime_, settings).ok());
}

TEST_F(StartupDatabasesTest, DefaultAddressesAndFlowOnlyOpens) {
  if (!mmdb::testing::writer_available()) GTEST_SKIP() << "MaxMind DB writer (libmaxmind-db-writer-perl) not installed";
  fs::path country_fixture = runtime_ / "country.fixture";
  ASSERT_TRUE(mmdb::testing::write_fixture(country_fixture, false));
  pb::GeoSiteList list;
  // Without an entry the message would serialize to zero bytes.
  list.add_entry()->set_country_code("cn");
  std::string geosite_bytes = list.SerializeAsString();

  std::vector<std::string> asked;
  // Tells the targets apart by file name. The ASN target gets the country fixture as well, which
  // will do because this test opens the databases but looks nothing up.
  utils::DownloadFn download = [&](std::string address, fs::path target) -> boost::asio::awaitable<Result<void>> {
    asked.push_back(address);
    if (target.filename() == "geosite.dat") {
      std::ofstream(target, std::ios::binary) << geosite_bytes;
    } else {
      fs::copy_file(country_fixture, target, fs::copy_options::overwrite_existing);
    }
    co_return Result<void>();
  };
  DatabaseSettings settings;
  settings.mmdb = "Country.mmdb";
  settings.asn_mmdb = "geo/ASN.mmdb";
  settings.asn_mmdb_download_url = "https://example.test/asn.mmdb";
  settings.geosite = "geosite.dat";
  // The ASN name has a subdirectory, and copy_file in the fake download does not create parent
  // directories.
  fs::create_directories(runtime_ / "geo");
  auto dbs = sync_wait(open_databases(runtime_, settings, download));
  ASSERT_TRUE(dbs.ok()) << dbs.error().display();
  EXPECT_TRUE(dbs->country && dbs->asn && dbs->geosite);
  // Also fixes the order: country, geosite, ASN. The first two have no configured address and so
  // use the defaults.
  EXPECT_EQ(asked, (std::vector<std::string>{std::string(kDefaultCountryMmdbUrl), std::string(kDefaultGeositeUrl),
                                             "https://example.test/asn.mmdb"}));

  // Flow-only: the same files open without any download.
  asked.clear();
  auto local = sync_wait(open_databases(runtime_, settings, nullptr));
  ASSERT_TRUE(local.ok()) << local.error().display();
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace skarn::geodata
