/*
 * Runs the same typed reads against the memory store and the JSON file store, then checks what
 * only the file store does: keeping values across a reopen and refusing damaged files or bad
 * domain names. The file tests work under a TempRoot.
 */
#include "kit/core/defaults.h"

#include <gtest/gtest.h>

#include "kit/core/testing.h"

namespace kit {
namespace {

// Takes the base class so that both stores face the same checks. It leaves "count", "name" and
// "list" set and "flag" removed, which the reopen test relies on.
void check_typed_reads(Defaults& d) {
  ASSERT_TRUE(d.set("flag", true).ok());
  ASSERT_TRUE(d.set("count", std::int64_t{42}).ok());
  ASSERT_TRUE(d.set("name", std::string("rule")).ok());
  ASSERT_TRUE(d.set("list", std::vector<std::string>{"a", "b"}).ok());

  EXPECT_EQ(*d.boolean("flag"), std::optional<bool>(true));
  EXPECT_EQ(*d.integer("count"), std::optional<std::int64_t>(42));
  EXPECT_EQ(*d.real("count"), std::optional<double>(42.0));
  EXPECT_EQ(*d.text("name"), std::optional<std::string>("rule"));
  EXPECT_EQ(*d.texts("list"), (std::optional<std::vector<std::string>>({"a", "b"})));

  // Absent and wrong-typed are different answers.
  EXPECT_EQ(*d.boolean("missing"), std::nullopt);
  // The outer Result fails here, whereas the missing key above gives a successful Result holding
  // an empty optional.
  auto wrong = d.boolean("name");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().code, "wrongType");
  EXPECT_EQ(d.integer("flag").error().code, "wrongType");
  EXPECT_EQ(d.text("count").error().code, "wrongType");

  ASSERT_TRUE(d.remove("flag").ok());
  EXPECT_EQ(*d.boolean("flag"), std::nullopt);
}

TEST(Defaults, InMemoryTypedReads) {
  InMemoryDefaults d;
  check_typed_reads(d);
}

TEST(Defaults, JsonFileTypedReadsSurviveReopen) {
  testing::TempRoot t;
  {
    auto d = JsonFileDefaults::open(t.root, "com.corvane.desktop");
    ASSERT_TRUE(d.ok());
    check_typed_reads(**d);
  }
  // The first store is gone with its block, so these values can only come from the file.
  auto d = JsonFileDefaults::open(t.root, "com.corvane.desktop");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*(*d)->integer("count"), std::optional<std::int64_t>(42));
  EXPECT_EQ((*d)->boolean("name").error().code, "wrongType");
  EXPECT_EQ(*(*d)->boolean("flag"), std::nullopt);
}

TEST(Defaults, DamagedFileIsReportedAndKept) {
  testing::TempRoot t;
  ASSERT_TRUE(t.root.write_file("Preferences/x.json", to_bytes("{not json")).ok());
  auto d = JsonFileDefaults::open(t.root, "x");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code, "corrupt");
  // The bytes must be unchanged, which shows that a failed open() does not overwrite the damaged
  // file.
  EXPECT_EQ(*t.root.read_file("Preferences/x.json"), std::optional<Bytes>(to_bytes("{not json")));
  EXPECT_EQ(JsonFileDefaults::open(t.root, "../x").error().code, "invalidPath");
}

}  // namespace
}  // namespace kit
