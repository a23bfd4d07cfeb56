#include "skarn-lib/app/dns/server/request_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::dns::server {
namespace {

using wire::Message;
using wire::RecordType;

// Answers with a fixed response and remembers the message it was handed.
class RecordingExchanger final : public DnsExchanger {
 public:
  bool v6 = false;
  std::optional<Message> seen;
  Message reply;
  bool ipv6() const override { return v6; }
  boost::asio::awaitable<Result<Message>> exchange(Message query) override {
    seen = query;
    if (query.query_name() == "fail.example") co_return SkarnError::dns_server("query failed: dns error: timed out");
    co_return reply;
  }
};

Result<Message> handle(RecordingExchanger& exchanger, const Message& request) {
  boost::asio::io_context io;
  return runtime::sync_wait(io, handle_request(exchanger, request, "UDP", "127.0.0.1:5300"));
}

Message query(const char* name, RecordType type) {
  auto m = Message::query(*wire::Name::from_text(name), type);
  m.header.id = 77;
  return m;
}

TEST(DnsRequestHandler, RefusedRequestsGetNoAnswerAndTheirTexts) {
  RecordingExchanger exchanger;
  Message update = query("example.org", RecordType::A);
  update.header.opcode = std::uint8_t(wire::Opcode::Update);
  Message response = query("example.org", RecordType::A);
  response.header.response = true;
  Message no_question = query("example.org", RecordType::A);
  no_question.questions.clear();
  const std::vector<std::pair<Message, std::string>> cases = {
      {update, "invalid OP code: UPDATE"},
      {response, "invalid OP code: invalid message type: Response"},
      {no_question, "query failed: no query"},
      {query("fail.example", RecordType::A), "query failed: query failed: dns error: timed out"},
  };
  for (const auto& [request, text] : cases) {
    auto answered = handle(exchanger, request);
    ASSERT_FALSE(answered) << text;
    EXPECT_EQ(answered.error().display(), text);
  }
}

TEST(DnsRequestHandler, TheResponseTakesTheExchangedRecordsAndFlags) {
  RecordingExchanger exchanger;
  Message request = query("example.org", RecordType::MX);
  request.questions.push_back(wire::Question{*wire::Name::from_text("second.example"), RecordType::A});
  exchanger.reply = Message::response_to(request, std::uint16_t(wire::Rcode::NXDomain));
  exchanger.reply.header.recursion_available = true;
  exchanger.reply.header.id = 9;  // the request's id wins
  exchanger.reply.answers.push_back(
      wire::Record::a(*wire::Name::from_text("example.org"), 60, boost::asio::ip::make_address_v4("198.18.0.9")));
  exchanger.reply.edns = wire::Edns{};

  auto answered = handle(exchanger, request);
  ASSERT_TRUE(answered) << answered.error().display();
  ASSERT_TRUE(exchanger.seen);
  EXPECT_EQ(exchanger.seen->questions.size(), 1u);  // only the first question travels
  EXPECT_EQ(answered->header.id, 77);
  EXPECT_TRUE(answered->header.response);
  EXPECT_TRUE(answered->header.recursion_available);
  EXPECT_EQ(answered->rcode, std::uint16_t(wire::Rcode::NXDomain));
  EXPECT_EQ(answered->questions.size(), 1u);
  EXPECT_EQ(answered->answers.size(), 1u);
  EXPECT_FALSE(answered->edns);  // the request had none

  request.edns = wire::Edns{};
  auto with_edns = handle(exchanger, request);
  ASSERT_TRUE(with_edns);
  EXPECT_TRUE(with_edns->edns);
}

TEST(DnsRequestHandler, AaaaWithoutIpv6IsAnsweredEmptyAndAuthoritative) {
  RecordingExchanger exchanger;
  auto answered = handle(exchanger, query("example.org", RecordType::AAAA));
  ASSERT_TRUE(answered);
  EXPECT_FALSE(exchanger.seen);
  EXPECT_TRUE(answered->header.authoritative);
  EXPECT_TRUE(answered->header.recursion_desired);
  EXPECT_EQ(answered->rcode, 0);
  EXPECT_TRUE(answered->answers.empty());
  EXPECT_EQ(answered->questions.size(), 1u);

  exchanger.v6 = true;
  exchanger.reply = Message::response_to(query("example.org", RecordType::AAAA));
  auto exchanged = handle(exchanger, query("example.org", RecordType::AAAA));
  ASSERT_TRUE(exchanged);
  EXPECT_TRUE(exchanger.seen);
}

}  // namespace
}  // namespace skarn::dns::server
