/*
 * Turns one DNS request into one response, either passing the whole message to the resolver or
 * building a local answer around a single IPv4 address. The choice rests on the resolver's fake-IP
 * switch, then the first question's type and the IPv6 switch. The awaiting and the immediate path
 * make the same choices, so a change to one belongs in the other. Resolver errors from both go
 * through one helper that logs and wraps them.
 */
#include "skarn-lib/app/dns/dns_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "skarn-lib/common/log.h"

namespace skarn::dns {

using wire::Message;
using wire::RecordType;

namespace {

constexpr std::string_view kTarget = "skarn::app::dns";

Result<Message> failed_resolve(const SkarnError& error) {
  std::string text = error.display();
  // Logged before the return, which moves the text away.
  log::debug(kTarget, "dns resolve error: {}", text);
  return query_failed(std::move(text));
}

// The fake-IP answer: at most one A record for the queried name.
Result<Message> fake_ip_answer(const Message& request, const Result<std::optional<boost::asio::ip::address_v4>>& found) {
  if (!found) return failed_resolve(found.error());
  Message response = DnsHandler::response_skeleton(request);
  // A lookup that succeeds without an address leaves the answer section empty, still NOERROR. The
  // caller must have checked that a question exists.
  if (*found) response.answers.push_back(wire::Record::a(request.questions.front().name, kLocalAnswerTtl, **found));
  return response;
}

boost::asio::awaitable<Result<Message>> exchange_whole(DnsResolver& resolver, Message request) {
  auto answered = co_await resolver.exchange(std::move(request));
  if (!answered) co_return failed_resolve(answered.error());
  co_return std::move(answered).value();
}

}  // namespace

SkarnError invalid_op_query(std::string text) {
  return SkarnError::dns_server(fmt::format("invalid OP code: {}", text));
}

SkarnError query_failed(std::string text) { return SkarnError::dns_server(fmt::format("query failed: {}", text)); }

Message DnsHandler::response_skeleton(const Message& request) {
  Message response;
  response.header.id = request.header.id;
  response.header.response = true;
  response.header.opcode = request.header.opcode;
  response.header.recursion_desired = request.header.recursion_desired;
  response.header.checking_disabled = request.header.checking_disabled;
  response.questions = request.questions;
  if (request.edns) {
    response.edns = request.edns;
    // Padding is sized for the message that carries it, so the request's is not echoed; its other
    // options are.
    std::erase_if(response.edns->options,
                  [](const wire::EdnsOption& o) { return o.code == wire::kOptionPadding; });
  }
  return response;
}

boost::asio::awaitable<Result<Message>> DnsHandler::handle(DnsResolver& resolver, Message request, bool enhanced) {
  std::optional<RecordType> type;
  if (!request.questions.empty()) type = request.questions.front().type;

  if (!resolver.fake_ip_enabled()) co_return co_await exchange_whole(resolver, std::move(request));
  // An empty `type` compares unequal to AAAA, so a message without a question falls through to the
  // error below.
  if (type == RecordType::AAAA) {
    if (resolver.ipv6()) co_return co_await exchange_whole(resolver, std::move(request));
    co_return response_skeleton(request);
  }
  if (!type) co_return invalid_op_query("malformed query message");

  std::string host = request.questions.front().name.to_text_no_dot();
  auto found = co_await resolver.resolve_v4(std::move(host), enhanced);
  co_return fake_ip_answer(request, found);
}

std::optional<Result<Message>> DnsHandler::handle_now(DnsResolver& resolver, ImmediateAnswers& now,
                                                      const Message& request, bool enhanced) {
  auto whole = [&]() -> std::optional<Result<Message>> {
    auto answered = now.exchange_now(request);
    // Only a present but failed result is wrapped; an empty one passes through, still meaning "not
    // known without waiting".
    if (answered && !*answered) return failed_resolve(answered->error());
    return answered;
  };
  if (!resolver.fake_ip_enabled()) return whole();
  if (request.questions.empty()) return Result<Message>(invalid_op_query("malformed query message"));
  if (request.questions.front().type == RecordType::AAAA) {
    if (resolver.ipv6()) return whole();
    return Result<Message>(response_skeleton(request));
  }
  auto found = now.resolve_v4_now(request.questions.front().name.to_text_no_dot(), enhanced);
  // Empty here means undecided, unlike an empty address inside `*found`, which is a final answer
  // without records.
  if (!found) return std::nullopt;
  return fake_ip_answer(request, *found);
}

}  // namespace skarn::dns
