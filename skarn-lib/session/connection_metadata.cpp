/*
 * Renders a session's metadata as one JSON object. A single writer appends the keys in a fixed
 * order to a text buffer; the string overload wraps that buffer, and the last function parses the
 * finished text back into a JSON value, so all forms agree. Each piece after the first carries its
 * own leading comma, which is why optional keys can be left out without breaking the syntax.
 */
#include "skarn-lib/session/connection_metadata.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace skarn::session {

namespace {

void text_or_null(utils::JsonText& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.raw("null");
  }
}

// An address as a JSON string.
void ip_text(utils::JsonText& out, const boost::asio::ip::address& ip) {
  if (!ip.is_v4()) {
    out.string(ip_to_string(ip));
    return;
  }
  char* at = out.room(17);
  at[0] = '"';
  const std::size_t n = write_ipv4_text(at + 1, ip.to_v4());
  at[n + 1] = '"';
  out.advance(n + 2);
}

}  // namespace

nlohmann::json traffic_stats_json(const TrafficStats& s) {
  // A negative duration becomes 0, as the unsigned casts below would turn it into a huge number.
  // 1500000000 ns gives secs 1 and nanos 500000000.
  auto ns = s.connection_duration.count() < 0 ? 0 : s.connection_duration.count();
  return nlohmann::json{
      {"bytes_uploaded", s.bytes_uploaded},
      {"bytes_downloaded", s.bytes_downloaded},
      {"connection_duration",
       {{"secs", static_cast<std::uint64_t>(ns / 1000000000)},
        {"nanos", static_cast<std::uint32_t>(ns % 1000000000)}}},
      {"average_throughput", s.average_throughput},
      {"peak_throughput", s.peak_throughput},
      {"request_frequency", s.request_frequency},
      {"is_bidirectional", s.is_bidirectional},
  };
}

// The keys in byte order, as the controller has always listed them.
void append_connection_metadata(utils::JsonText& out, const Session& s) {
  out.raw("{\"asn\":");
  text_or_null(out, s.asn);
  out.raw(",\"country\":");
  text_or_null(out, s.country);
  out.raw(",\"destinationIP\":");
  // The resolved address wins over the destination's own. The pointer refers into the session or
  // to the local below, so that local has to outlive the branches that use it.
  const auto* ip = s.resolved_ip ? &*s.resolved_ip : s.destination.ip() ? &s.destination.ip()->ip : nullptr;
  std::optional<boost::asio::ip::address> literal;  // a domain written as an address
  if (!ip && (literal = s.destination.try_to_ip())) ip = &*literal;
  if (!ip) {
    out.raw("\"\"");
  } else if (s.asn) {
    out.string(fmt::format("{}({})", ip_to_string(*ip), *s.asn));
  } else {
    ip_text(out, *ip);
  }
  out.raw(",\"destinationPort\":");
  out.number(s.destination.port());
  out.raw(",\"host\":");
  if (const auto* domain = s.destination.domain()) {
    out.string(domain->name);
  } else {
    // A destination without a domain must hold an address, which is dereferenced unchecked.
    ip_text(out, s.destination.ip()->ip);
  }
  // Unlike asn and country, which become null, an absent user, process or path drops its key
  // entirely.
  if (s.inbound_user) {
    out.raw(",\"inboundUser\":");
    out.string(*s.inbound_user);
  }
  out.raw(",\"network\":\"");
  // Written without escaping, so the names must hold nothing that JSON would escape.
  out.raw(serial_name(s.network));
  out.raw('"');
  if (auto name = s.process_name_text(); !name.empty()) {
    out.raw(",\"process\":");
    out.string(name);
  }
  if (s.source_app && s.source_app->executable_path) {
    out.raw(",\"processPath\":");
    out.string(*s.source_app->executable_path);
  }
  out.raw(",\"sourceIP\":");
  ip_text(out, s.source.ip);
  out.raw(",\"sourcePort\":");
  out.number(s.source.port);
  out.raw(",\"traffic_stats\":");
  if (s.traffic_stats) {
    out.raw(traffic_stats_json(*s.traffic_stats).dump());
  } else {
    out.raw("null");
  }
  out.raw(",\"type\":\"");
  out.raw(serial_name(s.kind));
  out.raw("\"}");
}

void append_connection_metadata(std::string& out, const Session& s) {
  utils::JsonText text(out);
  append_connection_metadata(text, s);
}

nlohmann::json connection_metadata(const Session& s) {
  std::string text;
  append_connection_metadata(text, s);
  return nlohmann::json::parse(text);
}

}  // namespace skarn::session
