/*
 * Runs the two extractors and the zip magic check on archives built in memory, and compares the
 * resulting file tree, the logged warnings and the error texts. The fixture gives each of its
 * tests a fresh directory, and tree() lists what an extraction left there. Several cases pin down
 * where zip and tar.gz differ: the treatment of a common root directory and of names containing
 * "..".
 */
#include "skarn-lib/common/download/archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "skarn-lib/common/download/archive_builder.h"
#include "skarn-lib/common/download/test_files.h"
#include "skarn-lib/common/log.h"

namespace skarn::dashboard {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

// Fixture with a randomly named root_ and the destination dest_ one level below it. An entry that
// escaped by a single "../" would land in root_, where a test can look for it and TearDown still
// removes it.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("skarn_archive_" + std::to_string(std::random_device{}()));
    dest_ = root_ / "out";
    fs::create_directories(dest_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string read(const fs::path& p) { return skarn::testing::read_file(p); }
  // Every path under the destination, relative and sorted.
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    // Directories are listed as well as files, so an empty directory left behind also shows up in
    // a comparison.
    for (auto& e : fs::recursive_directory_iterator(dest_)) out.push_back(fs::relative(e.path(), dest_).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_, dest_;
};

// Covers input shorter than the magic, down to no bytes, and two other signatures: PK\5\6, the end
// record with which an empty zip starts, and the gzip header. Both must give false.
TEST(ZipMagicTest, RecognisesLocalHeaderOnly) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool zip;
  } cases[] = {
      {{0x50, 0x4B, 0x03, 0x04}, true},
      {{0x50, 0x4B, 0x03, 0x04, 0x00}, true},
      {{0x50, 0x4B, 0x03}, false},
      {{0x50, 0x4B, 0x05, 0x06}, false},
      {{0x1f, 0x8b, 0x08, 0x00}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_zip_archive(c.bytes), c.zip);
}

TEST_F(ArchiveTest, ZipCommonRootIsStripped) {
  auto zip = testing::build_zip({{"dist/", "", Kind::Directory},
                                 {"dist/index.html", "<html>"},
                                 {"dist/assets/app.js", "js"}});
  ASSERT_TRUE(is_zip_archive(zip));
  ASSERT_TRUE(extract_zip(zip, dest_).ok());
  EXPECT_EQ(tree(), (std::vector<std::string>{"assets", "assets/app.js", "index.html"}));
  EXPECT_EQ(read(dest_ / "index.html"), "<html>");
}

TEST_F(ArchiveTest, ZipWithoutCommonRootKeepsPaths) {
  auto zip = testing::build_zip({{"dist/a", "1"}, {"other/b", "2"}});
  ASSERT_TRUE(extract_zip(zip, dest_).ok());
  EXPECT_EQ(tree(), (std::vector<std::string>{"dist", "dist/a", "other", "other/b"}));
}

// A ".." that stays inside is resolved for zip: "sub/../also-ok" is written as "also-ok", and no
// "sub" directory appears. Refused entries are skipped one by one, so the call still succeeds and
// the good files arrive.
TEST_F(ArchiveTest, ZipRefusesEscapesAndLinks) {
  log::ScopedCapture cap;
  auto zip = testing::build_zip({{"../evil", "x"},
                                 {"/abs", "x"},
                                 {"C:/drive", "x"},
                                 {"ok.txt", "fine"},
                                 {"sub/../also-ok", "fine"},
                                 {"link", "/etc/passwd", Kind::Symlink}});
  ASSERT_TRUE(extract_zip(zip, dest_).ok());
  EXPECT_EQ(tree(), (std::vector<std::string>{"also-ok", "ok.txt"}));
  // (Zip has no hard links; its symbolic links are refused.)
  for (const char* name : {"../evil", "/abs", "C:/drive", "link"}) {
    EXPECT_TRUE(cap.sink().has(std::string("skipping potentially dangerous zip entry: ") + name)) << name;
  }
  // tree() looks only below dest_, so the place where "../evil" would land is checked separately.
  EXPECT_FALSE(fs::exists(root_ / "evil"));
}

TEST_F(ArchiveTest, ZipEntryClimbingOutAfterRootStripIsRefused) {
  log::ScopedCapture cap;
  // Every name begins with "dist/", so "dist/" is stripped and "dist/../x"
  // would become "../x": outside the destination.
  auto zip = testing::build_zip({{"dist/index.html", "i"}, {"dist/../x", "escape"}});
  ASSERT_TRUE(extract_zip(zip, dest_).ok());
  EXPECT_EQ(tree(), (std::vector<std::string>{"index.html"}));
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_TRUE(cap.sink().has("skipping potentially dangerous zip entry: dist/../x"));
}

TEST_F(ArchiveTest, TarGzRootRules) {
  // A single-component entry (the directory itself) keeps the root.
  auto with_dir = testing::build_tar_gz({{"dist/", "", Kind::Directory}, {"dist/index.html", "i"}});
  ASSERT_TRUE(extract_tar_gz(with_dir, dest_).ok());
  EXPECT_EQ(tree(), (std::vector<std::string>{"dist", "dist/index.html"}));

  // Empties the destination, so that the second listing shows the second archive alone.
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  auto files_only = testing::build_tar_gz({{"dist/index.html", "i"}, {"dist/app.js", "a"}});
  ASSERT_TRUE(extract_tar_gz(files_only, dest_).ok());
  EXPECT_EQ(tree(), (std::vector<std::string>{"app.js", "index.html"}));
  EXPECT_EQ(read(dest_ / "app.js"), "a");
}

// Stricter than zip: "a/../b" is refused although it would resolve to a path inside the
// destination. The hard link is refused even though its target "good" is an entry of the same
// archive.
TEST_F(ArchiveTest, TarGzRefusesDotDotAndLinks) {
  log::ScopedCapture cap;
  auto tgz = testing::build_tar_gz({{"a/../b", "inside but refused"},
                                    {"../evil", "x"},
                                    {"/abs", "x"},
                                    {"good", "g"},
                                    {"sym", "/etc/passwd", Kind::Symlink},
                                    {"hard", "good", Kind::Hardlink}});
  ASSERT_TRUE(extract_tar_gz(tgz, dest_).ok());
  EXPECT_EQ(tree(), (std::vector<std::string>{"good"}));
  // "/abs" is not in this list; for it the test checks only that nothing appears in the tree.
  for (const char* name : {"a/../b", "../evil", "sym", "hard"}) {
    EXPECT_TRUE(cap.sink().has(std::string("skipping potentially dangerous tgz entry: ") + name)) << name;
  }
  EXPECT_FALSE(fs::exists(root_ / "evil"));
}

TEST_F(ArchiveTest, CorruptArchivesFail) {
  // 300 letters "A" match neither the zip nor the gzip signature, so both calls must already fail
  // on opening.
  std::vector<uint8_t> junk(300, 0x41);
  auto zip = extract_zip(junk, dest_);
  ASSERT_FALSE(zip.ok());
  EXPECT_TRUE(zip.error().display().starts_with("zip open failed: ")) << zip.error().display();
  auto tgz = extract_tar_gz(junk, dest_);
  ASSERT_FALSE(tgz.ok());
  EXPECT_TRUE(tgz.error().display().starts_with("tgz open failed: ")) << tgz.error().display();

  // A gzip stream cut in the middle fails while reading entries.
  auto good = testing::build_tar_gz({{"a", std::string(50000, 'z')}});
  good.resize(good.size() / 2);
  auto cut = extract_tar_gz(good, dest_);
  ASSERT_FALSE(cut.ok());
  // Only the "tgz " prefix is checked, which leaves open at which stage the cut stream is noticed.
  EXPECT_TRUE(cut.error().display().starts_with("tgz ")) << cut.error().display();
  EXPECT_TRUE(tree().size() <= 1);
}

// Three files of 3000 bytes meet three limits. With 5000 bytes the first file fits and the second
// would bring the total to 6000, so a failure has to take back "a/one.js" and its directory too.
// With 2 entries the third is one too many, while the byte limit of 1 << 20 is far off. With 9000
// bytes and 3 entries both limits are met exactly, which must still pass.
TEST_F(ArchiveTest, LimitsStopTheExtractionAndLeaveNothingBehind) {
  // A file kept beside the extraction must survive its failure.
  std::ofstream(dest_ / "kept") << "old";
  const std::vector<ArchiveEntry> entries = {{"site/a/one.js", std::string(3000, 'a')},
                                             {"site/b/two.js", std::string(3000, 'b')},
                                             {"site/three.js", std::string(3000, 'c')}};
  struct Case {
    ExtractLimits limits;
    const char* error;  // after "zip " or "tgz "; none: it fits
  };
  const Case cases[] = {
      {{.max_bytes = 5000, .max_entries = 10}, "archive too large: more than 5000 bytes unpacked"},
      {{.max_bytes = 1 << 20, .max_entries = 2}, "archive too large: more than 2 entries"},
      {{.max_bytes = 9000, .max_entries = 3}, nullptr},
  };
  for (bool zip : {true, false}) {
    auto bytes = zip ? testing::build_zip(entries) : testing::build_tar_gz(entries);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zip ? "zip, " : "tgz, ") + (c.error ? c.error : "fits"));
      auto done = zip ? extract_zip(bytes, dest_, c.limits) : extract_tar_gz(bytes, dest_, c.limits);
      if (!c.error) {
        ASSERT_TRUE(done.ok()) << done.error().display();
        EXPECT_EQ(tree(), (std::vector<std::string>{"a", "a/one.js", "b", "b/two.js", "kept", "three.js"}));
        // Removes the unpacked names one by one instead of clearing dest_, because "kept" must
        // still be there for the tar.gz round.
        for (const char* name : {"a", "b", "three.js"}) fs::remove_all(dest_ / name);
        continue;
      }
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().display(), std::string(zip ? "zip " : "tgz ") + c.error);
      // "kept" alone proves that the cleanup removes what the call created and not the
      // destination's earlier content.
      EXPECT_EQ(tree(), (std::vector<std::string>{"kept"}));
    }
  }
  EXPECT_EQ(read(dest_ / "kept"), "old");
}

}  // namespace
}  // namespace skarn::dashboard
