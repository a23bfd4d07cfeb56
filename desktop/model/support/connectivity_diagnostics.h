#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/runtime/task.h"
#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/values/date.h"
#include "kit/values/routing_mode.h"

namespace app {

enum class DiagnosticStageStatus { pending, running, passed, warning, failed };
std::string_view diagnostic_status_text(DiagnosticStageStatus status);

// `domainRulesBypassed`: the tunnel is up with Fake-IP resolution, yet a
// system lookup got a real address: the system's DNS does not reach the
// engine, so no rule that matches a domain name can apply.
enum class DiagnosticVerdict {
  allHealthy,
  proxyDegraded,
  proxyBlocked,
  offlineOrCaptive,
  tunnelDisconnected,
  dnsFailed,
  unknown,
  domainRulesBypassed,
  // Both probes reached a server whose certificate was refused (a name
  // mismatch, an unknown issuer): the network works but intercepts TLS.
  tlsIntercepted
};
std::string_view diagnostic_verdict_name(DiagnosticVerdict verdict);
// The English title and explanation (lookup keys of the language tables).
// A healthy run without Fake-IP resolution says nothing of Fake-IP: it was
// not there to check.
std::string_view diagnostic_verdict_title(DiagnosticVerdict verdict);
std::string_view diagnostic_verdict_explanation(DiagnosticVerdict verdict, bool fakeIPExpected = true);

struct TunnelDiagnosticResult {
  bool isConnected = false;
  kit::RoutingMode routingMode = kit::RoutingMode::rule;
  std::optional<std::string> activeNodeName;
  std::optional<std::string> protocolName;
  DiagnosticStageStatus status = DiagnosticStageStatus::pending;
  std::string detail;
  bool operator==(const TunnelDiagnosticResult&) const = default;
};

struct DNSDiagnosticResult {
  std::string domain;
  std::optional<std::string> resolvedIP;
  bool isFakeIP = false;
  // The connected tunnel resolves with fake IPs, so a system lookup that
  // reaches the engine must get one.
  bool fakeIPExpected = false;
  double latencyMs = 0;
  DiagnosticStageStatus status = DiagnosticStageStatus::pending;
  std::string detail;
  bool operator==(const DNSDiagnosticResult&) const = default;
};

struct ProbeDiagnosticResult {
  std::string targetURL;
  std::optional<long> httpCode;
  std::optional<double> connectMs;  // the proxied probe only
  std::optional<double> tlsMs;      // the proxied probe only
  double totalMs = 0;
  DiagnosticStageStatus status = DiagnosticStageStatus::pending;
  std::string detail;
  // The probe failed on the server's certificate: a TLS handshake was
  // answered, so the network itself is up.
  bool certificateRefused = false;
  bool operator==(const ProbeDiagnosticResult&) const = default;
};

struct ConnectivityDiagnosticReport {
  kit::Date timestamp{};
  TunnelDiagnosticResult tunnel;
  DNSDiagnosticResult dns;
  ProbeDiagnosticResult domestic;
  ProbeDiagnosticResult proxy;
  DiagnosticVerdict verdict = DiagnosticVerdict::unknown;
  double totalDurationMs = 0;
  bool operator==(const ConnectivityDiagnosticReport&) const = default;
};

// The first rule that applies: tunnel down, DNS failed, a real address
// where a fake IP was expected, proxy slow, proxy failed (blocked when the
// direct path works, offline when it fails too), proxy fine.
DiagnosticVerdict decide_diagnostic_verdict(const TunnelDiagnosticResult& tunnel, const DNSDiagnosticResult& dns,
                                            const ProbeDiagnosticResult& domestic, const ProbeDiagnosticResult& proxy);

// The proxied probe's status from its code and timings (slow: total over
// 2 s or TLS over 1.5 s).
DiagnosticStageStatus proxy_probe_status(std::optional<long> code, std::optional<double> tlsMs, double totalMs);

// Where a run looks: one name resolved and two HTTPS check endpoints, one
// the rules send directly and one they send through the proxy.
struct DiagnosticEndpoints {
  std::string dnsHost = "www.google.com";
  std::string domesticURL = "https://connect.rom.miui.com/generate_204";
  std::string proxyURL = "https://www.google.com/generate_204";
  // Extra trust for the probes (tests' loopback certificate).
  std::optional<std::string> caFile;
};

struct DiagnosticRunInputs {
  bool isConnected = false;
  bool isConnecting = false;
  kit::RoutingMode routingMode = kit::RoutingMode::rule;
  std::optional<std::string> activeNodeName;
  std::optional<std::string> protocolName;
  // The connection resolves names with fake IPs.
  bool fakeIPExpected = false;
};

// Judges a finished lookup against what the connection promises: with a
// fake IP expected (and the tunnel up) a real address is a warning whose
// detail says so.
void judge_lookup_against_fake_ip(DNSDiagnosticResult& dns, bool isConnected, bool fakeIPExpected);

// One end-to-end check of the connection on request: the tunnel, DNS
// (with the fake-IP range), a direct and a proxied HTTPS probe, and the
// verdict. Lookups and requests take the system's ordinary path (through
// the tunnel when it is up); the blocking parts run on pool threads.
class ConnectivityDiagnostics final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
  Q_PROPERTY(int currentStage READ currentStage NOTIFY changed)
  Q_PROPERTY(QString verdictTitle READ verdictTitle NOTIFY changed)

 public:
  ConnectivityDiagnostics(Scheduler& scheduler, DiagnosticEndpoints endpoints = {}, QObject* parent = nullptr);

  // A second run while one is in progress is ignored.
  Task<void> run(DiagnosticRunInputs inputs);

  bool isRunning() const { return running_; }
  int currentStage() const { return stage_; }
  const std::optional<ConnectivityDiagnosticReport>& report() const { return report_; }
  QString verdictTitle() const;

  static DNSDiagnosticResult resolveHost(const std::string& host);
  static ProbeDiagnosticResult probeURL(const std::string& url, bool proxied, const std::optional<std::string>& caFile);

 signals:
  void changed();

 private:
  Scheduler& scheduler_;
  DiagnosticEndpoints endpoints_;
  bool running_ = false;
  int stage_ = 0;
  std::optional<ConnectivityDiagnosticReport> report_;
};

// "Corvane-Diagnostics-2026-12-16" for the UTC day of `at`.
std::string diagnostic_report_file_name(kit::Date at);
// Writes the report's bytes unchanged to `file`; "The diagnostic report
// could not be saved." when that fails.
kit::Result<void> save_diagnostic_report(const std::filesystem::path& file, const kit::Bytes& report);

}  // namespace app
