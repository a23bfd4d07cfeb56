#include "skarn-lib/app/dns/dns_handler.h"

#include <fmt/format.h>

namespace skarn::dns {

using wire::Message;
using wire::RecordType;
using wire::Rcode;

boost::asio::awaitable<Result<Message>> handle_request(DnsResolver& resolver, Message request, bool enhanced) {
  if (request.header.response || request.questions.size() != 1) {
    co_return SkarnError::dns("malformed query message");
  }
  Message response = Message::response_to(request);
  response.header.recursion_available = true;
  const wire::Question q = request.questions.front();
  if (request.header.opcode != 0 || q.klass != wire::kClassIn ||
      (q.type != RecordType::A && q.type != RecordType::AAAA)) {
    response.rcode = std::uint16_t(Rcode::NotImp);
    co_return response;
  }
  std::string host = q.name.to_text_no_dot();
  if (q.type == RecordType::A) {
    auto found = co_await resolver.resolve_v4(host, enhanced);
    if (!found) co_return std::move(found).error();
    if (*found) response.answers.push_back(wire::Record::a(q.name, kLocalAnswerTtl, **found));
  } else if (resolver.ipv6()) {
    auto found = co_await resolver.resolve_v6(host, enhanced);
    if (!found) co_return std::move(found).error();
    if (*found) response.answers.push_back(wire::Record::aaaa(q.name, kLocalAnswerTtl, **found));
  }
  co_return response;
}

}  // namespace skarn::dns
