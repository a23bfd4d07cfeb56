/*
 * Checks the number, port and bandwidth readers with tables of inputs, each row naming the
 * expected value or the expected message. YAML rows are wrapped in a one-line document, so the
 * reader gets a real parsed node, and the path and position are cut from its error before
 * comparing. The plain bandwidth texts skip YAML and call the parser directly.
 */
#include "skarn-lib/config/str_or_num.h"

#include <gtest/gtest.h>

#include "skarn-lib/config/bandwidth.h"
#include "skarn-lib/config/yaml/parser.h"

namespace skarn::config {
namespace {

// The value of `v` in the one-line document "v: <value>".
yaml::Node value_of(const std::string& value) {
  auto doc = yaml::parse_document("v: " + value);
  EXPECT_TRUE(doc.ok()) << value;
  // After a failed parse there is no document to search, so an empty node is returned and the test
  // can go on to report.
  return doc.ok() ? *doc->find("v") : yaml::Node();
}

// The reader's message without path and position.
std::string message(const SkarnError& e) {
  std::string text = e.text();
  // Searches from the end, so only the position added last is cut off. The path prefix "v: " goes
  // next, which leaves the message alone.
  auto at = text.rfind(" at line ");
  if (at != std::string::npos) text.resize(at);
  return text.starts_with("v: ") ? text.substr(3) : text;
}

// Has to stand before kPath: objects at namespace scope in one file are initialized in the order
// they are defined.
const yaml::Path kRoot;
const yaml::Path kPath = kRoot.key("v");

TEST(StringOrNum, NumbersAndDecimalTexts) {
  struct Case {
    const char* value;
    std::optional<uint64_t> number;
    const char* error;
  };
  // Quotes decide the branch. A bare -1 is an integer that no variant takes, while '-1' is a text
  // that fails on its first character. The largest 64-bit value is accepted, and the text one
  // above it is too large.
  const Case cases[] = {
      {"42", 42, ""},
      {"'42'", 42, ""},
      {"'+42'", 42, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"''", std::nullopt, "cannot parse integer from empty string"},
      {"' 42'", std::nullopt, "invalid digit found in string"},
      {"'-1'", std::nullopt, "invalid digit found in string"},
      {"'+'", std::nullopt, "invalid digit found in string"},
      {"'18446744073709551616'", std::nullopt, "number too large to fit in target type"},
      {"true", std::nullopt, "data did not match any variant of untagged enum StringOrNum"},
      {"-1", std::nullopt, "data did not match any variant of untagged enum StringOrNum"},
      {"1.5", std::nullopt, "data did not match any variant of untagged enum StringOrNum"},
      {"[1]", std::nullopt, "data did not match any variant of untagged enum StringOrNum"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_string_or_num(value_of(c.value), kPath);
    // A missing number means that the row expects an error.
    if (c.number) {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().display();
      EXPECT_EQ(*r, *c.number) << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(message(r.error()), c.error) << c.value;
    }
  }
}

TEST(Port, NumbersTextsAndNull) {
  struct Case {
    const char* value;
    std::optional<uint16_t> port;
    const char* error;
  };
  // 70000 fails in two ways: as an integer it is out of range for a port, as a text it does not
  // fit in 16 bits. Port 0 is accepted.
  const Case cases[] = {
      {"7890", 7890, ""},
      {"'7890'", 7890, ""},
      {"65535", 65535, ""},
      {"0", 0, ""},
      {"~", std::nullopt, ""},
      {"70000", std::nullopt, "Port number out of range"},
      {"'70000'", std::nullopt, "number too large to fit in target type"},
      {"'80 '", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "data did not match any variant of untagged enum StrOrNum"},
      {"1.5", std::nullopt, "data did not match any variant of untagged enum StrOrNum"},
      {"false", std::nullopt, "data did not match any variant of untagged enum StrOrNum"},
      {"{a: 1}", std::nullopt, "data did not match any variant of untagged enum StrOrNum"},
      {"!port", std::nullopt, "Invalid type for port"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_port(value_of(c.value), kPath);
    // Success is told by the empty message and not by the port, because "~" succeeds with no port
    // set.
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().display();
      EXPECT_EQ(*r, c.port) << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(message(r.error()), c.error) << c.value;
    }
  }
}

TEST(Bandwidth, Texts) {
  struct Case {
    const char* text;
    std::optional<uint64_t> mbps;
    const char* error;
  };
  // Results are in Mbps and units are decimal, so 1.5g is 1500 and 1000kbps is 1. The letter case
  // of the unit and blanks within it do not matter, but a blank ends the number: in "1 0" the
  // second digit is read as a unit. 1500 kbps would be 1.5 Mbps and is refused instead of rounded.
  const Case cases[] = {
      {"30 Mbps", 30, ""},
      {"30mbps", 30, ""},
      {" 30M ", 30, ""},
      {"30 m b p s", 30, ""},
      {"1.5g", 1500, ""},
      {"1.5 Gbps", 1500, ""},
      {"1000kbps", 1, ""},
      {"100000000bps", 100, ""},
      {"0", 0, ""},
      {"2 GB", 2000, ""},
      {"1500 kbps", std::nullopt, "bandwidth must resolve to a whole Mbps value"},
      {"1.001g", std::nullopt, "bandwidth must resolve to a whole Mbps value"},
      {"", std::nullopt, "bandwidth must not be empty"},
      {"   ", std::nullopt, "bandwidth must not be empty"},
      {"-5", std::nullopt, "bandwidth must begin with a non-negative number"},
      {"+5", std::nullopt, "bandwidth must begin with a non-negative number"},
      {"Mbps", std::nullopt, "bandwidth must begin with a non-negative number"},
      {"1.2.3", std::nullopt, "bandwidth contains an invalid number"},
      {".", std::nullopt, "bandwidth contains an invalid number"},
      {"30x", std::nullopt, "bandwidth contains an unsupported unit"},
      {"30 MB/s", std::nullopt, "bandwidth contains an unsupported unit"},
      {"1 0", std::nullopt, "bandwidth contains an unsupported unit"},
      {"18446744073709551616", std::nullopt, "bandwidth is outside the supported range"},
  };
  for (const auto& c : cases) {
    auto r = parse_bandwidth(c.text);
    if (c.mbps) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, *c.mbps) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
  // 400 nines exceed what a double can hold, so the message differs from the one for 2^64, which
  // is finite but too large.
  EXPECT_EQ(parse_bandwidth(std::string(400, '9')).error().text(),
            "bandwidth must be a finite non-negative number");
}

TEST(Bandwidth, YamlValues) {
  struct Case {
    const char* value;
    std::optional<uint64_t> mbps;
    const char* error;
  };
  // A bare integer is already in Mbps. A tag around a text is looked through, so the wrapped '1g'
  // gives 1000, and null means not set.
  const Case cases[] = {
      {"30", 30, ""},
      {"'30 Mbps'", 30, ""},
      {"!wrapped '1g'", 1000, ""},
      {"~", std::nullopt, ""},
      {"-1", std::nullopt, "bandwidth must be non-negative"},
      {"1.5", std::nullopt,
       "invalid type: floating point `1.5`, expected a non-negative Mbps integer or a bandwidth "
       "string such as 30 Mbps"},
      {"true", std::nullopt,
       "invalid type: boolean `true`, expected a non-negative Mbps integer or a bandwidth string "
       "such as 30 Mbps"},
      {"'1500 kbps'", std::nullopt, "bandwidth must resolve to a whole Mbps value"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_bandwidth(value_of(c.value), kPath);
    // As with ports, null succeeds without a value, so the empty message marks success.
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().display();
      EXPECT_EQ(*r, c.mbps) << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(message(r.error()), c.error) << c.value;
    }
  }
}

}  // namespace
}  // namespace skarn::config
