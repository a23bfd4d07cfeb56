/*
 * Checks the reader against files written by a separate encoder, so a mistake shared by this
 * code's writer and reader cannot hide. The suite setup runs the encoder script once into a
 * temporary directory, and the tests load its files by name. Valid files are judged by what the
 * resulting set or trie contains, damaged ones by their exact error text. Where python3 or the
 * zstd command is missing, the tests are skipped.
 */
#include "skarn-lib/app/router/mrs/mrs_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "skarn-lib/common/log.h"

namespace skarn::router {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;

// The fixtures come from testdata/write_mrs_fixtures.py, an encoder of its
// own that compresses with the zstd command.
class MrsReaderTest : public ::testing::Test {
 protected:
  // Returning early leaves `dir_` null, which `SetUp` reads as a skip. A script that fails leaves
  // `dir_` set and `written_` false, which fails the tests instead.
  static void SetUpTestSuite() {
    if (std::system("command -v python3 >/dev/null && command -v zstd >/dev/null") != 0) return;
    // The random suffix keeps test runs on the same machine out of each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("skarn_mrs_" + std::to_string(std::random_device{}())));
    // The script path is relative, so the tests must run from the directory that holds testdata.
    std::string command = "python3 testdata/write_mrs_fixtures.py '" + dir_->string() + "'";
    written_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    // `dir_` is null when the tools were missing; a directory that was not created is no error for
    // remove_all.
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "python3 or the zstd command is not installed";
    ASSERT_TRUE(written_) << "writing the MRS fixtures failed";
  }

