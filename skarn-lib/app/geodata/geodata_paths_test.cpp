#include "skarn-lib/app/geodata/geodata_paths.h"

#include <gtest/gtest.h>

#include <random>

namespace skarn::geodata {
namespace {

namespace fs = std::filesystem;

TEST(GeodataPathsTest, ForcedDownloadIsAPlainSubstring) {
  EXPECT_TRUE(wants_forced_download("https://h/x?force=true"));
  EXPECT_TRUE(wants_forced_download("https://h/x#force=true"));
  EXPECT_TRUE(wants_forced_download("https://h/noforce=trueish"));
  EXPECT_FALSE(wants_forced_download("https://h/x?force=false"));
  EXPECT_FALSE(wants_forced_download("https://h/x?Force=True"));
}

TEST(GeodataPathsTest, PathExistsForAnyEntry) {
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
    bool ok;
  } cases[] = {
      {"Country.mmdb", true},       {"geo/asn.mmdb", true},     {"./a/../b.mmdb", true},
      {"../Country.mmdb", false},   {"a/../../x", false},       {"/etc/passwd", false},
      {"/var/lib/skarn/ok", true},  {".", false},               {"", false},
  };
  for (const auto& c : cases) {
    auto placed = runtime_file(runtime, c.name);
    EXPECT_EQ(placed.ok(), c.ok) << c.name;
    if (!c.ok && !placed.ok()) {
      EXPECT_EQ(placed.error().display(),
                std::string("invalid config: path `") + c.name + "` is outside the runtime directory");
    }
  }
}

}  // namespace
}  // namespace skarn::geodata
