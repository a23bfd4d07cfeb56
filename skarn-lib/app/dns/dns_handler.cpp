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

boost::asio::awaitable<Result<Message>> exchange_whole(DnsResolver& resolver, Message request) {
  auto answered = co_await resolver.exchange(std::move(request));
  if (!answered) {
    std::string text = answered.error().display();
    log::debug(kTarget, "dns resolve error: {}", text);
    co_return query_failed(std::move(text));
  }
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
    std::erase_if(response.edns->options,
                  [](const wire::EdnsOption& o) { return o.code == wire::kOptionPadding; });
  }
  return response;
}

boost::asio::awaitable<Result<Message>> DnsHandler::handle(DnsResolver& resolver, Message request, bool enhanced) {
  std::optional<RecordType> type;
  if (!request.questions.empty()) type = request.questions.front().type;

  if (!resolver.fake_ip_enabled()) co_return co_await exchange_whole(resolver, std::move(request));
  if (type == RecordType::AAAA) {
    if (resolver.ipv6()) co_return co_await exchange_whole(resolver, std::move(request));
    co_return response_skeleton(request);
  }
  if (!type) co_return invalid_op_query("malformed query message");

  const wire::Name name = request.questions.front().name;
  std::string host = name.to_text_no_dot();
  Message response = response_skeleton(request);
  auto found = co_await resolver.resolve_v4(std::move(host), enhanced);
  if (!found) {
    std::string text = found.error().display();
    log::debug(kTarget, "dns resolve error: {}", text);
    co_return query_failed(std::move(text));
  }
  if (*found) response.answers.push_back(wire::Record::a(name, kLocalAnswerTtl, **found));
  co_return response;
}

}  // namespace skarn::dns
