#include "skarn-lib/app/http/download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/download/test_files.h"
#include "skarn-lib/app/http/client.h"
#include "skarn-lib/app/http/test_peers.h"
#include "skarn-lib/common/log.h"

namespace skarn::utils {
namespace {

namespace fs = std::filesystem;
using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TcpTestOutbound;
using http::testing::TestHttpServer;
using skarn::runtime::sync_wait;
constexpr auto read = skarn::testing::read_file;

// /r/N answers with a relative redirect to /r/N-1; /r/0 is the file.
Reply serve(const ServedRequest& req) {
  if (req.target.starts_with("/r/")) {
    int n = std::stoi(req.target.substr(3));
    if (n == 0) return Reply{200, {}, "payload"};
    return Reply{302, {{"Location", "/r/" + std::to_string(n - 1)}}, ""};
  }
  if (req.target == "/no-location") return Reply{301, {}, ""};
  if (req.target.starts_with("/file")) return Reply{200, {}, "file body " + req.target};
  return Reply{404, {}, "not here"};
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("skarn_download_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    registry_->insert("proxy-a", proxy_a_);
    http::HttpClientOptions options;
    options.direct_factory = [d = direct_] { return d; };
    client_ = std::make_unique<http::HttpClient>(nullptr, registry_, options);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> names() { return skarn::testing::file_names(dir_); }

  fs::path dir_;
  TestHttpServer server_{serve};
  std::shared_ptr<TcpTestOutbound> direct_ = std::make_shared<TcpTestOutbound>("DIRECT");
  std::shared_ptr<TcpTestOutbound> proxy_a_ = std::make_shared<TcpTestOutbound>("proxy-a");
  proxy::OutboundRegistryPtr registry_ = std::make_shared<proxy::OutboundRegistry>();
  std::unique_ptr<http::HttpClient> client_;
};

TEST_F(DownloadTest, TenRedirectsSucceedElevenFail) {
  log::ScopedCapture cap(log::Level::Debug);
  fs::path target = dir_ / "db";
  auto ten = sync_wait(download_to_file(server_.url("/r/10"), target, *client_));
  ASSERT_TRUE(ten.ok()) << ten.error().display();
  EXPECT_EQ(read(target), "payload");
  EXPECT_TRUE(cap.sink().has("redirected to /r/0"));
  EXPECT_TRUE(cap.sink().has("downloading data to " + target.string()));

  fs::path other = dir_ / "other";
  auto eleven = sync_wait(download_to_file(server_.url("/r/11"), other, *client_));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().display(), "too many redirects, max redirects reached");
  EXPECT_FALSE(fs::exists(other));
  // Every hop carried the engine's User-Agent.
  for (const auto& req : server_.requests()) EXPECT_EQ(req.headers.at("user-agent"), "skarn-rs/0.10.8");
}

TEST_F(DownloadTest, FailedStatusLeavesTargetAndNoTemporaryFile) {
  fs::path target = dir_ / "Country.mmdb";
  std::ofstream(target) << "previous";
  auto missing = sync_wait(download_to_file(server_.url("/gone"), target, *client_));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "data download failed: 404 Not Found");
  EXPECT_EQ(read(target), "previous");
  EXPECT_EQ(names(), std::vector<std::string>{"Country.mmdb"});

  auto no_location = sync_wait(download_to_file(server_.url("/no-location"), target, *client_));
  ASSERT_FALSE(no_location.ok());
  EXPECT_EQ(no_location.error().display(), "failed to download from " + server_.url("/no-location"));

  // A fresh file replaces the target in one rename.
  ASSERT_TRUE(sync_wait(download_to_file(server_.url("/file"), target, *client_)).ok());
  EXPECT_EQ(read(target), "file body /file");
  EXPECT_EQ(names(), std::vector<std::string>{"Country.mmdb"});
}

TEST_F(DownloadTest, NamedOutboundFromFragmentOrQuery) {
  // Fragment form: the profile's database and dashboard addresses.
  auto via_fragment =
      sync_wait(download_to_path(server_.url("/file#_skarn_outbound=proxy-a&force=true"), dir_ / "a", *client_));
  ASSERT_TRUE(via_fragment.ok()) << via_fragment.error().display();
  EXPECT_EQ(proxy_a_->connects, 1);
  EXPECT_EQ(direct_->connects, 0);
  // The fragment never reaches the server.
  EXPECT_EQ(server_.requests().back().target, "/file");

  // In the query the key only counts for download_to_file; it is sent as written.
  ASSERT_TRUE(sync_wait(download_to_path(server_.url("/file?_skarn_outbound=proxy-a"), dir_ / "b", *client_)).ok());
  EXPECT_EQ(direct_->connects, 1);
  ASSERT_TRUE(
      sync_wait(download_to_file(server_.url("/file?x=1&flag&_skarn_outbound=proxy-a"), dir_ / "c", *client_)).ok());
  EXPECT_EQ(proxy_a_->connects, 2);
  EXPECT_EQ(server_.requests().back().target, "/file?x=1&flag&_skarn_outbound=proxy-a");
}

TEST(OutboundFromTest, Pieces) {
  EXPECT_EQ(outbound_from("http://h/x?a=1&_skarn_outbound=p", '?'), "p");
  EXPECT_EQ(outbound_from("http://h/x?_skarn_outbound=p#_skarn_outbound=q", '?'), "p");
  EXPECT_EQ(outbound_from("http://h/x?_skarn_outbound=p#_skarn_outbound=q", '#'), "q");
  EXPECT_EQ(outbound_from("http://h/x?_skarn_outbound=a&_skarn_outbound=b", '?'), "b");
  EXPECT_EQ(outbound_from("http://h/x?_skarn_outbound", '?'), std::nullopt);
  EXPECT_EQ(outbound_from("http://h/x", '#'), std::nullopt);
}

}  // namespace
}  // namespace skarn::utils
