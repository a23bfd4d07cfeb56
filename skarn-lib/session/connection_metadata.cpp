#include "skarn-lib/session/connection_metadata.h"

#include <nlohmann/json.hpp>

namespace skarn::session {

nlohmann::json traffic_stats_json(const TrafficStats& s) {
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

nlohmann::json connection_metadata(const Session& s) {
  nlohmann::json m = nlohmann::json::object();
  m["network"] = serial_name(s.network);
  m["type"] = serial_name(s.kind);
  m["sourceIP"] = ip_to_string(s.source.ip);
  m["sourcePort"] = s.source.port;
  std::optional<boost::asio::ip::address> ip = s.resolved_ip ? s.resolved_ip : s.destination.try_to_ip();
  std::string dest_ip;
  if (ip) {
    dest_ip = ip_to_string(*ip);
    if (s.asn) dest_ip = fmt::format("{}({})", dest_ip, *s.asn);
  }
  m["destinationIP"] = dest_ip;
  m["destinationPort"] = s.destination.port();
  m["host"] = s.destination.host();
  m["asn"] = s.asn ? nlohmann::json(*s.asn) : nlohmann::json(nullptr);
  m["country"] = s.country ? nlohmann::json(*s.country) : nlohmann::json(nullptr);
  m["traffic_stats"] = s.traffic_stats ? traffic_stats_json(*s.traffic_stats) : nlohmann::json(nullptr);
  if (s.inbound_user) m["inboundUser"] = *s.inbound_user;
  if (s.source_app && s.source_app->executable_path) m["processPath"] = *s.source_app->executable_path;
  if (auto name = s.process_name()) m["process"] = *name;
  return m;
}

}  // namespace skarn::session
