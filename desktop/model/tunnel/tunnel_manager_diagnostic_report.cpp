// The diagnostic report: the connection model's state in counts and codes
// only (no profile text, no server address, no connection list, no log
// line), with the provider's own counters when a provider answers.
#include "desktop/model/tunnel/provider_message_client.h"
#include "desktop/model/tunnel/tunnel_manager.h"

#include <sys/utsname.h>

namespace app {

Task<std::optional<kit::ProviderDiagnosticSnapshot>> TunnelManager::diagnosticProviderSection() {
  if (!state_.is(TunnelState::Kind::connected)) co_return std::nullopt;
  auto client = ProviderMessageClient::withLimit(*this, ProviderMessageClient::kDiagnosticsLimit);
  auto answer = co_await client.diagnostics();
  if (!answer.ok()) co_return std::nullopt;
  co_return answer->provider;
}

Task<kit::Result<kit::Bytes>> TunnelManager::makeDiagnosticReport() {
  auto alive = alive_;
  diagnosticEvents_.record(kit::DiagnosticEventCode::diagnosticExportRequested, scheduler_.wall_now());
  auto provider = co_await diagnosticProviderSection();
  if (!*alive) co_return tunnel_errors::providerSessionUnavailable();
  kit::DiagnosticReport report;
  // Taken after the provider step: the report marks when it was complete.
  report.generatedAt = scheduler_.wall_now();
  report.appVersion = applicationVersion_.empty() ? "unknown" : applicationVersion_;
  utsname system{};
  report.systemVersion = ::uname(&system) == 0 ? std::string(system.sysname) + " " + system.release : "unknown";
  report.engineMode = std::string(engine_name(usesPacketTunnelEngine() ? kit::NetworkEngineMode::tun
                                                                       : kit::NetworkEngineMode::transparent));
  // The state's code only: a failure's message stays out.
  report.connectionState = std::string(event_code_text(state_.kind));
  report.routingMode = sessionRoutingMode_.value_or(routingMode_);
  if (activeProfileSummary_) {
    report.proxyCount = activeProfileSummary_->proxyCount;
    report.proxyGroupCount = activeProfileSummary_->proxyGroupCount;
    report.ruleCount = activeProfileSummary_->ruleCount;
  }
  report.events = diagnosticEvents_.events();
  report.provider = std::move(provider);
  co_return kit::DiagnosticReportEncoder::encode(report);
}

}  // namespace app
