/*
 * Exercises the YAML form of a Db in memory, without touching a file: texts go into parse_db,
 * records go into write_db, and the result of one is fed to the other. Some tests start from a
 * hand-built record, others from YAML text passed to expect_round_trip, which also asks for equal
 * text on a second write. The rest pin what is ignored, what fails the whole read and what is left
 * out on writing.
 */
#include "skarn-lib/app/profile/db.h"

#include <gtest/gtest.h>

namespace skarn::app::profile {
namespace {

TEST(Db, EmptyTextsReadAsEmpty) {
  // Blank text, an empty top mapping and a known key with an empty mapping must all give the same
  // result. The message after the assertion is evaluated only on failure, so db.error() is not
  // called on a good result.
  for (const char* text : {"", " \n", "{}", "selected: {}\n"}) {
    auto db = parse_db(text);
    ASSERT_TRUE(db) << text << ": " << db.error().display();
    EXPECT_TRUE(db->empty()) << text;
  }
}

TEST(Db, OnlySelectedKeepsTheOthersEmptyAndExtraKeysAreDropped) {
  auto db = parse_db("selected:\n  proxy: node-a\nfrom-a-newer-version: [1, 2]\n");
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(db->selected.at("proxy"), "node-a");
  EXPECT_TRUE(db->ip_to_host.empty());
  EXPECT_TRUE(db->smart_stats.empty());
  EXPECT_EQ(write_db(*db).find("from-a-newer-version"), std::string::npos);
}

TEST(Db, BadShapesAndDuplicatesFail) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  // Each fragment ties the failure to its cause, so an unrelated error does not pass. In the third
  // case the plain `1` is an integer, and the reader refuses it instead of turning it into text.
  const Case cases[] = {
      {"- a\n- b\n", "struct Db"},
      {"selected: [a]\n", "selected"},
      {"selected:\n  g: 1\n", "expected a string"},
      {"selected: {}\nselected: {}\n", "duplicate"},
      {"smart_stats:\n  s: 3\n", "SmartStateData"},
  };
  for (const auto& c : cases) {
    auto db = parse_db(c.text);
    ASSERT_FALSE(db) << c.text;
    EXPECT_NE(db.error().display().find(c.fragment), std::string::npos)
        << c.text << " -> " << db.error().display();
  }
}

TEST(Db, WriteReadsBackTheSameRecord) {
  Db db;
  db.selected["grp \"quoted\""] = "node: with colon\nand newline";
  db.selected["123"] = "true";  // texts that would read as other types
  db.ip_to_host["198.18.0.5"] = "example.com";
  db.host_to_ip["example.com"] = "198.18.0.5";
  db.smart_policy_priority["smart"] = "a:1.5";
  auto stats = config::yaml::Node::mapping();
  auto penalty = config::yaml::Node::mapping();
  penalty.insert(config::yaml::Node::string("value"), config::yaml::Node::floating(1.0));
  penalty.insert(config::yaml::Node::string("last_update_secs"), config::yaml::Node::unsigned_integer(1700000000));
  stats.insert(config::yaml::Node::string("penalty"), std::move(penalty));
  auto history = config::yaml::Node::sequence();
  history.push_back(config::yaml::Node::integer(-3));
  history.push_back(config::yaml::Node::boolean(true));
  stats.insert(config::yaml::Node::string("delay_history"), std::move(history));
  db.smart_stats["smart"] = std::move(stats);

  std::string text = write_db(db);
  EXPECT_EQ(text.find("selected:"), 0u);
  EXPECT_LT(text.find("ip_to_host:"), text.find("host_to_ip:"));
  EXPECT_LT(text.find("smart_stats:"), text.find("smart_policy_priority:"));

  auto back = parse_db(text);
  ASSERT_TRUE(back) << back.error().display() << "\n" << text;
  EXPECT_EQ(back->selected, db.selected);
  EXPECT_EQ(back->ip_to_host, db.ip_to_host);
  EXPECT_EQ(back->host_to_ip, db.host_to_ip);
  EXPECT_EQ(back->smart_policy_priority, db.smart_policy_priority);
  ASSERT_EQ(back->smart_stats.size(), 1u);
  EXPECT_TRUE(back->smart_stats.at("smart") == db.smart_stats.at("smart")) << text;
  EXPECT_EQ(write_db(*back), text);
}

// Reads `text`, writes it and reads that again: both reads must agree and the
// second write must be the first one.
void expect_round_trip(const std::string& text) {
  // A failed ASSERT returns from this helper only, so the calling test still goes on to its next
  // text.
  auto first = parse_db(text);
  ASSERT_TRUE(first) << text << ": " << first.error().display();
  std::string written = write_db(*first);
  auto second = parse_db(written);
  ASSERT_TRUE(second) << written << ": " << second.error().display();
  EXPECT_EQ(second->selected, first->selected) << written;
  EXPECT_EQ(second->ip_to_host, first->ip_to_host) << written;
  EXPECT_EQ(second->smart_policy_priority, first->smart_policy_priority) << written;
  ASSERT_EQ(second->smart_stats.size(), first->smart_stats.size()) << written;
  // The sizes were compared first, so finding each name of the first read in the second means both
  // hold the same names; at() would throw on a missing one.
  for (const auto& [name, stats] : first->smart_stats) {
    EXPECT_TRUE(second->smart_stats.at(name) == stats) << written;
  }
  EXPECT_EQ(write_db(*second), written);
}

TEST(Db, LineBreaksAndControlsOutsideAsciiReadBack) {
  // NEL, C1 controls, the line and paragraph separators, a byte order mark,
  // the two non-characters the reader refuses raw, and ordinary non-ASCII.
  const std::string texts[] = {"\xc2\x85", "a\xc2\x80z\xc2\x9f", "\xe2\x80\xa8", "x\xe2\x80\xa9y",
                               "\xef\xbb\xbf", "\xef\xbf\xbe\xef\xbf\xbf", std::string("nul\0del\x7f", 8),
                               "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"};
  // The text with the NUL is given its length, 3 + 1 + 3 + 1 = 8 bytes, because a string built
  // from the bare literal would end at the NUL.
  Db db;
  for (const auto& t : texts) db.selected[t] = t + t;
  db.smart_policy_priority["\xe2\x80\xa8"] = "\xc2\x85";
  std::string text = write_db(db);
  auto back = parse_db(text);
  ASSERT_TRUE(back) << back.error().display() << "\n" << text;
  EXPECT_EQ(back->selected, db.selected);
  EXPECT_EQ(back->smart_policy_priority, db.smart_policy_priority);

  // C++ halves the backslashes, so the reader sees YAML escapes: \L is U+2028, \P is U+2029 and \N
  // is U+0085.
  expect_round_trip("selected:\n \"\\L\": \"8\"\n");
  expect_round_trip("selected:\n \"\\N\\P\\x9f\": \"\\u2028\"\n");
}

TEST(Db, TaggedAndCollectionKeysReadBackAsWritten) {
  // `!a k`, `!b k` and `k` differ only in their tags, and `2` and `"2"` only in type. A writer
  // that dropped the tags or quoted the number would produce duplicate keys or a different tree.
  expect_round_trip(
      "smart_stats:\n"
      "  s:\n"
      "    !a k: 1\n"
      "    !b k: 2\n"
      "    k: !c [1, !d {x: y}]\n"
      "    !<!odd,tag%21> k: 3\n"
      "    [1, 2]: a\n"
      "    [1, 3]: b\n"
      "    {x: 1}: c\n"
      "    !e [x]: d\n"
      "    []: e\n"
      "    ~: f\n"
      "    1.5: g\n"
      "    2: h\n"
      "    \"2\": i\n");
  // A key beyond the length of an implicit key.
  expect_round_trip("selected:\n  ? \"" + std::string(1500, 'k') + "\"\n  : v\n");
  // YAML allows an implicit key at most 1024 characters, so 1500 need the explicit `? ` form, here
  // inside a tree kept as a Node.
  expect_round_trip("smart_stats:\n  s:\n    ? \"" + std::string(1500, 'k') + "\"\n    : v\n");
}

TEST(Db, TextsWithoutAFormInYamlAreLeftOutAndTheRestSurvives) {
  Db db;
  db.selected["proxy"] = "node-a";
  db.selected["bad\xff"] = "node-b";
  db.host_to_ip["\xed\xa0\x80.example"] = "198.18.0.9";  // a surrogate
  auto stats = config::yaml::Node::mapping();
  // One bad text inside the tree costs the whole "smart" entry, not just its key "k": smart_stats
  // comes back empty below.
  stats.insert(config::yaml::Node::string("k"), config::yaml::Node::string("\xc0\xaf"));  // overlong
  db.smart_stats["smart"] = std::move(stats);
  auto back = parse_db(write_db(db));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->selected, (std::map<std::string, std::string>{{"proxy", "node-a"}}));
  EXPECT_TRUE(back->host_to_ip.empty());
  EXPECT_TRUE(back->smart_stats.empty());
}

TEST(Db, EmptyRecordWritesAllFiveKeys) {
  EXPECT_EQ(write_db(Db{}),
            "selected: {}\nip_to_host: {}\nhost_to_ip: {}\nsmart_stats: {}\nsmart_policy_priority: {}\n");
}

}  // namespace
}  // namespace skarn::app::profile
