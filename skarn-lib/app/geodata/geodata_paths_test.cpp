/*
 * Checks the geodata path helpers: the forced-download substring, the existence query on a
 * temporary directory, and the rule that profile names stay under the runtime directory.
 */
#include "skarn-lib/app/geodata/geodata_paths.h"

#include <gtest/gtest.h>

#include <random>

namespace skarn::geodata {
namespace {

namespace fs = std::filesystem;

TEST(GeodataPathsTest, ForcedDownloadIsAPlainSubstring) {
  EXPECT_TRUE(wants_forced_download("https://h/x?force=true"));
  EXPECT_TRUE(wants_forced_download("https://h/x#force=true"));
  // The text also counts inside longer words, while a different case, as in Force=True below, does
  // not.
  EXPECT_TRUE(wants_forced_download("https://h/noforce=trueish"));
  EXPECT_FALSE(wants_forced_download("https://h/x?force=false"));
  EXPECT_FALSE(wants_forced_download("https://h/x?Force=True"));
}

TEST(GeodataPathsTest, PathExistsForAnyEntry) {
  // The random suffix keeps test runs at the same time from sharing, and then deleting, one
  // directory.
  fs::path dir = fs::temp_directory_path() / ("skarn_paths_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "sub");
  EXPECT_TRUE(path_exists(dir / "sub"));
  EXPECT_FALSE(path_exists(dir / "missing"));
  fs::remove_all(dir);
}

TEST(GeodataPathsTest, ProfileNamesStayInsideTheRuntimeDirectory) {
  fs::path runtime = "/var/lib/skarn";
  struct Case {
    const char* name;
    const char* placed;  // null: refused
  } cases[] = {
      {"Country.mmdb", "/var/lib/skarn/Country.mmdb"}, {"./geo//asn.mmdb", "/var/lib/skarn/geo/asn.mmdb"},
      {"../Country.mmdb", nullptr},                      {"a/../../x", nullptr},
      {"/etc/passwd", nullptr},                          {"", nullptr},
  };
  for (const auto& c : cases) {
    auto placed = runtime_file(runtime, "mmdb", c.name);
    // Stops the test on a mismatch, because the branches below read either the value or the error,
    // and only one of them is there.
    ASSERT_EQ(placed.ok(), c.placed != nullptr) << c.name;
    if (c.placed) {
      EXPECT_EQ(placed->string(), c.placed);
    } else {
      EXPECT_EQ(placed.error().kind(), SkarnError::Kind::InvalidConfig);
      EXPECT_TRUE(placed.error().display().starts_with("invalid config: mmdb: ")) << placed.error().display();
    }
  }
  EXPECT_TRUE(is_inside(runtime, "/var/lib/skarn/a/b"));
  EXPECT_FALSE(is_inside(runtime, "/var/lib/skarn"));
  // A shared string prefix is not enough: skarnish is another component than skarn.
  EXPECT_FALSE(is_inside(runtime, "/var/lib/skarnish/x"));
  EXPECT_FALSE(is_inside(runtime, "/var/lib/skarn/../x"));
}

}  // namespace
}  // namespace skarn::geodata
