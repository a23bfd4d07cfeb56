// The start-up's dashboard and database steps against a loopback HTTP
// server, through the engine's HTTP client and a named outbound.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "skarn-lib/app/dashboard/dashboard.h"
#include "skarn-lib/app/geodata/mmdb.h"
#include "skarn-lib/app/geodata/mmdb_fixture.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/download/archive_builder.h"
#include "skarn-lib/app/http/download.h"
#include "skarn-lib/common/download/test_files.h"
#include "skarn-lib/app/http/client.h"
#include "skarn-lib/app/http/test_peers.h"
#include "skarn-lib/common/log.h"

namespace skarn {
namespace {

namespace fs = std::filesystem;
using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TcpTestOutbound;
using skarn::runtime::sync_wait;
constexpr auto read = skarn::testing::read_file;

// Built from iterators, so zero bytes inside an archive are kept rather than ending the string.
std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Runs a real HTTP client against a local server whose content is the files_ map. Two outbounds
// count their connections, which tells the tests whether a download happened and which way it
// went.
class StartupDownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("skarn_startup_" + std::to_string(std::random_device{}()));
    fs::create_directories(runtime_);
    // Registered under the name that the addresses below give in "_skarn_outbound=proxy-a".
    registry_->insert("proxy-a", proxy_a_);
    http::HttpClientOptions options;
    // Connections without a named outbound go through direct_, so its counter sees them. The
    // lambda holds its own shared pointer.
    options.direct_factory = [d = direct_] { return d; };
    client_ = std::make_unique<http::HttpClient>(nullptr, registry_, options);
  }
  void TearDown() override { fs::remove_all(runtime_); }

  fs::path runtime_;
  std::map<std::string, std::string> files_;
  // The map is read at each request, so tests can add files after the server has started. files_
  // is declared before server_ and therefore destroyed after it, which keeps the handler's map
  // alive as long as the server.
  http::testing::TestHttpServer server_{[this](const ServedRequest& req) {
    auto it = files_.find(req.target);
    if (it == files_.end()) return Reply{404, {}, "missing"};
    return Reply{200, {}, it->second};
  }};
  std::shared_ptr<TcpTestOutbound> direct_ = std::make_shared<TcpTestOutbound>("DIRECT");
  std::shared_ptr<TcpTestOutbound> proxy_a_ = std::make_shared<TcpTestOutbound>("proxy-a");
  proxy::OutboundRegistryPtr registry_ = std::make_shared<proxy::OutboundRegistry>();
  std::unique_ptr<http::HttpClient> client_;
};

TEST_F(StartupDownloadsTest, DashboardInstalledReplacedAndKeptOnCorruptArchive) {
  files_["/ui.zip"] = bytes(dashboard::testing::build_zip({{"dist/index.html", "zip v1"}}));
  files_["/ui.tgz"] = bytes(dashboard::testing::build_tar_gz({{"dist/index.html", "tgz v2"}}));
  files_["/broken.tgz"] = "\x1f\x8b not really gzip";
  // update_dashboard returns nothing, so success and failure are read from the directory, the
  // counters and the log.
  auto run = [&](const std::string& address) {
    sync_wait(dashboard::update_dashboard(runtime_, "ui", address, utils::downloader(*client_)));
  };
  log::ScopedCapture cap;
  run(server_.url("/ui.zip"));
  EXPECT_EQ(read(runtime_ / "ui/index.html"), "zip v1");
  EXPECT_EQ(direct_->connects, 1);

  // Present: nothing fetched; forced through a named outbound: replaced.
  run(server_.url("/ui.tgz"));
  // The count stays at 1: the installed dashboard ended the call before any connection.
  EXPECT_EQ(direct_->connects, 1);
  // Both options share one fragment, split at "&": the first picks the outbound, the second forces
  // the replacement. The server finds the file under "/ui.tgz", so the fragment is not part of the
  // request.
  run(server_.url("/ui.tgz#_skarn_outbound=proxy-a&force=true"));
  EXPECT_EQ(read(runtime_ / "ui/index.html"), "tgz v2");
  EXPECT_EQ(proxy_a_->connects, 1);

  // The download itself succeeds here and the unpacking fails, so the previous version must
  // survive.
  run(server_.url("/broken.tgz#force=true"));
  EXPECT_EQ(read(runtime_ / "ui/index.html"), "tgz v2");
  EXPECT_TRUE(cap.sink().contains("dashboard download failed: tgz "));

  run(server_.url("/nothing.zip#force=true"));
  // Each layer adds its part: the HTTP status innermost, then download_dashboard's invalid-config
  // error, then update_dashboard's log prefix.
  EXPECT_TRUE(cap.sink().has("dashboard download failed: invalid config: dashboard download failed: "
                             "data download failed: 404 Not Found"));
  // After two installs, a skipped run and two failures, only the dashboard may remain beside no
  // temporary, extract or backup path.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(runtime_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ui"});
}

TEST_F(StartupDownloadsTest, CountryDatabaseDownloadedOverHttp) {
  // The fixture is produced by an external writer, so the test is skipped, not failed, where that
  // is not installed.
  if (!mmdb::testing::writer_available()) GTEST_SKIP() << "MaxMind DB writer (libmaxmind-db-writer-perl) not installed";
  fs::path fixture = runtime_ / "fixture";
  ASSERT_TRUE(mmdb::testing::write_fixture(fixture, false));
  files_["/Country.mmdb"] = read(fixture);
  // Once its bytes are in files_, the fixture file is removed, so the database below has to come
  // from the server.
  fs::remove(fixture);

  fs::path target = runtime_ / "Country.mmdb";
  auto db = sync_wait(mmdb::load_or_download(target, server_.url("/Country.mmdb#_skarn_outbound=proxy-a"),
                                                 utils::downloader(*client_)));
  ASSERT_TRUE(db.ok()) << db.error().display();
  // An address without an entry turns into "?", which fails the comparison instead of reading an
  // empty optional.
  EXPECT_EQ((*db)->lookup_country(boost::asio::ip::make_address("1.2.3.4")).value_or("?"), "CN");
  EXPECT_EQ(proxy_a_->connects, 1);

  // No such file is served, so the 404 becomes the error and no file may appear at the target
  // path, where a later start could take it for a database.
  auto missing = sync_wait(
      mmdb::load_or_download(runtime_ / "Asn.mmdb", server_.url("/Asn.mmdb"), utils::downloader(*client_)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "invalid config: mmdb download failed: data download failed: 404 Not Found");
  EXPECT_FALSE(fs::exists(runtime_ / "Asn.mmdb"));
}

}  // namespace
}  // namespace skarn
