/*
 * Answers a DNS question over HTTP and renders the resolver's reply as JSON. The route handler
 * reads the two query parameters, checks that a suitable resolver exists, turns the type text into
 * a code and the name into wire form, then awaits the exchange. The resulting message goes to
 * dns_response_view, which sends each non-empty record section through record_views and, for each
 * record, record_data_text. Nothing is kept between requests apart from the resolver captured when
 * the route is added.
 */
#include "skarn-lib/app/api/dns_handlers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "skarn-lib/app/api/api_context.h"
#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/app/api/route_table.h"

namespace skarn::app::api {

namespace wire = dns::wire;

namespace {

// Mnemonic and IANA code of every type a query may name.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 36> kQueryTypes{{
    {"A", 1},         {"AAAA", 28},       {"ANAME", 65305}, {"ANY", 255},   {"*", 255},       {"AXFR", 252},
    {"CAA", 257},     {"CDNSKEY", 60},    {"CDS", 59},      {"CERT", 37},   {"CNAME", 5},     {"CSYNC", 62},
    {"DNSKEY", 48},   {"DS", 43},         {"HINFO", 13},    {"HTTPS", 65},  {"KEY", 25},      {"MX", 15},
    {"NAPTR", 35},    {"NS", 2},          {"NSEC", 47},     {"NSEC3", 50},  {"NSEC3PARAM", 51}, {"NULL", 10},
    {"OPENPGPKEY", 61}, {"PTR", 12},      {"RRSIG", 46},    {"SIG", 24},    {"SMIMEA", 53},   {"SOA", 6},
    {"SRV", 33},      {"SSHFP", 44},      {"SVCB", 64},     {"TLSA", 52},   {"TSIG", 250},    {"TXT", 16},
}};

// A character-string in zone-file form: quoted, with '"' and '\' escaped
// and bytes outside printable ASCII as "\DDD".
std::string quoted_character_string(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, because where char is signed a byte such as 0xE9 would be negative; here it is 233
    // and comes out as "\233". Byte 7 is padded to "\007", so a digit that follows cannot be read
    // as part of the escape.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c > 0x7e) {
      out += fmt::format("\\{:03}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The branch is picked at compile time from the variant's alternative, not from the record's type
// code. The last branch takes every alternative not named before it and needs a `bytes` member: a
// new alternative without one fails to compile, and one that has it is printed as hex until it
// gets a branch of its own.
std::string record_data_text(const wire::RData& data) {
  return std::visit(
      [](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, wire::rdata::A> || std::is_same_v<T, wire::rdata::Aaaa>) {
          return d.address.to_string();
        } else if constexpr (std::is_same_v<T, wire::rdata::Target>) {
          return d.name.to_text();
        } else if constexpr (std::is_same_v<T, wire::rdata::Mx>) {
          return fmt::format("{} {}", d.preference, d.exchange.to_text());
        } else if constexpr (std::is_same_v<T, wire::rdata::Txt>) {
          std::string out;
          for (const auto& s : d.strings) {
            // Testing `out` is enough to place the separators, since even an empty string adds its
            // two quotes: the strings "" and "a" become `"" "a"`.
            if (!out.empty()) out += ' ';
            out += quoted_character_string(s);
          }
          return out;
        } else if constexpr (std::is_same_v<T, wire::rdata::Soa>) {
          return fmt::format("{} {} {} {} {} {} {}", d.mname.to_text(), d.rname.to_text(), d.serial, d.refresh,
                             d.retry, d.expire, d.minimum);
        } else {
          // A type the engine does not look into: the generic form of
          // unknown record data ("\# length hex").
          std::string out = fmt::format("\\# {}", d.bytes.size());
          // The two bytes 0a ff give "\# 2 0aff"; with no bytes the text is "\# 0", without a
          // trailing blank.
          if (!d.bytes.empty()) out += ' ';
          for (auto b : d.bytes) out += fmt::format("{:02x}", b);
          return out;
        }
      },
      data);
}

// Keeps the order of the message. The type is written as its number, so an MX record shows 15.
nlohmann::json record_views(const std::vector<wire::Record>& records) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : records) {
    out.push_back(nlohmann::json{{"data", record_data_text(r.data)},
                                 {"name", r.name.to_text()},
                                 {"ttl", r.ttl},
                                 {"type", static_cast<std::uint16_t>(r.type)}});
  }
  return out;
}

