/*
 * Checks the way of a category list from bytes to lookup: decoding, finding a category by code,
 * and loading the file from disk or through a downloader. Good input is serialized by the protobuf
 * library and broken input is spelled out byte by byte, so the decoder is measured against the
 * wire format itself. The load test replaces the network with a coroutine that writes a local file
 * and counts its calls.
 */
#include "skarn-lib/app/geodata/geosite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "skarn-lib/app/geodata/geosite.pb.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/log.h"

namespace skarn::geodata {
namespace {

namespace fs = std::filesystem;

// The two entries have codes equal but for case and different domain counts, 2 and 1, so a lookup
// shows by its size which one it found.
std::string sample_list() {
  pb::GeoSiteList list;
  auto* cn = list.add_entry();
  cn->set_country_code("CN");
  auto* d = cn->add_domain();
  d->set_type(Domain::RootDomain);
  d->set_value("example.cn");
  auto* attr = d->add_attribute();
  attr->set_key("ads");
  attr->set_bool_value(true);
  auto* full = cn->add_domain();
  full->set_type(Domain::Full);
  full->set_value("\xff\xfe-bytes");  // not UTF-8: kept as bytes
  auto* second_cn = list.add_entry();
  second_cn->set_country_code("cn");
  second_cn->add_domain()->set_value("shadowed");
  return list.SerializeAsString();
}

TEST(GeoSiteTest, DecodesAndLooksUpIgnoringCase) {
  auto decoded = decode_geosite_list(sample_list());
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  GeoDataLookup lookup(std::move(decoded).value());
  auto cn = lookup.get("Cn");
  ASSERT_TRUE(cn.has_value());
  ASSERT_EQ(cn->size(), 2u);  // the first matching entry wins
  EXPECT_EQ((*cn)[0].type, Domain::RootDomain);
  EXPECT_EQ((*cn)[0].value, "example.cn");
  ASSERT_EQ((*cn)[0].attributes.size(), 1u);
  EXPECT_EQ((*cn)[0].attributes[0].key, "ads");
  EXPECT_EQ(std::get<bool>((*cn)[0].attributes[0].typed_value), true);
  EXPECT_EQ((*cn)[1].value, "\xff\xfe-bytes");
  EXPECT_FALSE(lookup.get("us").has_value());
}

TEST(GeoSiteTest, MalformedInputFails) {
  std::string list = sample_list();
  // Dropping the last 3 bytes cuts into "shadowed", so the length of the last entry points past
  // the end of the input.
  for (std::string bad : {list.substr(0, list.size() - 3), std::string("\x0a\xff\xff\xff\xff\x0f", 6),
                          std::string("\x0b", 1)}) {
    EXPECT_FALSE(decode_geosite_list(bad).ok());
  }
  // The error names the message and field being read.
  struct Case {
    // A tag byte is the field number times 8 plus the wire type. In the first case 0a 05 opens an
    // entry of 5 bytes, and 0a 10 in it announces a code of 16 bytes where 3 are left. In the
    // last, 27 is field 4 with wire type 7, which does not exist. The first literal is split
    // before "abc" because those letters are hex digits and would extend the \x10 escape.
    std::string bytes;
    const char* text;
  } cases[] = {
      {std::string("\x0a\x05\x0a\x10" "abc", 7), "GeoSite.country_code: truncated length"},
      {std::string("\x0a\x02\x08\x01", 4), "GeoSite.country_code: wire type 0 does not fit"},
      {std::string("\x0a\x04\x12\x02\x08\xff", 6), "Domain.type: truncated varint"},
      {std::string("\x0a\x06\x12\x04\x1a\x02\x10\x80", 8), "Attribute.bool_value: truncated varint"},
      {std::string("\x0b", 1), "GeoSiteList.entry: wire type 3 does not fit"},
      {std::string("\x0a\xff\xff\xff\xff\x0f", 6), "GeoSiteList.entry: truncated length"},
      {std::string("\x0a\x03\x12\x01\x27", 5), "Domain.unknown field: wire type 7 does not fit"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_geosite_list(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().display(), std::string("failed to decode GeoSiteList: ") + c.text);
  }
  // Fields of other numbers are skipped, groups included.
  auto skipped = decode_geosite_list(std::string("\x0a\x09\x28\x07\x33\x08\x01\x34\x0a\x01X", 11));
  // The entry's 9 bytes are 28 07 (field 5, a varint), 33 to 34 (field 6, a group) and 0a 01 X
  // (the code). The 08 01 inside the group must be skipped with it: read as the entry's own field
  // 1, it would fail with wire type 0.
  ASSERT_TRUE(skipped.ok()) << skipped.error().display();
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_EQ((*skipped)[0].country_code, "X");
}

// Gives each test a directory of its own, removed in TearDown even when an assertion ended the
// test early.
class GeoSiteLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("skarn_geosite_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The steps build on each other: each starts from the file and the call count that the one before
// left behind.
TEST_F(GeoSiteLoadTest, MissingForcedCorruptAndFailing) {
  log::ScopedCapture cap;
  fs::path target = dir_ / "geosite.dat";
  int calls = 0;
  std::string served = sample_list();
  bool fail = false;
  utils::DownloadFn download = [&](std::string, fs::path path) -> boost::asio::awaitable<Result<void>> {
    ++calls;
    // Fails before anything is written, so the target stays missing for the last step.
    if (fail) co_return SkarnError::other("no route");
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the loader resumes and reads it.
    std::ofstream(path, std::ios::binary) << served;
    co_return Result<void>();
  };
  // Blocks until the coroutine is done, so the locals that the downloader captured by reference
  // outlive every use.
  auto run = [&](std::string address) {
    return skarn::runtime::sync_wait(load_or_download_geosite(target, address, download));
  };

  ASSERT_TRUE(run("https://example.test/geosite.dat").ok());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(cap.sink().has("downloading geodata from https://example.test/geosite.dat"));
  ASSERT_TRUE(run("https://example.test/geosite.dat").ok());
  // The file exists now, so the count stays at 1; the forced address below downloads in spite of
  // it.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(run("https://example.test/geosite.dat?force=true").ok());
  EXPECT_EQ(calls, 2);

  // A corrupt file is reported, not downloaded again.
  std::ofstream(target, std::ios::binary) << "\x0b";
  auto corrupt = run("https://example.test/geosite.dat");
  ASSERT_FALSE(corrupt.ok());
  EXPECT_TRUE(corrupt.error().display().starts_with("invalid config: geosite decode failed: "));
  EXPECT_EQ(calls, 2);

  // The corrupt file has to go first, or the loader would report it again and never reach the
  // failing download.
  fs::remove(target);
  fail = true;
  auto failed = run("https://example.test/geosite.dat");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "invalid config: geosite download failed: no route");

  // Without a downloader (flow-only) a missing file is a read error.
  auto flow_only = skarn::runtime::sync_wait(load_or_download_geosite(target, "x", nullptr));
  ASSERT_FALSE(flow_only.ok());
  EXPECT_EQ(flow_only.error().kind(), SkarnError::Kind::Io);
}

}  // namespace
}  // namespace skarn::geodata
