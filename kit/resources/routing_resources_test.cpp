/*
 * Tests the routing resource code from the age rules up to real downloads. Time is passed in as
 * numbered days, so no result depends on the clock, and every store lives in a temporary
 * directory. The policy, error, requirement and bundled tests need no network. The download tests
 * share a fixture that runs a local HTTPS server with good, wrong and redirecting addresses, and
 * they are skipped where that server cannot start.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "kit/core/testing.h"
#include "kit/net/testing/https_test_server.h"
#include "kit/resources/bundled_routing_resources.h"
#include "kit/resources/routing_resource_download_client.h"
#include "kit/resources/routing_resource_refresh_policy.h"
#include "kit/profiles/profile_configuration_inspector.h"

namespace kit {
namespace {

using namespace std::chrono_literals;
using Kind = RoutingResourceKind;
using ErrorKind = RoutingResourceError::Kind;

// The literal is split after the second escape because a hex escape takes every hex digit that
// follows, and the "c" of "cn" is one. The whole is 47 bytes long, which the size limit test
// relies on.
const std::string kGeoSiteBytes = std::string("\x0A\x05") + "cn.gs" + std::string(40, 'g');
// The 16 is the exact byte count of the literal and must change with it; a larger number would
// read beyond its text.
const std::string kCountryBytes = std::string("db\xAB\xCD\xEFMaxMind.com", 16) + "metadata";

// Whole days after the Unix epoch, so the tests can state ages as plain differences.
Date day(int n) { return date_from_unix_ms(0) + std::chrono::hours(24 * n); }

// Sets only the fields the refresh policy reads; without a check day, the update day alone counts.
RoutingResourceRecord record_at(int updated, RoutingResourceRecord::Origin origin, std::optional<int> checked = {}) {
  RoutingResourceRecord r;
  r.updatedAt = day(updated);
  r.origin = origin;
  if (checked) r.lastCheckedAt = day(*checked);
  return r;
}

std::string gzipped(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits writes a gzip wrapper, the form the download client's unpacking
  // accepts.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The 128 spare bytes leave room for the wrapper even when a short text does not shrink, so one
  // deflate call can finish the stream.
  std::string out(text.size() + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer to what was written; the zero bytes left over would otherwise follow the
  // stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(RoutingResourcePolicy, DueExpiryAndRetries) {
  using Origin = RoutingResourceRecord::Origin;
  // Each limit is tested on both sides: day 6 and day 7 for the weekly check, day 24 and day 25
  // for nearing expiry.
  EXPECT_FALSE(RoutingResourceRefreshPolicy::isDue(record_at(0, Origin::downloaded), day(6)));
  EXPECT_TRUE(RoutingResourceRefreshPolicy::isDue(record_at(0, Origin::downloaded), day(7)));
  EXPECT_FALSE(RoutingResourceRefreshPolicy::isDue(record_at(0, Origin::downloaded, 5), day(7)));  // checked since
  EXPECT_FALSE(RoutingResourceRefreshPolicy::isDue(record_at(0, Origin::userProvided), day(90)));
  EXPECT_TRUE(RoutingResourceRefreshPolicy::isDue(record_at(0, Origin::bundled), day(8)));
  EXPECT_FALSE(RoutingResourceRefreshPolicy::isNearingExpiry(record_at(0, Origin::bundled), day(24)));
  EXPECT_TRUE(RoutingResourceRefreshPolicy::isNearingExpiry(record_at(0, Origin::bundled), day(25)));
  EXPECT_FALSE(RoutingResourceRefreshPolicy::isNearingExpiry(record_at(0, Origin::userProvided), day(99)));
  EXPECT_EQ(RoutingResourceRefreshPolicy::retryDelay(1), 15min);
  EXPECT_EQ(RoutingResourceRefreshPolicy::retryDelay(2), 30min);
  // Three doublings after the first delay: 15, 30, 60, 120 minutes.
  EXPECT_EQ(RoutingResourceRefreshPolicy::retryDelay(4), 120min);
  // Without the cap, 40 failures would mean 39 doublings.
  EXPECT_EQ(RoutingResourceRefreshPolicy::retryDelay(40), 24h);

  testing::TempRoot t;
  RoutingResourceStore store(t.root);
  ASSERT_TRUE(store.install(to_bytes(kGeoSiteBytes), Kind::geoSite, Origin::downloaded, day(0)).ok());
  EXPECT_EQ(store.status(Kind::geoSite, day(3)).state, RoutingResourceStatus::State::current);
  // Eight days is past the weekly check but within the maximum age, so the copy is due and still
  // usable.
  const auto due = store.status(Kind::geoSite, day(8));
  EXPECT_EQ(due.state, RoutingResourceStatus::State::updateDue);
  EXPECT_TRUE(due.isUsableForConnection());
  // The same file, with nothing changed but the day asked about, is now too old.
  const auto old = store.status(Kind::geoSite, day(31));
  EXPECT_TRUE(old.updateRequired);
  EXPECT_FALSE(old.isUsableForConnection());
  // The age now counts from day 30, so on day 31 the copy is one day old, although its bytes date
  // from day 0.
  ASSERT_TRUE(store.markChecked(Kind::geoSite, day(30)).ok());  // a check that found nothing newer
  EXPECT_EQ(store.status(Kind::geoSite, day(31)).state, RoutingResourceStatus::State::current);
}

TEST(RoutingResourceError, ExplanationsNameTheFile) {
  struct Case {
    RoutingResourceError error;
    std::string text;
  };
  // The byte count 67108865 is one more than the 64 MiB limit. The storage case names no resource,
  // because its sentence names no file.
  const std::vector<Case> cases = {
      {{ErrorKind::validationFailed, Kind::geoSite}, "GeoSite.dat failed validation. Replace it in Profiles before connecting."},
      {{ErrorKind::invalidSize, Kind::countryMMDB, 67108865},
       "Country.mmdb has an invalid size. Replace it in Profiles before connecting."},
      {{ErrorKind::missingRequired, Kind::geoSite},
       "GeoSite.dat is required by this profile. Add it in Profiles before connecting."},
      {{ErrorKind::tooOld, Kind::countryMMDB},
       "Country.mmdb is more than 30 days old. Update it in Profiles before connecting."},
      {{ErrorKind::storageFailed}, "Routing rules could not be saved. Check available disk space and try again."},
      {{ErrorKind::bundledVerificationFailed, Kind::geoSite},
       "The routing databases included with this app could not be verified. Reinstall Corvane and try again."},
      {{ErrorKind::insecureSource, Kind::geoSite},
       "Routing resources could not be prepared securely. Review them in Profiles before connecting."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.explanation(), c.text);
    auto back = RoutingResourceError::from(c.error.error());
    ASSERT_TRUE(back.has_value()) << c.text;
    // Only the kind is compared for every case. Sentences without a file name, such as the one for
    // bundled files, cannot give the resource back.
    EXPECT_EQ(back->kind, c.error.kind);
  }
  // The first case's sentence starts with "GeoSite.dat", so here the resource survives the round
  // trip too.
  EXPECT_EQ(RoutingResourceError::from(cases[0].error.error())->resource, Kind::geoSite);
  EXPECT_FALSE(RoutingResourceError::from(make_error("other", "x")).has_value());
}

TEST(RoutingResourceRequirements, ReadFromRulesCustomRulesAndProviders) {
  // Of the two rules only GEOIP needs a file, the country database.
  const std::string yaml = "rules:\n  - GEOIP,CN,DIRECT\n  - MATCH,DIRECT\n";
  EXPECT_EQ(ProfileConfigurationInspector::requiredRoutingResources(yaml), (std::vector<Kind>{Kind::countryMMDB}));
  auto geosite = CustomRule::parse("GEOSITE,category-ads,REJECT", "r1");
  ASSERT_TRUE(geosite.ok());
  // The custom rule adds GeoSite to what the profile's own rule needs, and the result comes in
  // kind order, not in the order the rules were read.
  EXPECT_EQ(ProfileConfigurationInspector::requiredRoutingResources(yaml, {*geosite}), (std::vector<Kind>{Kind::countryMMDB, Kind::geoSite}));
  // In flow style the comma splits this into two items, "MATCH" and "DIRECT", and neither asks for
  // a resource.
  EXPECT_TRUE(ProfileConfigurationInspector::requiredRoutingResources("rules: [MATCH,DIRECT]").empty());
  // The bracket is not closed, so this is not readable YAML; the result is an empty list, not an
  // error.
  EXPECT_TRUE(ProfileConfigurationInspector::requiredRoutingResources("not: [a profile").empty());
}

TEST(BundledRoutingResources, InstallsVerifiedCopiesOfWhatIsMissing) {
  testing::TempDir shipped;
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before anything reads them.
  std::ofstream(shipped.path() / "GeoSite.dat", std::ios::binary) << kGeoSiteBytes;
  std::ofstream(shipped.path() / "Country.mmdb", std::ios::binary) << kCountryBytes;
  // Shows both line forms, two spaces for GeoSite and the binary marker for Country. The Country
  // digest deliberately does not belong to its file.
  std::ofstream(shipped.path() / "SHA256SUMS") << sha256_hex(to_bytes(kGeoSiteBytes)) << "  GeoSite.dat\n"
                                               << std::string(64, '0') << " *Country.mmdb\n";
  BundledRoutingResources bundled(shipped.path());
  testing::TempRoot t;
  RoutingResourceStore store(t.root);
  const std::string geosite_profile = "rules:\n  - GEOSITE,cn,DIRECT\n  - MATCH,DIRECT\n";
  auto installed = bundled.installMissingResources(geosite_profile, store, day(1));
  ASSERT_TRUE(installed.ok()) << installed.error().description;
  // The bad Country digest does no harm here: the profile needs only GeoSite, so the other file is
  // not looked at.
  EXPECT_EQ(*installed, (std::vector<Kind>{Kind::geoSite}));
  EXPECT_EQ(store.record(Kind::geoSite)->value().origin, RoutingResourceRecord::Origin::bundled);
  // Installed and valid: nothing to do the second time.
  EXPECT_TRUE(bundled.installMissingResources(geosite_profile, store, day(2))->empty());
  // The shipped country database does not match its checksum.
  auto refused = bundled.installMissingResources("rules: [\"GEOIP,CN,DIRECT\"]", store, day(2));
  ASSERT_FALSE(refused.ok());
  // The refusal is recognised through from(), the way a caller gets the kind out of a general
  // Error.
  EXPECT_EQ(RoutingResourceError::from(refused.error())->kind, ErrorKind::bundledVerificationFailed);
  // Nothing shipped: nothing installed, no error.
  EXPECT_TRUE(BundledRoutingResources(std::nullopt).installMissingResources(geosite_profile, store, day(2))->empty());
}

// GoogleTest builds a new fixture for each test, so each starts with its own server and an empty
// store.
class RoutingResourceDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One address redirects to plain http, the other stays on this server. A skip in SetUp also
    // keeps the test body from running.
    if (!server.start("location = /to-http { return 302 http://127.0.0.1:1/GeoSite.dat; }\n"
                      "  location = /to-https { return 302 /GeoSite.dat; }"))
      GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
    server.write("GeoSite.dat", kGeoSiteBytes);
    // The name in this list differs from the served file's name, which does not matter: the
    // download client takes the digest and ignores the name.
    server.write("GeoSite.dat.sha256sum", sha256_hex(to_bytes(kGeoSiteBytes)) + "  dlc.dat\n");
    server.write("wrong.sha256sum", std::string(64, 'a') + "  dlc.dat\n");
    // This file has no checksum beside it, so a test that fetches it must leave the checksum
    // address unset.
    server.write("country.mmdb.gz", gzipped(kCountryBytes));
  }
  // The checksum address stays the same whatever the path, so a redirected download is still
  // compared with the digest of the GeoSite bytes.
  RoutingResourceRemoteDescriptor geosite(std::string path = "GeoSite.dat") const {
    RoutingResourceRemoteDescriptor d;
    d.kind = Kind::geoSite;
    d.url = server.url(path);
    d.checksumURL = server.url("GeoSite.dat.sha256sum");
    return d;
  }
  // The getter is given the server's own certificate authority; without it the TLS connection is
  // refused, as one of the cases below shows.
  RoutingResourceDownloadClient client() const {
    return RoutingResourceDownloadClient(std::make_shared<CurlHttpsGetter>(server.caFile()));
  }
  testing::HttpsTestServer server;
  testing::TempRoot t;
  // Must come after the temporary root, since members are built in the order they are declared.
  RoutingResourceStore store{t.root};
};

TEST_F(RoutingResourceDownloadTest, DownloadsVerifiesAndKnowsWhenNothingChanged) {
  auto c = client();
  auto first = c.refresh(geosite(), store, std::nullopt, day(1));
  ASSERT_TRUE(first.ok()) << first.error().description;
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->record.origin, RoutingResourceRecord::Origin::downloaded);
  EXPECT_EQ(first->record.sha256, sha256_hex(to_bytes(kGeoSiteBytes)));
  // The first record goes in as the current one, so equal bytes lead to a new check date and no
  // install.
  auto second = c.refresh(geosite("to-https"), store, first->record, day(9));  // an https redirect is followed
  ASSERT_TRUE(second.ok()) << second.error().description;
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->record.lastCheckedAt, day(9));
  // Ten days after the epoch the install is nine days old and would be due; the check on day 9 is
  // what keeps it current.
  EXPECT_EQ(store.status(Kind::geoSite, day(10)).state, RoutingResourceStatus::State::current);

  // Without a checksum address, the store's format check is what verifies these bytes.
  RoutingResourceRemoteDescriptor country;
  country.kind = Kind::countryMMDB;
  country.url = server.url("country.mmdb.gz");
  country.gzip = true;
  auto mmdb = c.refresh(country, store, std::nullopt, day(1));
  ASSERT_TRUE(mmdb.ok()) << mmdb.error().description;
  // The record counts the unpacked bytes, not the compressed ones that were sent.
  EXPECT_EQ(mmdb->record.byteCount, kCountryBytes.size());
}

TEST_F(RoutingResourceDownloadTest, RefusesWhatCannotBeTrusted) {
  auto c = client();
  RoutingResourceRemoteDescriptor wrong_sum = geosite();
  wrong_sum.checksumURL = server.url("wrong.sha256sum");
  RoutingResourceRemoteDescriptor plain = geosite();
  // Refused for its scheme before any connection is made.
  plain.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/GeoSite.dat";
  RoutingResourceRemoteDescriptor small = geosite();
  // Eight bytes is less than the 47 of the file. The checksum file has its own limit, so the
  // failure comes from the resource itself.
  small.maximumBytes = 8;
  // The gzip flag stays off and the checksum is removed, so the compressed bytes get as far as the
  // store, which refuses them as a GeoSite file.
  RoutingResourceRemoteDescriptor not_geosite = geosite("country.mmdb.gz");
  not_geosite.checksumURL.reset();
  struct Case {
    const char* what;
    RoutingResourceRemoteDescriptor descriptor;
    ErrorKind kind;
    // Null stands for a getter that knows the server's certificate authority; only the certificate
    // case brings its own, which does not.
    std::shared_ptr<HttpsGetter> getter;
  };
  const std::vector<Case> cases = {
      {"checksum differs", wrong_sum, ErrorKind::validationFailed, nullptr},
      {"http source", plain, ErrorKind::insecureSource, nullptr},
      {"redirect to http", geosite("to-http"), ErrorKind::insecureSource, nullptr},
      {"missing file", geosite("nothing-here"), ErrorKind::sourceFailed, nullptr},
      {"over the limit", small, ErrorKind::invalidSize, nullptr},
      {"not the kind's format", not_geosite, ErrorKind::validationFailed, nullptr},
      {"untrusted certificate", geosite(), ErrorKind::sourceFailed, std::make_shared<CurlHttpsGetter>()},
  };
  for (const Case& k : cases) {
    RoutingResourceDownloadClient client_for_case(k.getter ? k.getter
                                                           : std::make_shared<CurlHttpsGetter>(server.caFile()));
    auto outcome = client_for_case.refresh(k.descriptor, store, std::nullopt, day(1));
    ASSERT_FALSE(outcome.ok()) << k.what;
    auto error = RoutingResourceError::from(outcome.error());
    // An error outside the routing resource codes would fail here, so this also checks that getter
    // and store errors are translated.
    ASSERT_TRUE(error.has_value()) << k.what << ": " << outcome.error().code;
    EXPECT_EQ(error->kind, k.kind) << k.what << ": " << outcome.error().description;
  }
  // The cases share one store, so this shows that none of the refused downloads left a file
  // installed.
  EXPECT_EQ(store.status(Kind::geoSite, day(1)).state, RoutingResourceStatus::State::notInstalled);
}

TEST_F(RoutingResourceDownloadTest, EnsuresWhatTheProfileNeeds) {
  // The source lookup captures the fixture, which outlives this local client.
  RoutingResourceDownloadClient c(std::make_shared<CurlHttpsGetter>(server.caFile()),
                                  [this](Kind kind, Date) -> Result<RoutingResourceRemoteDescriptor> {
                                    if (kind == Kind::geoSite) return geosite();
                                    // A request for any other kind would come back as this error
                                    // and fail the test, so success proves that only GeoSite was
                                    // looked up.
                                    return make_error("unexpected", "only GeoSite is needed");
                                  });
  const std::string yaml = "rules:\n  - GEOSITE,cn,DIRECT\n  - MATCH,DIRECT\n";
  auto installed = c.ensureRequiredResources(yaml, store, day(1));
  ASSERT_TRUE(installed.ok()) << installed.error().description;
  EXPECT_EQ(*installed, (std::vector<Kind>{Kind::geoSite}));
  // One day later the copy is usable, so the list is empty and nothing is fetched.
  EXPECT_TRUE(c.ensureRequiredResources(yaml, store, day(2))->empty());  // usable now
}

}  // namespace
}  // namespace kit
