/*
 * Checks the table of configured users through its factory: which name and password pairs it
 * accepts, and what a repeated name leaves behind.
 */
#include "skarn-lib/proxy/inbound/authenticator.h"

#include <gtest/gtest.h>

namespace skarn::proxy::inbound {
namespace {

TEST(PlainAuthenticator, ExactPairsOnly) {
  auto none = PlainAuthenticator::create({});
  EXPECT_FALSE(none->enabled());
  // With no entries the comparison loop never runs, so even an empty name and password are
  // refused.
  EXPECT_FALSE(none->authenticate("", ""));

  auto auth = PlainAuthenticator::create({{"alice", "s3cret"}, {"bob", ""}, {"", "anon"}});
  EXPECT_TRUE(auth->enabled());
  EXPECT_EQ(auth->users(), (std::vector<std::string>{"alice", "bob", ""}));
  EXPECT_TRUE(auth->authenticate("alice", "s3cret"));
  EXPECT_TRUE(auth->authenticate("bob", ""));
  EXPECT_TRUE(auth->authenticate("", "anon"));
  // Another user's password, a prefix, a longer text, case: all refused.
  EXPECT_FALSE(auth->authenticate("alice", ""));
  EXPECT_FALSE(auth->authenticate("bob", "s3cret"));
  EXPECT_FALSE(auth->authenticate("alice", "s3cre"));
  EXPECT_FALSE(auth->authenticate("alice", "s3cret!"));
  EXPECT_FALSE(auth->authenticate("Alice", "s3cret"));
  // The explicit length 6 keeps the trailing NUL in the name; a view of the bare literal would
  // stop after five characters and be accepted as alice.
  EXPECT_FALSE(auth->authenticate(std::string_view("alice\0", 6), "s3cret"));
}

TEST(PlainAuthenticator, ALaterEntryReplacesTheSameName) {
  auto auth = PlainAuthenticator::create({{"x", "1"}, {"y", "3"}, {"x", "2"}});
  // The second x overwrites the password digest in the first entry, so x stays ahead of y.
  EXPECT_EQ(auth->users(), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(auth->authenticate("x", "1"));
  EXPECT_TRUE(auth->authenticate("x", "2"));
  EXPECT_TRUE(auth->authenticate("y", "3"));
}

}  // namespace
}  // namespace skarn::proxy::inbound
