#include "skarn-lib/app/profile/db.h"

#include <gtest/gtest.h>

namespace skarn::app::profile {
namespace {

TEST(Db, EmptyTextsReadAsEmpty) {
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

TEST(Db, EmptyRecordWritesAllFiveKeys) {
  EXPECT_EQ(write_db(Db{}),
            "selected: {}\nip_to_host: {}\nhost_to_ip: {}\nsmart_stats: {}\nsmart_policy_priority: {}\n");
}

}  // namespace
}  // namespace skarn::app::profile
