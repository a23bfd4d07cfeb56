/*
 * Writes the diagnostic report as JSON and reads it back, with helpers for its events, resolver
 * status and file name. encode turns enum values into texts through tables and decode looks the
 * texts up again, so the tables, the key names and the pair provider_json and provider_from must
 * stay in step. decode is strict: an unknown text, a missing required key or a state or mode out
 * of range refuses the whole report with a malformed error.
 */
#include "kit/codecs/diagnostic_report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kit {
namespace {

// An event's place here is its enum value: raw_value indexes the table and the reverse search
// casts the place back. connectRequested, for one, stands at 3. A new code needs its text at the
// matching place, and changing a text makes decode refuse reports written with the old one.
constexpr std::array<std::string_view, 16> kRawValues = {
    "privacyRequired",   "preparing",         "disconnected",          "connectRequested",
    "providerReady",     "disconnectRequested", "providerFailed",      "networkExtensionConflict",
    "profileImported",   "profileOperationFailed", "subscriptionRefreshed", "diagnosticExportRequested",
    "systemSleep",       "systemWake",        "networkPathChanged",    "networkRecovering"};

using nlohmann::json;

json provider_json(const ProviderDiagnosticSnapshot& d) {
  return json{{"startedAt", d.startedAtUnixMilliseconds},
              {"messagesServed", d.messagesServed},
              {"failuresByCode", d.failuresByCode},
              {"responseEncodingFailures", d.responseEncodingFailures},
              {"reloadFailures", d.reloadFailures},
              {"coreStartFailures", d.coreStartFailures},
              {"networkSettingsFailures", d.networkSettingsFailures},
              {"networkRecoveries", d.networkRecoveries},
              {"engineMode", d.engineMode}};
}

// Runs inside decode's try block: at and get throw on a missing key or a wrong type, and so does
// an array with fewer than five failure counts; decode turns this into its damaged error.
ProviderDiagnosticSnapshot provider_from(const json& j) {
  ProviderDiagnosticSnapshot d;
  d.startedAtUnixMilliseconds = j.at("startedAt").get<std::uint64_t>();
  d.messagesServed = j.at("messagesServed").get<std::uint64_t>();
  d.failuresByCode = j.at("failuresByCode").get<std::array<std::uint64_t, 5>>();
  d.responseEncodingFailures = j.at("responseEncodingFailures").get<std::uint64_t>();
  d.reloadFailures = j.at("reloadFailures").get<std::uint64_t>();
  d.coreStartFailures = j.at("coreStartFailures").get<std::uint64_t>();
  d.networkSettingsFailures = j.at("networkSettingsFailures").get<std::uint64_t>();
  d.networkRecoveries = j.at("networkRecoveries").get<std::uint64_t>();
  d.engineMode = j.at("engineMode").get<std::string>();
  return d;
}

}  // namespace

std::string_view raw_value(DiagnosticEventCode code) { return kRawValues[static_cast<std::size_t>(code)]; }

std::optional<DiagnosticEventCode> diagnostic_event_code_from_raw(std::string_view raw) {
  for (std::size_t i = 0; i < kRawValues.size(); ++i)
    if (kRawValues[i] == raw) return static_cast<DiagnosticEventCode>(i);
  return std::nullopt;
}

// Adds first and then drops from the front, so with a capacity of 3 a fourth event pushes out the
// oldest; with a capacity of 0 nothing is kept.
void DiagnosticEventBuffer::record(DiagnosticEventCode code, Date at) {
  events_.push_back({code, at});
  while (events_.size() > capacity_) events_.pop_front();
}

// The first primary server that is also a tunnel server decides the status. Primary A, B with
// tunnel B matches at index 1 and gives tunnelLater; primary B, A gives tunnelFirst. Addresses are
// compared as text, so two spellings of one address do not match. An empty list on either side
// gives tunnelAbsent, and the status unavailable is never set here.
SystemResolverPrecedence SystemResolverPrecedence::of(const std::vector<std::string>& primaryServers,
                                                      const std::vector<std::string>& tunnelServers) {
  SystemResolverPrecedence out;
  out.primaryServerCount = static_cast<std::uint32_t>(primaryServers.size());
  out.tunnelServerCount = static_cast<std::uint32_t>(tunnelServers.size());
  out.status = Status::tunnelAbsent;
  for (std::size_t i = 0; i < primaryServers.size(); ++i) {
    if (std::find(tunnelServers.begin(), tunnelServers.end(), primaryServers[i]) == tunnelServers.end()) continue;
    out.status = i == 0 ? Status::tunnelFirst : Status::tunnelLater;
    break;
  }
  return out;
}

