/*
 * Exercises the root folder on a real file system inside temporary directories. The tests cover
 * creation and reopening with private modes, refusal of unsuitable folders, the limits on relative
 * names, clearing, and the choice of the standard path.
 */
#include "kit/core/app_group.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kit/core/testing.h"

namespace kit {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits. When stat fails, the zeroed struct gives 0, which matches none
// of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AppGroupRoot, CreatesAPrivateMarkedRootAndReopensIt) {
  testing::TempDir dir;
  auto root = AppGroupRoot::open(dir.path() / "a" / "group");
  ASSERT_TRUE(root.ok()) << root.error().description;
  EXPECT_EQ(mode_of(root->path()), 0700u);
  EXPECT_TRUE(fs::exists(root->path() / AppGroupRoot::kMarkerName));
  ASSERT_TRUE(root->write_file("Runtime/state.bin", to_bytes("hello")).ok());
  EXPECT_EQ(mode_of(root->path() / "Runtime" / "state.bin"), 0600u);
  EXPECT_EQ(mode_of(root->path() / "Runtime"), 0700u);

  auto again = AppGroupRoot::open(dir.path() / "a" / "group");
  ASSERT_TRUE(again.ok());
  auto bytes = again->read_file("Runtime/state.bin");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, std::optional<Bytes>(to_bytes("hello")));
  EXPECT_EQ(*again->read_file("Runtime/missing.bin"), std::nullopt);
}

TEST(AppGroupRoot, RefusesSharedAndForeignDirectories) {
  testing::TempDir dir;
  // A folder that already holds someone else's files.
  fs::create_directories(dir.path() / "shared");
  std::ofstream(dir.path() / "shared" / "notes.txt") << "mine";
  // A plain file, and a link to a marked root.
  std::ofstream(dir.path() / "file") << "x";
  auto real = AppGroupRoot::open(dir.path() / "real");
  ASSERT_TRUE(real.ok());
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // A marker with foreign contents.
  fs::create_directories(dir.path() / "forged");
  std::ofstream(dir.path() / "forged" / std::string(AppGroupRoot::kMarkerName)) << "not ours";

  // The cases fail at different checks: files without a marker, not a folder, a link even though
  // its target is a valid root, a marker with other text, two shared folders and a relative path.
  // All must give the same error code.
  for (const auto& path : {dir.path() / "shared", dir.path() / "file", dir.path() / "link",
                           dir.path() / "forged", fs::path("/"), fs::path("/tmp"), fs::path("relative/dir")}) {
    auto root = AppGroupRoot::open(path);
    ASSERT_FALSE(root.ok()) << path;
    EXPECT_EQ(root.error().code, "guardRefused") << path;
  }
  // A refusal must leave the folder's files untouched.
  EXPECT_TRUE(fs::exists(dir.path() / "shared" / "notes.txt"));
  auto home = std::getenv("HOME");
  if (home) {
    EXPECT_FALSE(AppGroupRoot::open(home).ok());
  }
}

TEST(AppGroupRoot, NamesNeverLeaveTheRootAndClearKeepsTheMarker) {
  testing::TempRoot t;
  // "a/./b" would stay inside the root but is refused all the same, and the marker's own name is
  // barred so that a write cannot replace it.
  for (std::string_view bad : {"", "/etc/passwd", "../x", "a/../../x", "a/./b", ".corvane-app-group"}) {
    auto r = t.root.write_file(bad, to_bytes("x"));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, "invalidPath") << bad;
  }
  ASSERT_TRUE(t.root.write_file("Profiles/a", to_bytes("1")).ok());
  ASSERT_TRUE(t.root.write_file("b", to_bytes("2")).ok());
  ASSERT_TRUE(t.root.remove_all_contents().ok());
  // The folder itself was deleted, and listing a missing folder gives an empty list, not an error.
  EXPECT_EQ(*t.root.list("Profiles"), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(t.root.path() / AppGroupRoot::kMarkerName));
  // Opening again succeeds because the marker survived the clearing.
  EXPECT_TRUE(AppGroupRoot::open(t.root.path()).ok());
}

TEST(AppGroupRoot, StandardPathFollowsXdgDataHome) {
  ::setenv("XDG_DATA_HOME", "/somewhere/data", 1);
  EXPECT_EQ(*AppGroupRoot::standard_path(), fs::path("/somewhere/data/corvane/group"));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kit