Response query_field_missing(std::string_view field) {
  return Response::text(400, fmt::format("Failed to deserialize query string: missing field `{}`", field));
}

}  // namespace

wire::RecordType query_record_type(std::string_view text) {
  // The comparison is exact, and a text that is not in the table is no error: "MX" gives 15, while
  // "mx", "28" and an empty text all give A.
  for (const auto& [name, code] : kQueryTypes) {
    if (name == text) return static_cast<wire::RecordType>(code);
  }
  return wire::RecordType::A;
}

nlohmann::json dns_response_view(const wire::Message& message) {
  // nlohmann::json objects keep their keys in byte order.
  nlohmann::json view = nlohmann::json::object();
  // Keeps the low four bits, the width of the code in the DNS header: 3 stays 3, and 16 reads as
  // 0.
  view["Status"] = message.rcode & 0x0f;
  // Unlike the record sections, the questions are written even when there are none, as [].
  nlohmann::json questions = nlohmann::json::array();
  for (const auto& q : message.questions) {
    questions.push_back(nlohmann::json{
        {"name", q.name.to_text()}, {"qclass", q.klass}, {"qtype", static_cast<std::uint16_t>(q.type)}});
  }
  view["Question"] = std::move(questions);
  view["TC"] = message.header.truncated;
  view["RD"] = message.header.recursion_desired;
  view["RA"] = message.header.recursion_available;
  view["AD"] = message.header.authentic_data;
  view["CD"] = message.header.checking_disabled;
  if (!message.answers.empty()) view["Answer"] = record_views(message.answers);
  if (!message.authorities.empty()) view["Authority"] = record_views(message.authorities);
  if (!message.additionals.empty()) view["Additional"] = record_views(message.additionals);
  return view;
}

void add_dns_routes(RouteTable& routes, const ApiContext& context) {
  // The resolver is copied into the closure here, so assigning another to the context later does
  // not reach this route. The coroutine reads its captures from the closure and the request by
  // reference; both must outlive the running call.
  routes.add("GET", "/dns/query", [resolver = context.resolver](Request& request) -> boost::asio::awaitable<Response> {
    QueryReader query(request);
    std::optional<std::string> name;
    std::optional<std::string> type;
    // Both parameters are read before either is checked for absence, so a refusal about `type`
    // comes ahead of a missing `name`.
    if (auto refusal = query.text("name", name)) co_return std::move(*refusal);
    if (auto refusal = query.text("type", type)) co_return std::move(*refusal);
    if (!name) co_return query_field_missing("name");
    if (!type) co_return query_field_missing("type");

    // Tested after the parameters, so an incomplete query gets the message about its missing field
    // even when no enhanced resolver is set.
    if (!resolver || resolver->kind() != dns::ResolverKind::Enhanced) {
      co_return Response::text(400, "Skarn resolver is not enabled.");
    }
    const wire::RecordType record_type = query_record_type(*type);
    auto parsed = wire::Name::from_text(*name);
    if (!parsed) co_return Response::text(400, "Invalid name");

    auto question = wire::Message::query(std::move(parsed).value(), record_type);
    auto exchange = resolver->exchange(std::move(question));
    auto answered = co_await std::move(exchange);
    if (!answered) co_return Response::text(500, answered.error().display());
    // Compact output. By default dump throws on text that is not valid UTF-8; `replace` writes the
    // replacement character instead, so odd bytes in a record cannot fail the request.
    co_return Response::json(
        dns_response_view(*answered).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
}

}  // namespace skarn::app::api
