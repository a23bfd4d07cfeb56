#include "kit/codecs/diagnostic_report.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace kit {
namespace {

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

void DiagnosticEventBuffer::record(DiagnosticEventCode code, Date at) {
  events_.push_back({code, at});
  while (events_.size() > capacity_) events_.pop_front();
}

Bytes DiagnosticReportEncoder::encode(const DiagnosticReport& r) {
  json events = json::array();
  for (const auto& e : r.events) events.push_back({{"code", raw_value(e.code)}, {"at", unix_ms(e.at)}});
  json j{{"formatVersion", DiagnosticReport::kFormatVersion},
         {"generatedAt", unix_ms(r.generatedAt)},
         {"appVersion", r.appVersion},
         {"systemVersion", r.systemVersion},
         {"engineMode", r.engineMode},
         {"connectionState", r.connectionState},
         {"routingMode", routing_mode_name(r.routingMode)},
         {"proxyCount", r.proxyCount},
         {"proxyGroupCount", r.proxyGroupCount},
         {"ruleCount", r.ruleCount},
         {"events", events}};
  if (r.provider) j["provider"] = provider_json(*r.provider);
  if (r.dataPlane) j["dataPlane"] = r.dataPlane->values;
  return to_bytes(j.dump(2));
}

Result<DiagnosticReport> DiagnosticReportEncoder::decode(ByteView bytes) {
  auto j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!j.is_object()) return make_error("malformed", "The diagnostic report is not a JSON object.");
  try {
    if (j.at("formatVersion").get<int>() != DiagnosticReport::kFormatVersion)
      return make_error("malformed", "The diagnostic report has another format.");
    DiagnosticReport r;
    r.generatedAt = date_from_unix_ms(j.at("generatedAt").get<std::int64_t>());
    r.appVersion = j.at("appVersion").get<std::string>();
    r.systemVersion = j.at("systemVersion").get<std::string>();
    r.engineMode = j.at("engineMode").get<std::string>();
    r.connectionState = j.at("connectionState").get<std::string>();
    auto mode = routing_mode_from_name(j.at("routingMode").get<std::string>());
    if (!mode) return make_error("malformed", "The diagnostic report names an unknown routing mode.");
    r.routingMode = *mode;
    r.proxyCount = j.at("proxyCount").get<std::int64_t>();
    r.proxyGroupCount = j.at("proxyGroupCount").get<std::int64_t>();
    r.ruleCount = j.at("ruleCount").get<std::int64_t>();
    for (const auto& e : j.at("events")) {
      auto code = diagnostic_event_code_from_raw(e.at("code").get<std::string>());
      if (!code) return make_error("malformed", "The diagnostic report holds an unknown event.");
      r.events.push_back({*code, date_from_unix_ms(e.at("at").get<std::int64_t>())});
    }
    if (j.contains("provider")) r.provider = provider_from(j.at("provider"));
    if (j.contains("dataPlane"))
      r.dataPlane = DataPlaneDiagnosticSnapshot{j.at("dataPlane").get<std::array<std::uint64_t, 12>>()};
    return r;
  } catch (const json::exception&) {
    return make_error("malformed", "The diagnostic report is damaged.");
  }
}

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
