#include "skarn-lib/app/dns/server/request_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/app/dns/server/dns_server.h"

#include <algorithm>
#include <thread>

#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/testing/free_port.h"

#include <boost/asio/detached.hpp>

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

// The ids of the next `count` replies on `socket`, each carrying one
// answer; fewer when the socket closes or a reply is not such an answer.
boost::asio::awaitable<std::vector<std::uint16_t>> answer_ids(boost::asio::ip::udp::socket& socket, int count) {
  namespace asio = boost::asio;
  std::vector<std::uint16_t> ids;
  std::vector<std::uint8_t> buffer(1500);
  while (static_cast<int>(ids.size()) < count) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto reply = wire::decode_message(std::span<const std::uint8_t>(buffer.data(), n));
    if (!reply || reply->answers.size() != 1) break;
    ids.push_back(reply->header.id);
  }
  co_return ids;
}

// Runs the listener; should it stop answering, the senders are closed after
// 10 s, so the test fails instead of hanging. Cancel the timer when done.
std::unique_ptr<boost::asio::steady_timer> serve_guarded(
    boost::asio::io_context& io, const ServerRunnerPtr& runner,
    std::vector<std::unique_ptr<boost::asio::ip::udp::socket>>& senders) {
  boost::asio::co_spawn(io, runner->run(), boost::asio::detached);
  auto guard = std::make_unique<boost::asio::steady_timer>(io, std::chrono::seconds(10));
  guard->async_wait([&senders](boost::system::error_code ec) {
    if (!ec) for (auto& s : senders) s->close();
  });
  return guard;
}

// Answers "held.test" only once released; every other name at once.
class HoldingExchanger final : public DnsExchanger {
 public:
  explicit HoldingExchanger(boost::asio::any_io_executor executor) : release(executor) {
    release.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::steady_timer release;
  int waited = 0;
  bool ipv6() const override { return false; }
  std::optional<Result<Message>> exchange_now(const Message& query) override {
    if (query.query_name() == "held.test") return std::nullopt;
    return answer(query);
  }

  boost::asio::awaitable<Result<Message>> exchange(Message query) override {
    if (query.query_name() != "held.test") co_return answer(query);
    ++waited;
    auto [ec] = co_await release.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return answer(query);
  }
  static Result<Message> answer(const Message& query) {
    Message reply = Message::response_to(query);
    reply.answers.push_back(
        wire::Record::a(query.questions.front().name, 60, boost::asio::ip::make_address_v4("198.18.0.7")));
    return reply;
  }
};

// A UDP listener on a free port of 127.0.0.1 answering through a
// HoldingExchanger; it closes once `token` is cancelled.
class DnsUdpListener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(port, 0);
    config::DnsListenSet set;
    set.udp = config::SocketAddr{boost::asio::ip::address_v4::loopback(), port};
    runner = listen(io.get_executor(), set, exchanger, ".", token);
    ASSERT_TRUE(runner);
  }

  boost::asio::io_context io;
  std::shared_ptr<HoldingExchanger> exchanger = std::make_shared<HoldingExchanger>(io.get_executor());
  std::uint16_t port = skarn::testing::free_port();
  runtime::CancellationToken token;
  ServerRunnerPtr runner;
};

// A burst of queued datagrams, longer than the listener answers in a row,
// is answered whole while one request still waits for its upstream; that
// one is answered once released, and each answer carries its own id.
TEST_F(DnsUdpListener, AnswersAtHandWhileAnotherRequestWaits) {
  namespace asio = boost::asio;
  using asio::ip::udp;
  asio::co_spawn(io, runner->run(), asio::detached);

  constexpr int kBurst = 150;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // A listener that stops answering fails the test instead of hanging it.
  asio::steady_timer guard(io, std::chrono::seconds(10));
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) socket.close();
  });
  auto client = [&]() -> asio::awaitable<std::vector<std::uint16_t>> {
    const udp::endpoint server(asio::ip::address_v4::loopback(), port);
    auto send = [&](const char* name, std::uint16_t id) {
      Message m = query(name, RecordType::A);
      m.header.id = id;
      auto bytes = wire::encode_message(m).value();
      socket.send_to(asio::buffer(bytes), server);
    };
    send("held.test", 1);
    for (int i = 0; i < kBurst; ++i) send("now.test", static_cast<std::uint16_t>(100 + i));
    auto ids = co_await answer_ids(socket, kBurst);
    exchanger->release.cancel();
    auto last = co_await answer_ids(socket, 1);
    ids.insert(ids.end(), last.begin(), last.end());
    co_return ids;
  };
  auto ids = runtime::sync_wait(io, client());
  guard.cancel();
  token.cancel();
  io.run_for(std::chrono::seconds(5));  // returns as soon as the listener has closed
  ASSERT_EQ(ids.size(), std::size_t(kBurst + 1));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(ids[i], 100 + i);
  EXPECT_EQ(ids.back(), 1);  // the waiting one comes last
  EXPECT_EQ(exchanger->waited, 1);
}

