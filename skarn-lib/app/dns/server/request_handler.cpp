/*
 * Turns one decoded DNS request into the message a listener sends back. handle_request joins the
 * two halves: begin_request screens the request and gives either a finished result or a reduced
 * query, the exchanger resolves that query, and finish_request rebuilds the outcome under the
 * request's own id and question. Nothing is kept between calls, so the same request has to be
 * passed to both halves.
 */
#include "skarn-lib/app/dns/server/request_handler.h"

#include <fmt/format.h>

#include "skarn-lib/app/dns/dns_handler.h"
#include "skarn-lib/common/log.h"

namespace skarn::dns::server {

using wire::Message;

namespace {

constexpr std::string_view kRequestHandlerLog = "skarn::app::dns";

// The request's header turned into a response's.
wire::Header response_header(const wire::Header& request) {
  // Only what a response echoes is copied; the flags that describe an answer keep the header's
  // defaults until a caller sets them.
  wire::Header h;
  h.id = request.id;
  h.response = true;
  h.opcode = request.opcode;
  h.recursion_desired = request.recursion_desired;
  h.checking_disabled = request.checking_disabled;
  return h;
}

std::string records_text(const std::vector<wire::Record>& records) {
  std::string out = "[";
  for (const auto& r : records) {
    // Text longer than the opening bracket means a record was already written, so the first one
    // gets no separator and an empty list gives "[]".
    if (out.size() > 1) out += ", ";
    out += fmt::format("{} {} {}", r.name.to_text(), r.ttl, wire::record_type_name(r.type));
    if (auto address = r.address()) out += " " + address->to_string();
  }
  return out + "]";
}

}  // namespace

std::string opcode_name(std::uint8_t opcode) {
  switch (opcode) {
    case 0: return "QUERY";
    case 1: return "IQUERY";
    case 2: return "STATUS";
    case 4: return "NOTIFY";
    case 5: return "UPDATE";
    default: return fmt::format("Unknown({})", opcode);
  }
}

std::variant<Message, Result<Message>> begin_request(const DnsExchanger& exchanger, const Message& request,
                                                    std::string_view protocol, std::string_view source) {
  using Done = Result<Message>;
  // Null when there is no question. The debug line below runs before such a request is refused, so
  // it has to cope with null.
  const wire::Question* first = request.questions.empty() ? nullptr : &request.questions.front();
  // The debug lines' texts are built only when they are shown: a cached
  // answer costs less than formatting them.
  if (log::enabled(log::Level::Debug, kRequestHandlerLog)) {
    log::debug(kRequestHandlerLog, "got dns request [{}][{}][{}] from {}", protocol,
               first ? wire::record_type_name(first->type) : std::string(),
               first ? first->name.to_text() : std::string(), source);
  }

  // The opcode is checked before the response flag, so a response with opcode 5 is reported as
  // "UPDATE", not as a response.
  if (request.header.opcode != std::uint8_t(wire::Opcode::Query)) {
    return Done(invalid_op_query(opcode_name(request.header.opcode)));
  }
  if (request.header.response) return Done(invalid_op_query("invalid message type: Response"));
  if (!first) return Done(query_failed("no query"));

  if (first->type == wire::RecordType::AAAA && !exchanger.ipv6()) {
    Message empty;
    empty.header = response_header(request.header);
    empty.header.authoritative = true;
    empty.questions.push_back(*first);
    return Done(std::move(empty));
  }

  // Built fresh instead of copying the request, so further questions and records from its other
  // sections do not reach the exchanger.
  Message query;
  query.header.id = request.header.id;
  query.header.opcode = request.header.opcode;
  query.header.recursion_desired = request.header.recursion_desired;
  query.header.checking_disabled = request.header.checking_disabled;
  query.questions.push_back(*first);
  query.edns = request.edns;
  return query;
}

Result<Message> finish_request(const Message& request, Result<Message> exchanged) {
  if (!exchanged) {
    std::string text = exchanged.error().display();
    log::debug(kRequestHandlerLog, "dns resolve error: {}", text);
    return query_failed(std::move(text));
  }
  // front() needs a question: call this only for a request that begin_request let through, since
  // that refuses one without any.
  const wire::Question& first = request.questions.front();
  Message& answer = *exchanged;
  if (log::enabled(log::Level::Debug, kRequestHandlerLog)) {
    log::debug(kRequestHandlerLog, "answering dns query {} with answer {}",
               fmt::format("{} {}", first.name.to_text(), wire::record_type_name(first.type)),
               records_text(answer.answers));
  }

  // The exchanged message becomes the response: its sections stay where
  // they are, its header and question are the request's.
  wire::Header header = response_header(request.header);
  // These flags describe the answer and so come from the exchanged message. checking_disabled
  // replaces the value response_header took from the request.
  header.authoritative = answer.header.authoritative;
  header.truncated = answer.header.truncated;
  header.recursion_available = answer.header.recursion_available;
  header.authentic_data = answer.header.authentic_data;
  header.checking_disabled = answer.header.checking_disabled;
  answer.header = header;
  answer.questions.assign(1, first);
  if (!request.edns) {
    answer.edns.reset();
    // For example, 0x17 becomes 7.
    answer.rcode &= 0x0F;  // the extended bits need an EDNS record
  }
  // `answer` is a reference into `exchanged`, so without the move the whole message would be
  // copied.
  return std::move(answer);
}

boost::asio::awaitable<Result<Message>> handle_request(DnsExchanger& exchanger, const Message& request,
                                                       std::string_view protocol, std::string_view source) {
  auto begun = begin_request(exchanger, request, protocol, source);
  // A refused request or an immediate answer ends here and the exchanger is not called.
  if (auto* done = std::get_if<Result<Message>>(&begun)) co_return std::move(*done);
  auto exchanged = co_await exchanger.exchange(std::move(std::get<Message>(begun)));
  // `request` is read again after the wait, so the caller must keep it alive until this coroutine
  // ends.
  co_return finish_request(request, std::move(exchanged));
}

}  // namespace skarn::dns::server
