/*
 * Pins the exact display and debug texts of errors, and checks that an error inside a chain of
 * Result calls reaches the outer caller unchanged. half() and quarter() exist to give that chain
 * two steps that can fail.
 */
#include "skarn-lib/common/error.h"

#include <gtest/gtest.h>

#include "skarn-lib/common/result.h"

namespace skarn {
namespace {

TEST(SkarnError, DisplayTexts) {
  struct Case {
    SkarnError error;
    std::string display;
  };
  const Case cases[] = {
      {SkarnError::ip_net(), "invalid IP address syntax"},
      {SkarnError::io(std::make_error_code(std::errc::no_such_file_or_directory), "No such file"),
       "No such file"},
      {SkarnError::invalid_config(""), "invalid config: "},
      {SkarnError::invalid_config("duplicated proxy name: a"), "invalid config: duplicated proxy name: a"},
      {SkarnError::invalid_config("dashboard download failed: x"),
       "invalid config: dashboard download failed: x"},
      {SkarnError::profile("p"), "profile error: p"},
      {SkarnError::dns("d"), "dns error: d"},
      {SkarnError::dns_server("server failed"), "server failed"},
      {SkarnError::crypto("c"), "crypto error: c"},
      {SkarnError::operation("o"), "operation error: o"},
      {SkarnError::other("something else"), "something else"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.error.debug();
    // The fmt formatter must agree with display(), since log lines may format an error directly.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(SkarnError, DebugFormNamesTheKind) {
  // The payload a "b" comes out with a backslash before each inner quote.
  EXPECT_EQ(SkarnError::invalid_config("a \"b\"").debug(), "InvalidConfig(\"a \\\"b\\\"\")");
  EXPECT_EQ(SkarnError::ip_net().debug(), "IpNet(AddrParseError)");
  // No context was given, so the text starts with the system's message, without a leading colon.
  EXPECT_EQ(SkarnError::io_errno(2).display(), "No such file or directory (os error 2)");
}

// Fails on odd input, which lets a caller choose the step that breaks.
Result<int> half(int v) {
  if (v % 2) return SkarnError::operation("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  SKARN_TRY(int h, half(v));
  SKARN_TRY(int q, half(h));
  return q;
}

TEST(Result, TryPropagatesTheFirstError) {
  // 8 gives 4, then 2, so both steps succeed.
  EXPECT_EQ(*quarter(8), 2);
  // 6 gives 3, and the second half() refuses 3 as odd.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "operation error: odd");
}

}  // namespace
}  // namespace skarn