// Datagrams from several senders taken in one batch, with an undecodable
// one among them: every sender gets exactly the answers to its own
// requests, in order.
TEST_F(DnsUdpListener, EachSenderOfABatchGetsItsOwnAnswers) {
  namespace asio = boost::asio;
  using asio::ip::udp;

  constexpr int kSenders = 3, kEach = 20;
  const udp::endpoint server(asio::ip::address_v4::loopback(), port);
  std::vector<std::unique_ptr<udp::socket>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)));
  }
  // All queued before the listener first reads, interleaved by sender.
  for (int i = 0; i < kEach; ++i) {
    for (int s = 0; s < kSenders; ++s) {
      Message m = query("now.test", RecordType::A);
      m.header.id = static_cast<std::uint16_t>(s * 1000 + i);
      senders[s]->send_to(asio::buffer(wire::encode_message(m).value()), server);
    }
    if (i == kEach / 2) senders[0]->send_to(asio::buffer(std::string("\x01\x02\x03")), server);
  }
  auto guard = serve_guarded(io, runner, senders);
  for (int s = 0; s < kSenders; ++s) {
    auto ids = runtime::sync_wait(io, answer_ids(*senders[s], kEach));
    ASSERT_EQ(ids.size(), std::size_t(kEach)) << "sender " << s;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(ids[i], s * 1000 + i) << "sender " << s;
  }
  guard->cancel();
  token.cancel();
  io.run_for(std::chrono::seconds(5));  // returns as soon as the listener has closed
}

// With the host's connection loops installed, helpers there may join in
// reading a deep queue from several senders: every sender gets exactly its
// own answers, and a request that waits for its upstream is answered once
// released. A second listener on the port fails while the first is up; once
// closed, every reader has let the port go.
TEST(DnsUdpListenerOnConnectionLoops, ReadersShareADeepQueueAndLetThePortGo) {
  namespace asio = boost::asio;
  using asio::ip::udp;
  asio::io_context io;
  auto loops = std::make_shared<runtime::ConnectionLoops>(3);
  std::optional<runtime::InstalledConnectionLoops> installed(std::in_place, loops, io.get_executor());
  auto exchanger = std::make_shared<HoldingExchanger>(io.get_executor());
  const std::uint16_t port = skarn::testing::free_port();
  ASSERT_NE(port, 0);
  config::DnsListenSet set;
  set.udp = config::SocketAddr{asio::ip::address_v4::loopback(), port};
  runtime::CancellationToken token;
  auto runner = listen(io.get_executor(), set, exchanger, ".", token);
  ASSERT_TRUE(runner);
  EXPECT_FALSE(listen(io.get_executor(), set, exchanger, ".", runtime::CancellationToken()));

  constexpr int kSenders = 4, kEach = 30;
  const udp::endpoint server(asio::ip::address_v4::loopback(), port);
  std::vector<std::unique_ptr<udp::socket>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)));
  }
  auto send = [&](udp::socket& socket, const char* name, std::uint16_t id) {
    Message m = query(name, RecordType::A);
    m.header.id = id;
    socket.send_to(asio::buffer(wire::encode_message(m).value()), server);
  };
  // All queued before the listener first reads: its first batches are full.
  send(*senders[0], "held.test", 1);
  for (int i = 0; i < kEach; ++i) {
    for (int s = 0; s < kSenders; ++s) send(*senders[s], "now.test", static_cast<std::uint16_t>(s * 1000 + 100 + i));
  }
  auto guard = serve_guarded(io, runner, senders);
  for (int s = 0; s < kSenders; ++s) {
    auto ids = runtime::sync_wait(io, answer_ids(*senders[s], kEach));
    // Readers on several threads may answer one sender out of order.
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), std::size_t(kEach)) << "sender " << s;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(ids[i], s * 1000 + 100 + i) << "sender " << s;
  }
  exchanger->release.cancel();
  auto held = runtime::sync_wait(io, answer_ids(*senders[0], 1));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.front(), 1);
  EXPECT_EQ(exchanger->waited, 1);
  guard->cancel();
  token.cancel();
  // The closes run on the readers' loops: wait until the port can be bound.
  // The engine loop may have run out of work (run_for then returns at
  // once), so the wait is bounded by the clock, not by a count of turns.
  bool free_again = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!free_again && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(udp::v4(), ec);
    probe.bind(server, ec);
    free_again = !ec;
    if (!free_again) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(free_again);
  installed.reset();
}

