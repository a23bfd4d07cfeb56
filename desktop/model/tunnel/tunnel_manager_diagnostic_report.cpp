// The diagnostic report: the connection model's state in counts and codes
// only (no profile text, no server address, no connection list, no log
// line), with the provider's own counters when a provider answers and the
// system resolver's standing to the tunnel's DNS server.
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/policies/tunnel_configuration.h"

#include <sys/utsname.h>

namespace app {
namespace {

// The report's numbering of the states.
std::uint8_t report_state_code(TunnelState::Kind kind) {
  using Kind = TunnelState::Kind;
  switch (kind) {
    case Kind::privacyConsentRequired: return 0;
    case Kind::loading: return 1;
    case Kind::disconnected: return 2;
    case Kind::connecting: return 3;
    case Kind::connected: return 4;
    case Kind::recovering: return 5;
    case Kind::disconnecting: return 6;
    case Kind::failed: return 7;
  }
  return 1;
}

}  // namespace

Task<std::optional<kit::ProviderDiagnosticSnapshot>> TunnelManager::diagnosticProviderSection() {
  if (!state_.is(TunnelState::Kind::connected)) co_return std::nullopt;
  auto client = ProviderMessageClient::withLimit(*this, ProviderMessageClient::kDiagnosticsLimit);
  auto answer = co_await client.diagnostics();
  if (!answer.ok()) co_return std::nullopt;
  co_return answer->provider;
}

kit::SystemResolverPrecedence TunnelManager::diagnosticResolverPrecedence() const {
  if (!state_.is(TunnelState::Kind::connected) || networkEngineMode_ != kit::NetworkEngineMode::tun) {
    return kit::SystemResolverPrecedence::unavailable();
  }
  auto primary = systemResolverServers ? systemResolverServers() : kit::SystemResolverReader::primaryServers();
  return kit::SystemResolverPrecedence::of(primary, kit::TunnelConfiguration{}.packetFlowDNSServers());
}

Task<kit::Result<kit::Bytes>> TunnelManager::makeDiagnosticReport() {
  auto alive = alive_;
  diagnosticEvents_.record(kit::DiagnosticEventCode::diagnosticExportRequested, scheduler_.wall_now());
  auto provider = co_await diagnosticProviderSection();
  if (!*alive) co_return tunnel_errors::providerSessionUnavailable();
  // From here on one stretch without suspension: every section describes
  // the same moment, taken after the provider step.
  kit::DiagnosticReport report;
  report.generatedAt = scheduler_.wall_now();
  if (!applicationVersion_.empty()) report.build.applicationVersion = applicationVersion_;
  if (!buildNumber_.empty()) report.build.buildNumber = buildNumber_;
  utsname system{};
  if (::uname(&system) == 0) {
    report.build.operatingSystemVersion = std::string(system.sysname) + " " + system.release;
    report.build.architecture = system.machine;
  } else {
    report.build.operatingSystemVersion = "unknown";
    report.build.architecture = "unknown";
  }
  // The state's code only: a failure's message stays out.
  report.session.connectionState = report_state_code(state_.kind);
  report.session.usesPacketTunnel = usesPacketTunnelEngine();
  report.session.routingMode = sessionRoutingMode_.value_or(routingMode_);
  report.profile.isLoaded = activeProfile_.has_value();
  report.profile.usesSubscription = activeProfile_ && activeProfile_->subscription.has_value();
  if (activeProfileSummary_) {
    report.profile.proxyCount = activeProfileSummary_->proxyCount;
    report.profile.proxyGroupCount = activeProfileSummary_->proxyGroupCount;
    report.profile.proxyProviderCount = activeProfileSummary_->proxyProviderCount;
    report.profile.ruleCount = activeProfileSummary_->ruleCount;
    report.profile.ruleProviderCount = activeProfileSummary_->ruleProviderCount;
  }
  const auto& snapshot = telemetry_->snapshot();
  report.telemetry.uploadBytesPerSecond = snapshot.uploadRate;
  report.telemetry.downloadBytesPerSecond = snapshot.downloadRate;
  report.telemetry.uploadTotal = snapshot.uploadTotal;
  report.telemetry.downloadTotal = snapshot.downloadTotal;
  report.telemetry.memoryBytes = snapshot.engineMemoryBytes;
  report.telemetry.activeConnectionCount = static_cast<std::int64_t>(snapshot.connections.size());
  report.telemetry.requestedConnectionLimit = TelemetryModel::kMaximumConnections;
  report.provider = std::move(provider);
  report.resolver = diagnosticResolverPrecedence();
  report.events = diagnosticEvents_.events();
  co_return kit::DiagnosticReportEncoder::encode(report);
}

}  // namespace app
