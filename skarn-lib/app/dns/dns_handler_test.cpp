/*
 * Checks how DnsHandler::handle turns a request into a response or an error, without any network.
 * Each test builds a SwitchedResolver, sets its public switches and sends requests through the
 * handle() helper, which runs the coroutine to its result on an io_context of its own. The
 * resolver picks its replies by host name and counts the calls of exchange(), so a test can tell
 * an answer built from resolve_v4() from a message the resolver answered whole. The count carries
 * over between requests to one resolver, so the order of steps within a test matters.
 */
#include "skarn-lib/app/dns/dns_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::dns {
namespace {

using wire::Message;
using wire::RecordType;

// A resolver whose fake-IP and IPv6 switches the test sets; its exchange
// answers with a marker record so the test sees which path answered.
class SwitchedResolver final : public DnsResolver {
 public:
  bool fake_ip = true;
  bool v6 = false;
  int exchanges = 0;

  asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string, bool) override {
    co_return std::optional<asio::ip::address>();
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(std::string host, bool enhanced) override {
    // The names compared here have no trailing dot, so the match relies on the handler passing the
    // host in that form.
    if (host == "fail.example") co_return SkarnError::dns("no upstream");
    // Without `enhanced` there is no address, so a handler that passed false would fail the
    // one-record test.
    if (host == "none.example" || !enhanced) co_return std::optional<asio::ip::address_v4>();
    co_return std::optional<asio::ip::address_v4>(asio::ip::make_address_v4("198.18.0.7"));
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(std::string, bool) override {
    co_return std::optional<asio::ip::address_v6>();
  }
  asio::awaitable<Result<Message>> exchange(Message request) override {
    // Counted before the name is checked, so a failed exchange counts as well.
    ++exchanges;
    if (request.query_name() == "fail.example") co_return SkarnError::dns("timed out");
    Message response = Message::response_to(request);
    response.header.recursion_available = true;
    // The marker is an AAAA record whatever type was asked, so even an MX query gets one answer.
    // front() needs a question in the request.
    response.answers.push_back(wire::Record::aaaa(request.questions.front().name, 300,
                                                  asio::ip::make_address_v6("2001:db8::1")));
    co_return response;
  }
  bool fake_ip_enabled() const override { return fake_ip; }
  bool ipv6() const override { return v6; }
};

Result<Message> handle(SwitchedResolver& resolver, Message request) {
  asio::io_context io;
  return runtime::sync_wait(io, DnsHandler::handle(resolver, std::move(request), true));
}

// `name` must be valid, since the parsed name is dereferenced unchecked. The fixed id and the
// checking-disabled bit give the tests values to look for in the response.
Message query(const char* name, RecordType type) {
  auto m = Message::query(*wire::Name::from_text(name), type);
  m.header.id = 0x1234;
  m.header.checking_disabled = true;
  return m;
}

TEST(DnsHandler, FakeIpAnswersEveryTypeButAaaaWithOneARecord) {
  SwitchedResolver resolver;
  for (RecordType type : {RecordType::A, RecordType::MX, RecordType::TXT}) {
    auto a = handle(resolver, query("Example.org.", type));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->header.id, 0x1234);
    EXPECT_TRUE(a->header.response);
    EXPECT_TRUE(a->header.recursion_desired);
    EXPECT_TRUE(a->header.checking_disabled);
    // Tells the two paths apart: exchange() sets this flag, the handler's own answer leaves it
    // off.
    EXPECT_FALSE(a->header.recursion_available);
    EXPECT_FALSE(a->header.authoritative);
    EXPECT_EQ(a->rcode, 0);
    ASSERT_EQ(a->questions.size(), 1u);
    EXPECT_EQ(a->questions[0].type, type);
    ASSERT_EQ(a->answers.size(), 1u);
    EXPECT_EQ(a->answers[0].type, RecordType::A);
    // The capital letter of the query must survive into the record's name.
    EXPECT_EQ(a->answers[0].name.to_text(), "Example.org.");
    EXPECT_EQ(a->answers[0].ttl, 60u);
    EXPECT_EQ(a->answer_addresses().front(), asio::ip::make_address("198.18.0.7"));
  }
  // A name without an address is an empty success with code 0, not an error.
  auto none = handle(resolver, query("none.example", RecordType::A));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rcode, 0);
  EXPECT_TRUE(none->answers.empty());

  auto aaaa = handle(resolver, query("example.org", RecordType::AAAA));  // IPv6 off: empty, not authoritative
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(aaaa->rcode, 0);
  EXPECT_TRUE(aaaa->answers.empty());
  EXPECT_FALSE(aaaa->header.authoritative);
  EXPECT_EQ(aaaa->questions.size(), 1u);
  // None of the five requests so far may have reached exchange().
  EXPECT_EQ(resolver.exchanges, 0);

  resolver.v6 = true;  // IPv6 on: the resolver answers the whole message
  auto full = handle(resolver, query("example.org", RecordType::AAAA));
  ASSERT_TRUE(full);
  EXPECT_EQ(resolver.exchanges, 1);
  EXPECT_EQ(full->answers.size(), 1u);
}

TEST(DnsHandler, WithoutFakeIpTheResolverAnswersTheWholeMessage) {
  SwitchedResolver resolver;
  resolver.fake_ip = false;
  auto mx = handle(resolver, query("example.org", RecordType::MX));
  ASSERT_TRUE(mx);
  EXPECT_EQ(resolver.exchanges, 1);
  EXPECT_TRUE(mx->header.recursion_available);
  // exchange() says "timed out" where resolve_v4() says "no upstream" for the same name, so the
  // text shows which path failed.
  auto failed = handle(resolver, query("fail.example", RecordType::A));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "query failed: dns error: timed out");
}

TEST(DnsHandler, ErrorsCarryTheServerTexts) {
  SwitchedResolver resolver;
  auto failed = handle(resolver, query("fail.example", RecordType::A));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "query failed: dns error: no upstream");

  auto empty = handle(resolver, Message{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "invalid OP code: malformed query message");
}

TEST(DnsHandler, TheOwnAnswerCarriesTheRequestsEdnsWithoutPadding) {
  SwitchedResolver resolver;
  Message request = query("example.org", RecordType::A);
  // The lines below dereference request.edns, so it must be set once this succeeds.
  ASSERT_TRUE(wire::pad_message(request, 128));
  request.edns->options.push_back(wire::EdnsOption{10, {1, 2, 3, 4, 5, 6, 7, 8}});  // a cookie stays
  request.edns->udp_payload = 1232;
  auto answered = handle(resolver, request);
  ASSERT_TRUE(answered);
  ASSERT_TRUE(answered->edns);
  EXPECT_EQ(answered->edns->udp_payload, 1232);
  EXPECT_EQ(answered->edns->find(wire::kOptionPadding), nullptr);
  // One option with code 10 shows that the padding went and the cookie stayed.
  ASSERT_EQ(answered->edns->options.size(), 1u);
  EXPECT_EQ(answered->edns->options[0].code, 10);
}

}  // namespace
}  // namespace skarn::dns
