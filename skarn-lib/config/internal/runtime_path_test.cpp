/*
 * Tests checked_runtime_path with paths that must come back normalised and paths that must be
 * refused. The refusals compare the whole message, which pins the key, the reason and the path as
 * given.
 */
#include "skarn-lib/config/internal/runtime_path.h"

#include <gtest/gtest.h>

namespace skarn::config {
namespace {

TEST(RuntimePath, KeepsRelativePathsInside) {
  EXPECT_EQ(*checked_runtime_path("k", "rules/abc.yaml"), "rules/abc.yaml");
  EXPECT_EQ(*checked_runtime_path("k", "./rules//a.yaml"), "rules/a.yaml");
  EXPECT_EQ(*checked_runtime_path("k", "dir/"), "dir");
  // Dots are special only when they make up a whole segment, so these names stay as they are.
  EXPECT_EQ(*checked_runtime_path("k", "..hidden/file..txt"), "..hidden/file..txt");
  EXPECT_EQ(*checked_runtime_path("k", "rules/../b.yaml"), "b.yaml");
}

TEST(RuntimePath, RefusesEscapesNamingTheKey) {
  struct Case {
    std::string path;
    const char* display;
  };
  const Case cases[] = {
      {"/etc/passwd",
       "invalid config: rule-providers.ads.path: path must be relative to the runtime directory (/etc/passwd)"},
      {"../x", "invalid config: rule-providers.ads.path: path must not leave the runtime directory (../x)"},
      {"rules/../../x",
       "invalid config: rule-providers.ads.path: path must not leave the runtime directory (rules/../../x)"},
      {"a/../../b", "invalid config: rule-providers.ads.path: path must not leave the runtime directory (a/../../b)"},
      {"a/..", "invalid config: rule-providers.ads.path: path names no file (a/..)"},
      {"", "invalid config: rule-providers.ads.path: path is empty ()"},
      {"./", "invalid config: rule-providers.ads.path: path names no file (./)"},
  };
  for (const auto& c : cases) {
    auto r = checked_runtime_path("rule-providers.ads.path", c.path);
    // A wrongly accepted path ends the test here, since the next line reads the error.
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().display(), c.display);
  }
  // The length 3 is needed: made from the literal alone, the string would stop at the NUL and be
  // the valid path "a".
  EXPECT_FALSE(checked_runtime_path("k", std::string("a\0b", 3)).ok());
}

}  // namespace
}  // namespace skarn::config
