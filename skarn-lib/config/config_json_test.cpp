/*
 * Runs one profile that mixes secrets with unusual YAML values through the loader and the JSON
 * conversion, then checks the masking, key order, defaults and exact text of subtrees.
 */
#include "skarn-lib/config/config_json.h"

#include <gtest/gtest.h>

#include "skarn-lib/config/load_config.h"

namespace skarn::config {
namespace {

TEST(ConfigJson, KeepsProfileOrderAndMasksSecrets) {
  auto c = parse_config_content(
      "secret: hunter2\n"
      "authentication: ['alice:pa55', 'bob']\n"
      "mixed-port: 7890\n"
      "proxies: [{name: a, port: 443, weird: !t [1.5, .nan, ~, 'x']},\n"
      "          {name: b, password: pr0xy, uuid: 0d6f, private-key: k3y, auth: ~}]\n"
      "tun: {enable: true, 1: one}\n");
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto json = config_to_json(*c);
  std::string text = json.dump();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("pa55"), std::string::npos);
  EXPECT_EQ(json["proxies"][1].dump(),
            R"({"name":"b","password":"********","uuid":"********","private-key":"********","auth":null})");
  EXPECT_EQ(json["secret"], kMaskedSecret);
  // The user name stays readable because the mask replaces just the part after the colon; 'bob'
  // has no colon, so the whole entry is masked.
  EXPECT_EQ(json["authentication"][0], std::string("alice:") + kMaskedSecret);
  EXPECT_EQ(json["authentication"][1], kMaskedSecret);
  // The input begins with "secret", so this shows that the order does not follow the input.
  EXPECT_EQ(json.begin().key(), "mixed-port");
  EXPECT_EQ(json["proxies"][0].dump(),
            R"({"name":"a","port":443,"weird":{"!t":[1.5,".nan",null,"x"]}})");
  EXPECT_EQ(json["tun"].dump(), R"({"enable":true,"1":"one"})");
  EXPECT_EQ(json["bind-address"], "0.0.0.0");
  EXPECT_FALSE(json.contains("port"));
}

}  // namespace
}  // namespace skarn::config