std::vector<std::string> SystemResolverReader::parse(std::string_view text) {
  std::vector<std::string> servers;
  std::size_t start = 0;
  // The last line need not end in a break: end then becomes the text's size and start one more,
  // which ends the loop. An empty text passes once and adds nothing.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (auto comment = line.find_first_of("#;"); comment != std::string_view::npos) line = line.substr(0, comment);
    // Each call cuts the next word off line, so the first gives the keyword and the second the
    // address. From nameserver A B it takes A and leaves B unread; a line with no words left gives
    // an empty view.
    auto word = [&line]() -> std::string_view {
      auto first = line.find_first_not_of(" \t\r");
      if (first == std::string_view::npos) return {};
      line.remove_prefix(first);
      auto last = line.find_first_of(" \t\r");
      auto out = line.substr(0, last);
      line.remove_prefix(last == std::string_view::npos ? line.size() : last);
      return out;
    };
    if (word() != "nameserver") continue;
    if (auto address = word(); !address.empty()) servers.emplace_back(address);
  }
  return servers;
}

// The systemd-resolved file comes first because it lists the upstream servers, while
// /etc/resolv.conf may name only the local stub. The first file that opens decides, even if it
// yields no servers.
std::vector<std::string> SystemResolverReader::primaryServers() {
  for (const char* path : {"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str());
  }
  return {};
}

namespace {

// Both tables must follow their enum's order, since encode indexes them and decode casts the found
// place back.
constexpr std::array<std::string_view, 4> kResolverStatusTexts = {"unavailable", "tunnelFirst", "tunnelLater",
                                                                  "tunnelAbsent"};
constexpr std::array<std::string_view, 2> kDistributionTexts = {"development", "package"};

template <std::size_t N>
std::optional<std::size_t> text_index(const std::array<std::string_view, N>& texts, const std::string& text) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return i;
  return std::nullopt;
}

}  // namespace

Bytes DiagnosticReportEncoder::encode(const DiagnosticReport& r) {
  json events = json::array();
  for (const auto& e : r.events) events.push_back({{"code", raw_value(e.code)}, {"at", unix_ms(e.at)}});
  // A time before 1970 is negative; it is written as 0 because decode reads this field as
  // unsigned.
  const auto generated = unix_ms(r.generatedAt);
  json telemetry{{"uploadBytesPerSecond", r.telemetry.uploadBytesPerSecond},
                 {"downloadBytesPerSecond", r.telemetry.downloadBytesPerSecond},
                 {"uploadTotal", r.telemetry.uploadTotal},
                 {"downloadTotal", r.telemetry.downloadTotal},
                 {"memoryBytes", r.telemetry.memoryBytes},
                 {"activeConnectionCount", r.telemetry.activeConnectionCount}};
  // An absent limit is left out rather than written as null; decode asks contains before reading
  // it, as it does for dataPlane.
  if (r.telemetry.requestedConnectionLimit) telemetry["requestedConnectionLimit"] = *r.telemetry.requestedConnectionLimit;
  json provider{{"available", r.provider.has_value()}};
  if (r.provider) provider["counters"] = provider_json(*r.provider);
  json j{{"formatVersion", DiagnosticReport::kFormatVersion},
         {"generatedAtUnixMilliseconds", static_cast<std::uint64_t>(generated < 0 ? 0 : generated)},
         {"build",
          {{"applicationVersion", r.build.applicationVersion},
           {"buildNumber", r.build.buildNumber},
           {"operatingSystemVersion", r.build.operatingSystemVersion},
           {"architecture", r.build.architecture},
           {"distribution", kDistributionTexts[static_cast<std::size_t>(r.build.distribution)]}}},
         {"session",
          {{"connectionState", r.session.connectionState},
           {"usesPacketTunnel", r.session.usesPacketTunnel},
           {"routingMode", static_cast<int>(r.session.routingMode)}}},
         {"profile",
          {{"isLoaded", r.profile.isLoaded},
           {"usesSubscription", r.profile.usesSubscription},
           {"proxyCount", r.profile.proxyCount},
           {"proxyGroupCount", r.profile.proxyGroupCount},
           {"proxyProviderCount", r.profile.proxyProviderCount},
           {"ruleCount", r.profile.ruleCount},
           {"ruleProviderCount", r.profile.ruleProviderCount}}},
         {"telemetry", telemetry},
         {"provider", provider},
         {"resolver",
          {{"status", kResolverStatusTexts[static_cast<std::size_t>(r.resolver.status)]},
           {"primaryServerCount", r.resolver.primaryServerCount},
           {"tunnelServerCount", r.resolver.tunnelServerCount}}},
         {"events", events}};
  if (r.dataPlane) j["dataPlane"] = r.dataPlane->values;
  // dump throws on strings that are not valid UTF-8, so the report's texts must be UTF-8 when they
  // get here.
  return to_bytes(j.dump(2));
}

