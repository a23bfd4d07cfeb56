#include "skarn-lib/app/dns/dns_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::dns {
namespace {

using wire::Message;
using wire::RecordType;

class FixedResolver final : public DnsResolver {
 public:
  asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string, bool) override {
    co_return std::optional<asio::ip::address>(asio::ip::make_address("192.0.2.7"));
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(std::string host, bool) override {
    if (host == "fail.example") co_return SkarnError::dns("no upstream");
    co_return std::optional<asio::ip::address_v4>(asio::ip::make_address_v4("192.0.2.7"));
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(std::string, bool) override {
    co_return std::optional<asio::ip::address_v6>();
  }
};

Result<Message> answer(Message request) {
  asio::io_context io;
  FixedResolver resolver;
  return runtime::sync_wait(io, handle_request(resolver, std::move(request), true));
}

Message query(const char* name, RecordType type) {
  auto m = Message::query(*wire::Name::from_text(name), type);
  m.header.id = 0x1234;
  return m;
}

TEST(DnsHandler, AnswersAddressQuestionsThroughTheResolver) {
  auto a = answer(query("example.org", RecordType::A));
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->header.id, 0x1234);
  EXPECT_TRUE(a->header.response);
  EXPECT_TRUE(a->header.recursion_desired);
  EXPECT_EQ(a->rcode, 0);
  ASSERT_EQ(a->answers.size(), 1u);
  EXPECT_EQ(a->answer_addresses().front(), asio::ip::make_address("192.0.2.7"));
  EXPECT_EQ(a->answers[0].ttl, kLocalAnswerTtl);

  auto aaaa = answer(query("example.org", RecordType::AAAA));  // no IPv6 wanted: an empty answer
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(aaaa->rcode, 0);
  EXPECT_TRUE(aaaa->answers.empty());

  auto mx = answer(query("example.org", RecordType::MX));
  ASSERT_TRUE(mx);
  EXPECT_EQ(mx->rcode, std::uint16_t(wire::Rcode::NotImp));

  auto failed = answer(query("fail.example", RecordType::A));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "dns error: no upstream");

  Message response = query("example.org", RecordType::A);
  response.header.response = true;
  Message empty;
  for (auto& bad : {response, empty}) {
    auto refused = answer(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "dns error: malformed query message");
  }
}

}  // namespace
}  // namespace skarn::dns