  // A fixture that does not exist yields an empty string, so a misspelt name shows up as "Failed
  // to read MRS magic bytes".
  static std::string bytes(std::string_view name) {
    std::ifstream in(*dir_ / (std::string(name) + ".mrs"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The provider name "fixture" appears in the expected text of the classical case.
  static Result<MrsContent> read(std::string_view name, RuleSetBehavior behavior) {
    return read_mrs(bytes(name), "fixture", behavior);
  }

  static inline fs::path* dir_ = nullptr;
  static inline bool written_ = false;
};

TEST_F(MrsReaderTest, DomainSetMatchesLikeTheSetBuiltHere) {
  // Has to exist before the read, whose log lines are checked afterwards.
  log::ScopedCapture cap;
  auto content = read("domain", RuleSetBehavior::Domain);
  ASSERT_TRUE(content.ok()) << content.error().display();
  const DomainSet& set = std::get<DomainSet>(*content);
  EXPECT_TRUE(cap.sink().has("MRS rule count: 6"));

  // Must hold the same patterns as the fixture. The arrays are compared first, which checks the
  // encoding bit for bit, before the lookups check its meaning.
  DomainSet here = DomainSet::from_patterns(
      {"+.site.test", "exact.test", "*.wild.test", "Upper.test", "*.b.deep.test", "c.a.*.deep.test"});
  EXPECT_EQ(set.leaves(), here.leaves());
  EXPECT_EQ(set.label_bitmap(), here.label_bitmap());
  EXPECT_EQ(set.labels(), here.labels());

  // "+." takes one or more labels but not the bare domain, and "*" exactly one. Hosts match
  // whatever their case, yet the pattern Upper.test, stored with its capital, is not found even by
  // its own spelling. c.a.b.deep.test is too long for *.b.deep.test, so the lookup must also try
  // the wildcard beside the literal b.
  struct Case {
    const char* host;
    bool in;
  } cases[] = {
      {"a.site.test", true},   {"a.b.site.test", true}, {"site.test", false},   {"mysite.test", false},
      {"exact.test", true},    {"Exact.TEST", true},     {"x.exact.test", false}, {"a.wild.test", true},
      {"wild.test", false},    {"a.b.wild.test", false}, {"Upper.test", false},   {"c.a.b.deep.test", true},
      {"z.b.deep.test", true}, {"d.a.b.deep.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(set.contains(c.host), c.in) << c.host;

  auto empty = read("domain_empty", RuleSetBehavior::Domain);
  ASSERT_TRUE(empty.ok()) << empty.error().display();
  EXPECT_FALSE(std::get<DomainSet>(*empty).contains(""));
  EXPECT_FALSE(std::get<DomainSet>(*empty).contains("site.test"));
}

TEST_F(MrsReaderTest, RangesBecomeNetworks) {
  log::ScopedCapture cap;
  auto content = read("ipcidr", RuleSetBehavior::Ipcidr);
  ASSERT_TRUE(content.ok()) << content.error().display();
  const CidrTrie& trie = std::get<CidrTrie>(*content);
  EXPECT_TRUE(cap.sink().has("Expecting 5 IP ranges"));
  EXPECT_TRUE(cap.sink().has("Successfully parsed and inserted CIDRs from 5 ranges."));
  struct Case {
    const char* address;
    bool in;
  } cases[] = {
      {"10.0.0.0", true},        {"10.0.0.255", true},         {"10.0.1.0", false},      {"10.0.1.1", true},
      {"10.0.1.6", true},        {"10.0.1.7", false},          {"10.9.9.5", false},      {"2001:db8::", true},
      {"2001:db8::ffff", true},  {"2001:db8::1:0", false},     {"2001:db8:1::7", true},  {"2001:db8:1::8", false},
      {"::ffff:10.0.0.1", false},  // mapped ranges are stored as IPv4
  };
  for (const Case& c : cases) EXPECT_EQ(trie.contains(make_address(c.address)), c.in) << c.address;

  // The full address spaces exercise the largest block sizes, 32 and 128, and the stop at the last
  // address, where one step further would wrap to zero.
  auto v4 = read("ipcidr_all_v4", RuleSetBehavior::Ipcidr);
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE(std::get<CidrTrie>(*v4).contains(make_address("0.0.0.0")));
  EXPECT_TRUE(std::get<CidrTrie>(*v4).contains(make_address("255.255.255.255")));
  // IPv4 and IPv6 networks are kept apart, so covering one family must not match the other.
  EXPECT_FALSE(std::get<CidrTrie>(*v4).contains(make_address("::1")));
  auto v6 = read("ipcidr_all_v6", RuleSetBehavior::Ipcidr);
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(std::get<CidrTrie>(*v6).contains(make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_TRUE(std::get<CidrTrie>(*v6).contains(make_address("::")));
}

TEST_F(MrsReaderTest, DamagedFilesStopWithTheirText) {
  using B = RuleSetBehavior;
  // Texts are compared whole, so a missing ": " suffix also shows that these streams ended cleanly
  // and just held too little content. Element numbers count from 0: "#1" means that one word was
  // read. The refused labels length, 536870913, is the limit plus one.
  struct Case {
    const char* file;
    B behavior;
    const char* text;
  } cases[] = {
      {"magic_only", B::Domain, "Failed to read MRS behavior byte"},
      {"wrong_magic", B::Domain, "Invalid MRS magic bytes. Expected [77, 82, 83, 1] but got [77, 82, 83, 2]"},
      {"behavior_3", B::Domain, "Invalid MRS behavior byte: 3"},
      {"domain", B::Ipcidr, "MRS behavior mismatch: file contains Domain but expected Ipcidr"},
      {"ipcidr", B::Domain, "MRS behavior mismatch: file contains Ipcidr but expected Domain"},
      {"domain", B::Classical, "MRS format is not supported for classical behavior in rule provider fixture"},
      {"cut_rule_count", B::Domain, "Failed to read MRS rule count"},
      {"negative_rules", B::Domain, "Invalid MRS rule count: -5"},
      {"cut_extra", B::Domain, "Failed to read MRS extra length"},
      {"extra_1", B::Domain, "Invalid MRS extra length for v1: expected 0, got 1"},
      {"no_version", B::Domain, "Failed to read DomainSet version"},
      {"version_2", B::Domain, "Unsupported DomainSet version: expected 1, got 2"},
      {"cut_leaves_length", B::Domain, "Failed to read MRS Leaves length"},
      {"negative_leaves", B::Domain, "Invalid negative length for Leaves: -1"},
      {"cut_leaves_data", B::Domain, "Failed to read Leaves data element #1"},
      {"cut_bitmap_data", B::Domain, "Failed to read LabelBitmap data element #0"},
      {"labels_too_long", B::Domain, "Labels data length (536870913) exceeds maximum allowed size (536870912)"},
      {"cut_labels", B::Domain, "Failed to read Labels data (10 bytes)"},
      {"cidr_no_version", B::Ipcidr, "Failed to read IpCidrSet version"},
      {"cidr_version_2", B::Ipcidr, "Unsupported IpCidrSet version: expected 1, got 2"},
      {"cidr_cut_range", B::Ipcidr, "Failed to read IP range #1"},
      {"cidr_mixed_family", B::Ipcidr,
       "Error processing IP range #0: Start and end IP addresses must be of the same family"},
  };
  for (const Case& c : cases) {
    auto content = read(c.file, c.behavior);
    // Ends the test at once, since there is no error to read from a successful result.
    ASSERT_FALSE(content.ok()) << c.file;
    EXPECT_EQ(content.error().display(), c.text) << c.file;
  }
}

TEST_F(MrsReaderTest, DamagedCompressionNamesTheDecoderError) {
  log::ScopedCapture cap;
  // The family check fails before the mapped prefix is stripped, so the log shows the IPv4 end in
  // its mapped form.
  auto mixed = read("cidr_mixed_family", RuleSetBehavior::Ipcidr);
  ASSERT_FALSE(mixed.ok());
  EXPECT_TRUE(cap.sink().has("Failed to convert range ::ffff:10.0.0.1 - 2001:db8::1 to CIDRs for range #0: "
                             "Start and end IP addresses must be of the same family"));

  // The right magic, but uncompressed: the magic is looked for in the decompressed data, so zstd
  // fails first and its error is appended.
  auto garbage = read_mrs("MRS\x01 is not compressed", "p", RuleSetBehavior::Domain);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().display(), "Failed to read MRS magic bytes: Unknown frame descriptor");

  // Cut in the middle of the compressed frame. Which field is being read at that point depends on
  // the compression, so the test looks at the suffix alone.
  std::string file = bytes("domain");
  auto cut = read_mrs(std::string_view(file).substr(0, file.size() / 2), "p", RuleSetBehavior::Domain);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().display().ends_with(": truncated zstd stream")) << cut.error().display();

  // Empty input opens no frame, so it counts as a plain end and the text has no suffix.
  auto nothing = read_mrs("", "p", RuleSetBehavior::Domain);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().display(), "Failed to read MRS magic bytes");
}

}  // namespace
}  // namespace skarn::router