Result<DiagnosticReport> DiagnosticReportEncoder::decode(ByteView bytes) {
  // With exceptions switched off, bad syntax gives a discarded value, which is not an object and
  // so fails the next check.
  auto j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!j.is_object()) return make_error("malformed", "The diagnostic report is not a JSON object.");
  try {
    // Checked before other fields are read, so a report of another format gets its own message
    // instead of failing on a key it lacks.
    if (j.at("formatVersion").get<int>() != DiagnosticReport::kFormatVersion)
      return make_error("malformed", "The diagnostic report has another format.");
    DiagnosticReport r;
    r.generatedAt = date_from_unix_ms(static_cast<std::int64_t>(j.at("generatedAtUnixMilliseconds").get<std::uint64_t>()));
    const auto& build = j.at("build");
    r.build.applicationVersion = build.at("applicationVersion").get<std::string>();
    r.build.buildNumber = build.at("buildNumber").get<std::string>();
    r.build.operatingSystemVersion = build.at("operatingSystemVersion").get<std::string>();
    r.build.architecture = build.at("architecture").get<std::string>();
    auto distribution = text_index(kDistributionTexts, build.at("distribution").get<std::string>());
    if (!distribution) return make_error("malformed", "The diagnostic report names an unknown distribution.");
    r.build.distribution = static_cast<DiagnosticReport::Distribution>(*distribution);
    const auto& session = j.at("session");
    const auto state = session.at("connectionState").get<int>();
    const auto mode = session.at("routingMode").get<int>();
    // The ranges are checked on the int, before the casts: 256 would become 0 as a uint8_t and
    // pass for a known state. States 0 to 7 and modes 0 to 2 are accepted.
    if (state < 0 || state > 7) return make_error("malformed", "The diagnostic report holds an unknown state.");
    if (mode < 0 || mode > 2) return make_error("malformed", "The diagnostic report names an unknown routing mode.");
    r.session.connectionState = static_cast<std::uint8_t>(state);
    r.session.usesPacketTunnel = session.at("usesPacketTunnel").get<bool>();
    r.session.routingMode = static_cast<RoutingMode>(mode);
    const auto& profile = j.at("profile");
    r.profile.isLoaded = profile.at("isLoaded").get<bool>();
    r.profile.usesSubscription = profile.at("usesSubscription").get<bool>();
    r.profile.proxyCount = profile.at("proxyCount").get<std::int64_t>();
    r.profile.proxyGroupCount = profile.at("proxyGroupCount").get<std::int64_t>();
    r.profile.proxyProviderCount = profile.at("proxyProviderCount").get<std::int64_t>();
    r.profile.ruleCount = profile.at("ruleCount").get<std::int64_t>();
    r.profile.ruleProviderCount = profile.at("ruleProviderCount").get<std::int64_t>();
    const auto& telemetry = j.at("telemetry");
    r.telemetry.uploadBytesPerSecond = telemetry.at("uploadBytesPerSecond").get<std::uint64_t>();
    r.telemetry.downloadBytesPerSecond = telemetry.at("downloadBytesPerSecond").get<std::uint64_t>();
    r.telemetry.uploadTotal = telemetry.at("uploadTotal").get<std::uint64_t>();
    r.telemetry.downloadTotal = telemetry.at("downloadTotal").get<std::uint64_t>();
    r.telemetry.memoryBytes = telemetry.at("memoryBytes").get<std::uint64_t>();
    r.telemetry.activeConnectionCount = telemetry.at("activeConnectionCount").get<std::int64_t>();
    if (telemetry.contains("requestedConnectionLimit"))
      r.telemetry.requestedConnectionLimit = telemetry.at("requestedConnectionLimit").get<std::int64_t>();
    const auto& provider = j.at("provider");
    // counters is read only when available is true, and must then be there. Otherwise provider
    // stays empty, which keeps a missing provider apart from one whose counters are all 0.
    if (provider.at("available").get<bool>()) r.provider = provider_from(provider.at("counters"));
    const auto& resolver = j.at("resolver");
    auto status = text_index(kResolverStatusTexts, resolver.at("status").get<std::string>());
    if (!status) return make_error("malformed", "The diagnostic report names an unknown resolver status.");
    r.resolver.status = static_cast<SystemResolverPrecedence::Status>(*status);
    r.resolver.primaryServerCount = resolver.at("primaryServerCount").get<std::uint32_t>();
    r.resolver.tunnelServerCount = resolver.at("tunnelServerCount").get<std::uint32_t>();
    for (const auto& e : j.at("events")) {
      // One unknown event refuses the whole report; it is not skipped.
      auto code = diagnostic_event_code_from_raw(e.at("code").get<std::string>());
      if (!code) return make_error("malformed", "The diagnostic report holds an unknown event.");
      r.events.push_back({*code, date_from_unix_ms(e.at("at").get<std::int64_t>())});
    }
    if (j.contains("dataPlane"))
      r.dataPlane = DataPlaneDiagnosticSnapshot{j.at("dataPlane").get<std::array<std::uint64_t, 12>>()};
    return r;
  } catch (const json::exception&) {
    // Reached for a missing key, a wrong type or a too short array above; the partly filled report
    // is dropped.
    return make_error("malformed", "The diagnostic report is damaged.");
  }
}

// For 03:04:05.678 on 2 January 2026 this gives Corvane-Diagnostics-20260102-030405.json. The
// milliseconds are cut off, so two reports of the same second get the same name.
std::string DiagnosticReportEncoder::defaultFileName(Date at) {
  using namespace std::chrono;
  auto day = floor<days>(at);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(at - day)};
  char out[64];
  std::snprintf(out, sizeof out, "Corvane-Diagnostics-%04d%02u%02u-%02ld%02ld%02ld.json", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return out;
}

}  // namespace kit
