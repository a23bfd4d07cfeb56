/*
 * Checks the answer cache's expiry, its rules on what may be kept and its size bound. Time is
 * passed in as made-up points on the cache's clock, so days go by without waiting. The helpers
 * build questions and matching responses from plain text.
 */
#include "skarn-lib/app/dns/resolver/answer_cache.h"

#include <gtest/gtest.h>

namespace skarn::dns {
namespace {

using wire::Message;
using wire::RecordType;
namespace ip = boost::asio::ip;

wire::Question question(std::string_view name, RecordType type = RecordType::A) {
  return wire::Question{wire::Name::from_text(name).value(), type, wire::kClassIn};
}

Message answer(const wire::Question& q, std::vector<std::pair<std::string, std::uint32_t>> records,
               wire::Rcode rcode = wire::Rcode::NoError) {
  Message m = Message::response_to(Message::query(q.name, q.type), std::uint16_t(rcode));
  for (const auto& [address, ttl] : records) {
    auto a = ip::make_address(address);
    // The record type follows the address text, not the question, so "::" yields an AAAA record
    // even under an A question.
    m.answers.push_back(a.is_v4() ? wire::Record::a(q.name, ttl, a.to_v4()) : wire::Record::aaaa(q.name, ttl, a.to_v6()));
  }
  return m;
}

TEST(AnswerCache, ServesUntilTheShortestTtlWithLoweredTtls) {
  AnswerCache cache;
  const auto t0 = AnswerCache::Clock::time_point{} + std::chrono::hours(1);
  const auto q = question("ttl.test");
  cache.store(q, answer(q, {{"192.0.2.1", 300}, {"192.0.2.2", 30}}), t0);
  auto later = cache.lookup(question("TTL.Test"), t0 + std::chrono::seconds(10));  // case does not matter
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 2u);
  EXPECT_EQ((*later)[0].ttl, 290u);
  EXPECT_EQ((*later)[1].ttl, 20u);
  // One millisecond before the end the entry still counts as valid; at exactly 30 seconds it no
  // longer does.
  EXPECT_TRUE(cache.lookup(q, t0 + std::chrono::milliseconds(29999)));
  EXPECT_FALSE(cache.lookup(q, t0 + std::chrono::seconds(30)));
  // The failed lookup itself erased the entry.
  EXPECT_EQ(cache.size(), 0u);

  // Two days are clamped to one.
  cache.store(q, answer(q, {{"192.0.2.1", 172800}}), t0);
  // The clamp applies to the record handed out and to the entry's lifetime, as the next two
  // lookups show.
  EXPECT_EQ(cache.lookup(q, t0)->at(0).ttl, 86400u);
  EXPECT_TRUE(cache.lookup(q, t0 + std::chrono::seconds(86399)));
  EXPECT_FALSE(cache.lookup(q, t0 + std::chrono::seconds(86400)));
  // No record at all: nothing to live for.
  cache.store(q, answer(q, {}), t0);
  EXPECT_FALSE(cache.lookup(q, t0));
}

TEST(AnswerCache, WhatMayBeStored) {
  struct Case {
    wire::Question q;
    Message response;
    bool cacheable;
  };
  const auto a = question("a.test");
  const auto acme = question("_acme-challenge.example.test", RecordType::TXT);
  const auto mail = question("mail.example.test", RecordType::TXT);
  const std::vector<Case> cases = {
      {a, answer(a, {{"192.0.2.1", 60}}), true},
      {a, answer(a, {}, wire::Rcode::NXDomain), false},
      {a, answer(a, {}, wire::Rcode::ServFail), false},
      {a, answer(a, {{"0.0.0.0", 60}}), false},
      {a, answer(a, {{"::", 60}}), false},
      {a, answer(a, {{"0.0.0.0", 60}, {"192.0.2.1", 60}}), true},
      {acme, answer(acme, {}), false},
      {mail, answer(mail, {}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerCache::cacheable(c.q, c.response), c.cacheable) << c.q.name.to_text();
}

TEST(AnswerCache, StaysWithinItsCapacity) {
  AnswerCache cache(3);
  const auto t0 = AnswerCache::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 5; ++i) {
    const auto q = question("n" + std::to_string(i) + ".test");
    cache.store(q, answer(q, {{"192.0.2.1", 60}}), t0);
  }
  // Five names in three places: n0 and n1 were pushed out, n2 to n4 remain.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.lookup(question("n0.test"), t0));
  EXPECT_TRUE(cache.lookup(question("n4.test"), t0));
}

}  // namespace
}  // namespace skarn::dns