template <typename Stream>
boost::asio::awaitable<bool> write_frames(Stream& stream, std::vector<std::uint8_t> bytes) {
  auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(bytes),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// The id of the next length-prefixed answer; none when the stream ends or
// the answer is not one record.
template <typename Stream>
boost::asio::awaitable<std::optional<std::uint16_t>> read_answer_id(Stream& stream) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, 2> length{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(length), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  std::vector<std::uint8_t> body(std::size_t(length[0]) << 8 | length[1]);
  auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return std::nullopt;
  auto reply = wire::decode_message(body);
  if (!reply || reply->answers.size() != 1) co_return std::nullopt;
  co_return reply->header.id;
}

// Two queries sent together on one TCP or DoT connection, the first for a
// name whose upstream is slow: the second is answered first, the first once
// its upstream answers, each under its own id; then a third on the same
// connection.
class DnsStreamListener : public ::testing::TestWithParam<bool> {};

TEST_P(DnsStreamListener, ALaterQueryIsNotHeldBehindASlowOne) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  using asio::ip::tcp;
  const bool dot = GetParam();
  asio::io_context io;
  auto exchanger = std::make_shared<HoldingExchanger>(io.get_executor());
  const std::uint16_t port = skarn::testing::free_port();
  config::DnsListenSet set;
  const config::SocketAddr addr{asio::ip::address_v4::loopback(), port};
  if (dot) {
    set.dot = config::DnsTlsListen{};
    set.dot->addr = addr;
  } else {
    set.tcp = addr;
  }
  runtime::CancellationToken token;
  auto runner = listen(io.get_executor(), set, exchanger, ".", token);
  ASSERT_TRUE(runner);
  asio::co_spawn(io, runner->run(), asio::detached);

  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> stream(io, tls);
  auto& socket = stream.next_layer();
  asio::steady_timer guard(io, std::chrono::seconds(10));
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) socket.close();
  });
  auto frame = [](const char* name, std::uint16_t id) {
    Message m = query(name, RecordType::A);
    m.header.id = id;
    auto bytes = wire::encode_message(m).value();
    std::vector<std::uint8_t> out{std::uint8_t(bytes.size() >> 8), std::uint8_t(bytes.size())};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  };
  auto client = [&]() -> asio::awaitable<std::vector<std::uint16_t>> {
    std::vector<std::uint16_t> ids;
    auto [connected] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                     asio::as_tuple(asio::use_awaitable));
    if (connected) co_return ids;
    if (dot) {
      auto [shaken] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (shaken) co_return ids;
    }
    auto write = [&](std::vector<std::uint8_t> bytes) -> asio::awaitable<bool> {
      if (dot) co_return co_await write_frames(stream, std::move(bytes));
      co_return co_await write_frames(socket, std::move(bytes));
    };
    auto read_id = [&]() -> asio::awaitable<std::optional<std::uint16_t>> {
      if (dot) co_return co_await read_answer_id(stream);
      co_return co_await read_answer_id(socket);
    };
    // Both queries in one write, the slow one first.
    auto both = frame("held.test", 1);
    auto second = frame("now.test", 2);
    both.insert(both.end(), second.begin(), second.end());
    const bool sent_both = co_await write(std::move(both));
    if (!sent_both) co_return ids;
    auto first = co_await read_id();
    if (!first) co_return ids;
    ids.push_back(*first);
    exchanger->release.cancel();
    auto next = co_await read_id();
    if (!next) co_return ids;
    ids.push_back(*next);
    auto third_query = frame("again.test", 3);
    const bool sent_third = co_await write(std::move(third_query));
    if (!sent_third) co_return ids;
    auto third = co_await read_id();
    if (third) ids.push_back(*third);
    co_return ids;
  };
  auto ids = runtime::sync_wait(io, client());
  guard.cancel();
  token.cancel();
  io.run_for(std::chrono::seconds(5));  // returns as soon as the listener has closed
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{2, 1, 3}));
  EXPECT_EQ(exchanger->waited, 1);
}

INSTANTIATE_TEST_SUITE_P(TcpAndDot, DnsStreamListener, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DoT" : "TCP"; });

}  // namespace
}  // namespace skarn::dns::server
