/*
 * Runs GeoSiteMatcher against a small category list written as text and encoded by protoc. The
 * suite encodes the list once and keeps the bytes in encoded_; each test then decodes them into
 * its own lookup and builds matchers from rule arguments. The cases sit in tables, so a new one is
 * usually one more row. The tests must start in the directory that holds geosite.proto and
 * testdata, because the protoc command names both by relative path.
 */
#include "skarn-lib/app/geodata/geosite_matcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace skarn::geodata {
namespace {

namespace fs = std::filesystem;

// testdata/geosite.txtpb in protocol-buffer text form, encoded by protoc.
class GeoSiteMatcherTest : public ::testing::Test {
 protected:
  // Leaves encoded_ null when protoc is absent or exits with an error, and SetUp then skips each
  // test instead of failing it.
  static void SetUpTestSuite() {
    if (std::system("command -v protoc >/dev/null") != 0) return;
    // The random suffix keeps test processes that run at the same time from writing to one file.
    fs::path out = fs::temp_directory_path() / ("skarn_geosite_" + std::to_string(std::random_device{}()));
    std::string command = "protoc --encode=skarn.geodata.pb.GeoSiteList -I. geosite.proto < testdata/geosite.txtpb > '" +
                          out.string() + "'";
    if (std::system(command.c_str()) == 0) {
      std::ifstream in(out, std::ios::binary);
      encoded_ = new std::string(std::istreambuf_iterator<char>(in), {});
    }
    // This runs after a failed encode too: the shell creates the redirect target before protoc
    // starts, so a file can be left either way.
    fs::remove(out);
  }
  static void TearDownTestSuite() {
    delete encoded_;
    encoded_ = nullptr;
  }
  // Both the skip and the failed assertion return from here, and gtest then leaves out the test
  // body, so a body can rely on lookup_ being set.
  void SetUp() override {
    if (!encoded_) GTEST_SKIP() << "protoc is not installed";
    auto sites = decode_geosite_list(*encoded_);
    ASSERT_TRUE(sites.ok()) << sites.error().display();
    lookup_ = std::make_shared<const GeoDataLookup>(std::move(sites).value());
  }

  // Returns null after recording a failure, so callers assert on the pointer before they use it.
  // The message operands are evaluated only when the check fails, which keeps error() from being
  // called on a good result.
  std::shared_ptr<const GeoSiteMatcher> build(std::string_view argument) {
    auto matcher = GeoSiteMatcher::build(argument, lookup_);
    EXPECT_TRUE(matcher.ok()) << argument << ": " << matcher.error().display();
    return matcher.ok() ? *matcher : nullptr;
  }

  static inline std::string* encoded_ = nullptr;
  std::shared_ptr<const GeoDataLookup> lookup_;
};

TEST_F(GeoSiteMatcherTest, DecodesTheEncodedText) {
  ASSERT_EQ(lookup_->sites().size(), 5u);
  const GeoSite& cn = lookup_->sites()[0];
  EXPECT_EQ(cn.country_code, "cn");
  ASSERT_EQ(cn.domains.size(), 7u);
  EXPECT_EQ(cn.domains[3].type, Domain::Regex);
  EXPECT_EQ(cn.domains[3].value, "^re[0-9]+\\.test$");
  ASSERT_EQ(cn.domains[5].attributes.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(cn.domains[5].attributes[0].typed_value), 3);
  // An attribute without a value decodes to monostate, which keeps it apart from the explicit
  // false checked next.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(cn.domains[5].attributes[1].typed_value));
  EXPECT_EQ(std::get<bool>(cn.domains[6].attributes[0].typed_value), false);
}

TEST_F(GeoSiteMatcherTest, EntryTypesCodesAttributesAndNegation) {
  struct Case {
    const char* argument;
    const char* domain;
    bool matches;
  } cases[] = {
      // Each entry type of the category.
      {"cn", "example.test", true},
      {"cn", "a.example.test", true},
      {"cn", "a.b.example.test", true},
      {"cn", "badexample.test", false},
      {"cn", "full.test", true},
      {"cn", "a.full.test", false},
      {"cn", "has-keyword-inside.test", true},
      {"cn", "re42.test", true},
      {"cn", "re.test", false},
      {"cn", "x.re42.test", false},
      {"cn", "other.test", false},
      // The first category of the code, any case on either side.
      {"CN", "full.test", true},
      {"  Cn \t", "full.test", true},
      {"cn", "shadowed.test", false},
      {"lists", "r7.test", true},
      {"LISTS", "a-kw-b.test", true},
      {"lists", "example.test", false},
      // Negation.
      {"!cn", "example.test", false},
      {"!cn", "other.test", true},
      {"!CN", "a.example.test", false},
      // Attributes: the key in any case, the value ignored.
      {"cn@ads", "ads.test", true},
      {"cn@ads", "tv-ads.test", true},
      {"cn@ads", "example.test", false},
      {"cn@ads", "has-keyword-inside.test", false},
      {"cn@ads,tv", "tv-ads.test", true},
      {"cn@ads,tv", "ads.test", false},
      {"cn@tv", "a-tvkey.test", true},
      {"cn@ads@tv", "ads.test", true},  // after a second "@" nothing counts
      {"!cn@ads", "example.test", true},
  };
  for (const Case& c : cases) {
    auto matcher = build(c.argument);
    ASSERT_TRUE(matcher);
    // "badexample.test" ends in "example.test" yet must not match, because a root domain matches
    // only at a label boundary. "x.re42.test" fails on the "^" of the pattern and "re.test" on its
    // missing digit.
    EXPECT_EQ(matcher->matches(c.domain), c.matches) << c.argument << " / " << c.domain;
  }
  EXPECT_TRUE(build("!cn")->negate());
  EXPECT_FALSE(build("cn")->negate());
}

// The bad pattern and the unknown type pass decoding, since SetUp has already decoded the same
// list, and fail only when a matcher of their category is built. A lone "!" is not empty text: it
// gets past the first check and fails as an empty code, hence the two spaces in its message.
TEST_F(GeoSiteMatcherTest, ConstructionErrors) {
  struct Case {
    const char* argument;
    const char* text;
  } cases[] = {
      {"  ", "invalid config: invalid geosite matcher, country code is empty"},
      {"!", "invalid config: geosite matcher, country code  not found"},
      {"us", "invalid config: geosite matcher, country code us not found"},
      {"BadRe", "invalid config: invalid regex: missing ): (unclosed"},
      {"badtype", "invalid config: invalid domain type: 7"},
  };
  for (const Case& c : cases) {
    auto matcher = GeoSiteMatcher::build(c.argument, lookup_);
    ASSERT_FALSE(matcher.ok()) << c.argument;
    EXPECT_EQ(matcher.error().display(), c.text) << c.argument;
  }
  auto without = GeoSiteMatcher::build("cn", nullptr);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().display(),
            "invalid config: GeoDataLookup is not available. Maybe config.geosite is not set?");
}

}  // namespace
}  // namespace skarn::geodata
