#include "kit/channel/provider_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kit {
namespace {

struct Parsed {
  std::vector<std::string> own;  // each option of the program's own, then --port's number or "-"
  std::optional<std::string> channel, appGroup;
  bool bad = false;
};

// A program whose own option is --port N.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "provider");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  ProviderCommandLine line;
  Parsed p;
  p.bad = !line.read(static_cast<int>(argv.size()), argv.data(), [&](const std::string& option) {
    p.own.push_back(option);
    if (option != "--port") return true;
    unsigned port = 0;
    const bool read = line.number(port, 65535);
    p.own.push_back(read ? std::to_string(port) : "-");
    return true;  // the case table looks at what was read
  });
  p.channel = line.channel;
  p.appGroup = line.appGroup;
  return p;
}

// The common options are read wherever they stand; the program sees only
// its own, and a number is decimal and within its bound.
TEST(ProviderCommandLine, ReadsTheCommonOptionsAndHandsOnTheProgramsOwn) {
  auto p = parse({"--channel", "/run/c.sock", "--port", "53", "--app-group", "/g", "--no-ipv6"});
  EXPECT_EQ(p.own, (std::vector<std::string>{"--port", "53", "--no-ipv6"}));
  EXPECT_EQ(p.channel, "/run/c.sock");
  EXPECT_EQ(p.appGroup, "/g");
  EXPECT_FALSE(p.bad);
  struct Case {
    const char* value;
    const char* read;
  } cases[] = {{"65535", "65535"}, {"65536", "-"}, {"-1", "-"}, {"12a", "-"}, {"", "-"}, {"99999999999", "-"}};
  for (const auto& c : cases) EXPECT_EQ(parse({"--port", c.value}).own.at(1), c.read) << c.value;
  EXPECT_TRUE(parse({"--channel"}).bad);
  EXPECT_TRUE(parse({"--port", "1", "--app-group"}).bad);
}

}  // namespace
}  // namespace kit
