/*
 * Checks the connection in four stages, tunnel state, name lookup, a direct request and a request
 * through the proxy, and condenses the results into one verdict. run drives the stages in order
 * and emits changed before each, handing the blocking work to static functions through
 * runDetached. No stage cuts the run short: the later ones still go ahead after a failure, and
 * decide_diagnostic_verdict then picks the cause that outranks the others. The judging functions
 * take only their arguments, so they can be used without a network. The report replaces the former
 * one only when it is complete.
 */
#include "desktop/model/support/connectivity_diagnostics.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/runtime/run_detached.h"

namespace app {
namespace {

using DiagnosticClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run does not distort the
// durations.
double diagnostics_ms_since(DiagnosticClock::time_point start) {
  return std::chrono::duration<double, std::milli>(DiagnosticClock::now() - start).count();
}

// The format must take exactly one double. Results longer than 63 characters are cut off by
// snprintf, not written past the buffer.
std::string diagnostics_format(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string diagnostics_text(std::string_view key) { return AppLanguageController::localized(key); }

// Returning the full size tells libcurl that the data was taken; a smaller number would abort the
// transfer. Without a callback the body would go to standard output.
std::size_t diagnostics_discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The transfer failed on the server's certificate (its name, its issuer,
// its status), after a TLS handshake was answered.
bool is_certificate_refusal(CURLcode rc) {
  // Other TLS errors, such as a handshake that breaks off, stay out, because they do not show that
  // a certificate was presented and refused.
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

}  // namespace

// There is no default label, so compilers that check switches can point out a new enumerator left
// out here. The last return serves values outside the enumeration.
std::string_view diagnostic_status_text(DiagnosticStageStatus status) {
  switch (status) {
    case DiagnosticStageStatus::pending: return "pending";
    case DiagnosticStageStatus::running: return "running";
    case DiagnosticStageStatus::passed: return "passed";
    case DiagnosticStageStatus::warning: return "warning";
    case DiagnosticStageStatus::failed: return "failed";
  }
  return "pending";
}

std::string_view diagnostic_verdict_name(DiagnosticVerdict verdict) {
  switch (verdict) {
    case DiagnosticVerdict::allHealthy: return "allHealthy";
    case DiagnosticVerdict::proxyDegraded: return "proxyDegraded";
    case DiagnosticVerdict::proxyBlocked: return "proxyBlocked";
    case DiagnosticVerdict::offlineOrCaptive: return "offlineOrCaptive";
    case DiagnosticVerdict::tunnelDisconnected: return "tunnelDisconnected";
    case DiagnosticVerdict::dnsFailed: return "dnsFailed";
    case DiagnosticVerdict::unknown: return "unknown";
    case DiagnosticVerdict::domainRulesBypassed: return "domainRulesBypassed";
    case DiagnosticVerdict::tlsIntercepted: return "tlsIntercepted";
  }
  return "unknown";
}

// These texts are also lookup keys: verdictTitle passes them to localization, so a reworded title
// needs its translations changed with it.
std::string_view diagnostic_verdict_title(DiagnosticVerdict verdict) {
  switch (verdict) {
    case DiagnosticVerdict::allHealthy: return "All Systems Operational";
    case DiagnosticVerdict::proxyDegraded: return "Proxy Latency Degraded";
    case DiagnosticVerdict::proxyBlocked: return "Proxy Connection Blocked";
    case DiagnosticVerdict::offlineOrCaptive: return "Local Network Offline / Captive Portal";
    case DiagnosticVerdict::tunnelDisconnected: return "Tunnel Disconnected";
    case DiagnosticVerdict::dnsFailed: return "DNS Resolution Failed";
    case DiagnosticVerdict::unknown: return "Diagnosis Inconclusive";
    case DiagnosticVerdict::domainRulesBypassed: return "Domain Rules Cannot Apply";
    case DiagnosticVerdict::tlsIntercepted: return "Secure Connections Intercepted";
  }
  return "Diagnosis Inconclusive";
}

// fakeIPExpected matters for the healthy case alone, where the text names Fake-IP only if such
// answers were expected.
std::string_view diagnostic_verdict_explanation(DiagnosticVerdict verdict, bool fakeIPExpected) {
  switch (verdict) {
    case DiagnosticVerdict::allHealthy:
      if (!fakeIPExpected)
        return "All network layers, DNS resolution, domestic and outbound proxy tunnels are working properly.";
      return "All network layers, Fake-IP resolution, domestic and outbound proxy tunnels are working properly.";
    case DiagnosticVerdict::proxyDegraded:
      return "Outbound proxy handshake latency is high. Consider switching to a lower latency node in Proxies.";
    case DiagnosticVerdict::proxyBlocked:
      return "Direct domestic network is fine, but the outbound proxy node failed to respond. The node port may be "
             "blocked. Please switch to an alternate proxy node.";
    case DiagnosticVerdict::offlineOrCaptive:
      return "Both direct and proxy targets failed. Please check your physical Wi-Fi/Ethernet or complete the public "
             "Wi-Fi login portal.";
    case DiagnosticVerdict::tunnelDisconnected:
      return "Corvane tunnel is currently disconnected. Please turn on connection to enable protected routing.";
    case DiagnosticVerdict::dnsFailed:
      return "DNS queries timed out or failed. Please check your DNS settings or toggle connection to refresh resolver.";
    case DiagnosticVerdict::unknown:
      return "Diagnostics finished with mixed results. Re-running diagnostics is recommended.";
    case DiagnosticVerdict::domainRulesBypassed:
      return "This computer's DNS lookups get real addresses instead of Fake-IP answers, so rules that match domain "
             "names (keywords, suffixes, REJECT) are skipped. Disconnect and connect again; if it stays, look for an "
             "entry in /etc/hosts, encrypted DNS or a resolver that bypasses Corvane.";
    case DiagnosticVerdict::tlsIntercepted:
      return "The network is up, but both checks reached a server whose certificate does not belong to the site: "
             "something on this network intercepts secure connections. Complete the network's sign-in page if it "
             "has one, or use another network; if security software on this computer inspects HTTPS, let Corvane's "
             "connections pass.";
  }
  return "";
}

void judge_lookup_against_fake_ip(DNSDiagnosticResult& dns, bool isConnected, bool fakeIPExpected) {
  // The expectation is stored in the result because the verdict reads it from there. Without a
  // connection it is false, so a real address is then nothing unusual.
  dns.fakeIPExpected = isConnected && fakeIPExpected;
  // A failed lookup keeps its status, otherwise the warning would hide it and the verdict could no
  // longer be dnsFailed.
  if (!dns.fakeIPExpected || dns.status == DiagnosticStageStatus::failed || dns.isFakeIP) return;
  dns.status = DiagnosticStageStatus::warning;
  // Replaces the detail from resolveHost, which called the same address direct. The latency is
  // formatted again, as it is part of that text.
  dns.detail = dns.resolvedIP.value_or("") + " · " + diagnostics_text("Real address, not Fake-IP") + " (" +
               diagnostics_format("%.1f ms", dns.latencyMs) + ")";
}

// The order of the tests is the ranking of causes, from the tunnel outwards. With the tunnel up,
// the lookup as expected and the proxy probe failed, a passed direct probe gives proxyBlocked,
// while a failed one without a refused certificate gives offlineOrCaptive.
DiagnosticVerdict decide_diagnostic_verdict(const TunnelDiagnosticResult& tunnel, const DNSDiagnosticResult& dns,
                                            const ProbeDiagnosticResult& domestic, const ProbeDiagnosticResult& proxy) {
  using S = DiagnosticStageStatus;
  // A tunnel that is still connecting ends here too, because its isConnected is false although its
  // stage shows only a warning.
  if (!tunnel.isConnected) return DiagnosticVerdict::tunnelDisconnected;
  if (dns.status == S::failed) return DiagnosticVerdict::dnsFailed;
  if (dns.fakeIPExpected && !dns.isFakeIP) return DiagnosticVerdict::domainRulesBypassed;
  // The direct probe is consulted only after the proxy probe has failed; a slow or working proxy
  // settles the verdict without it.
  if (proxy.status == S::warning) return DiagnosticVerdict::proxyDegraded;
  if (proxy.status == S::failed) {
    if (domestic.status == S::passed) return DiagnosticVerdict::proxyBlocked;
    if (domestic.status == S::failed) {
      // A refused certificate means a server answered: not an offline network.
      if (domestic.certificateRefused || proxy.certificateRefused) return DiagnosticVerdict::tlsIntercepted;
      return DiagnosticVerdict::offlineOrCaptive;
    }
    // Reached when the direct probe ended in a warning, for example an HTTP 500: the server
    // answered, but not as expected, so neither side can be blamed.
    return DiagnosticVerdict::unknown;
  }
  if (proxy.status == S::passed) return DiagnosticVerdict::allHealthy;
  return DiagnosticVerdict::unknown;
}

DiagnosticStageStatus proxy_probe_status(std::optional<long> code, std::optional<double> tlsMs, double totalMs) {
  const bool ok = code && (*code == 200 || *code == 204);
  if (!ok) return DiagnosticStageStatus::failed;
  // Both limits are exclusive. A 204 with a TLS time of 1600 ms and a total of 1900 ms is a
  // warning, while a 200 without a TLS time and a total of exactly 2000 ms passes.
  if (totalMs > 2000 || (tlsMs && *tlsMs > 1500)) return DiagnosticStageStatus::warning;
  return DiagnosticStageStatus::passed;
}

ConnectivityDiagnostics::ConnectivityDiagnostics(Scheduler& scheduler, DiagnosticEndpoints endpoints, QObject* parent)
    : QObject(parent), scheduler_(scheduler), endpoints_(std::move(endpoints)) {}

QString ConnectivityDiagnostics::verdictTitle() const {
  if (!report_) return {};
  // Passing data() alone needs a terminating zero, which holds because the titles are string
  // literals.
  return AppLanguageController::localized(QString::fromUtf8(diagnostic_verdict_title(report_->verdict).data()));
}

// Blocks until the resolver answers and uses no members, which is why run can hand it to
// runDetached.
DNSDiagnosticResult ConnectivityDiagnostics::resolveHost(const std::string& host) {
  DNSDiagnosticResult out;
  out.domain = host;
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  // Asking for IPv4 alone is what makes the sockaddr_in cast below valid and the 16-byte text
  // buffer large enough.
  hints.ai_family = AF_INET;
  // Naming one socket type and protocol keeps the resolver from listing the same address once for
  // each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const auto start = DiagnosticClock::now();
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  out.latencyMs = diagnostics_ms_since(start);
  if (rc != 0 || !list) {
    if (list) ::freeaddrinfo(list);
    out.status = DiagnosticStageStatus::failed;
    out.detail = diagnostics_text("Resolution timeout or host not found");
    return out;
  }
  char text[16] = {};
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  // The number is taken in host byte order, so that shifts pick out the octets from the left, and
  // before the list it points into is freed.
  const std::uint32_t ip = ntohl(v4->sin_addr.s_addr);
  ::freeaddrinfo(list);
  out.resolvedIP = text;
  out.isFakeIP = (ip >> 24) == 198 && ((ip >> 16) & 0xfe) == 18;
  // The text is empty only if the conversion failed, since the buffer starts out zeroed.
  out.status = out.resolvedIP->empty() ? DiagnosticStageStatus::warning : DiagnosticStageStatus::passed;
  out.detail = *out.resolvedIP + (out.isFakeIP ? " · Fake-IP (" : " · Direct (") +
               diagnostics_format("%.1f ms", out.latencyMs) + ")";
  return out;
}

ProbeDiagnosticResult ConnectivityDiagnostics::probeURL(const std::string& url, bool proxied,
                                                        const std::optional<std::string>& caFile) {
  ProbeDiagnosticResult out;
  out.targetURL = url;
  // Parsing first separates a malformed address from a network failure: nothing is sent, and
  // certificateRefused stays unset.
  CURLU* parsed = curl_url();
  const bool valid = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(parsed);
  if (!valid) {
    out.status = DiagnosticStageStatus::failed;
    out.detail = "Invalid URL";
    return out;
  }
  CURL* c = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Limits the transfer to web addresses; libcurl would otherwise accept its other schemes as
  // well, such as local files.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // Keeps libcurl from using signals for timeouts, which is needed when transfers run on threads
  // beside others.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // With the next option this forces a connection of its own for each probe, so the timings
  // include the connect and the handshake.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  // The connect limit is one second below the total limit, and the proxied probe gets one second
  // more than the direct one for both.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, proxied ? 5000L : 4000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, proxied ? 6000L : 5000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, diagnostics_discard);
  // libcurl writes into this array during the transfer, so it must live as long as the handle
  // does.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (caFile) curl_easy_setopt(c, CURLOPT_CAINFO, caFile->c_str());
  const auto start = DiagnosticClock::now();
  const CURLcode rc = curl_easy_perform(c);
  out.totalMs = diagnostics_ms_since(start);
  if (rc != CURLE_OK) {
    out.status = DiagnosticStageStatus::failed;
    out.certificateRefused = is_certificate_refusal(rc);
    // The buffer can stay empty for some errors; the general text for the code then takes its
    // place.
    out.detail = diagnostics_text(proxied ? "Proxy probe failed: " : "Direct connection failed: ") +
                 (error[0] ? error : curl_easy_strerror(rc));
    curl_easy_cleanup(c);
    return out;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  out.httpCode = code;
  if (!proxied) {
    curl_easy_cleanup(c);
    // Any other status is only a warning, as an answer shows that the network carries traffic. A
    // redirect lands here as well, because libcurl does not follow it unless told to.
    out.status = code == 200 || code == 204 ? DiagnosticStageStatus::passed : DiagnosticStageStatus::warning;
    out.detail = "HTTP " + std::to_string(code) + " · " + diagnostics_format("%.0f ms", out.totalMs);
    return out;
  }
  // Times since the start of the transfer: the TCP connect ends at
  // CONNECT_TIME, the TLS handshake at APPCONNECT_TIME (0 for plain http).
  curl_off_t lookup = 0, connect = 0, tls = 0;
  curl_easy_getinfo(c, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &tls);
  // The handle may go only now, after the last timing has been read from it.
  curl_easy_cleanup(c);
  // The marks are in microseconds from the start, so each phase is a difference. With lookup
  // 12000, connect 52000 and tls 172000, the connect took 40 ms and the handshake 120 ms. A mark
  // of zero leaves its field empty.
  if (connect > 0) out.connectMs = double(connect - lookup) / 1000.0;
  if (tls > 0) out.tlsMs = double(tls - connect) / 1000.0;
  out.status = proxy_probe_status(out.httpCode, out.tlsMs, out.totalMs);
  out.detail = "HTTP " + std::to_string(code);
  if (out.tlsMs) out.detail += " · TLS " + diagnostics_format("%.0f ms", *out.tlsMs);
  out.detail += " · Total " + diagnostics_format("%.0f ms", out.totalMs);
  return out;
}

Task<void> ConnectivityDiagnostics::run(DiagnosticRunInputs inputs) {
  // A call during a run ends at once without waiting for the running one or making a report. The
  // flag is set before the first suspension, so a second call on the same thread cannot slip in
  // between.
  if (running_) co_return;
  running_ = true;
  stage_ = 1;
  emit changed();
  const auto start = DiagnosticClock::now();

  // Starts as failed with an empty detail; the branches below raise the status for a connected or
  // connecting tunnel and fill in the text.
  TunnelDiagnosticResult tunnel{inputs.isConnected, inputs.routingMode, inputs.activeNodeName, inputs.protocolName,
                                DiagnosticStageStatus::failed, {}};
  if (inputs.isConnected) {
    const char* mode = inputs.routingMode == kit::RoutingMode::global   ? "Global"
                       : inputs.routingMode == kit::RoutingMode::direct ? "Direct"
                                                                        : "Rule";
    tunnel.detail = inputs.activeNodeName.value_or(diagnostics_text("Auto (Strategy Group)")) +
                    (inputs.protocolName ? " [" + *inputs.protocolName + "]" : "") + " · " + diagnostics_text(mode);
    tunnel.status = DiagnosticStageStatus::passed;
  } else if (inputs.isConnecting) {
    tunnel.detail = diagnostics_text("Tunnel connecting...");
    tunnel.status = DiagnosticStageStatus::warning;
  } else {
    tunnel.detail = diagnostics_text("Tunnel inactive");
  }

  stage_ = 2;
  emit changed();
  // The work gets its own copies of the endpoints and calls a static function, so it does not
  // reach into this object while running elsewhere.
  const std::string host = endpoints_.dnsHost;
  auto resolve = [host] { return resolveHost(host); };
  DNSDiagnosticResult dns = co_await runDetached(scheduler_, resolve);
  judge_lookup_against_fake_ip(dns, inputs.isConnected, inputs.fakeIPExpected);

  stage_ = 3;
  emit changed();
  const auto ca = endpoints_.caFile;
  const std::string domesticURL = endpoints_.domesticURL;
  auto direct = [domesticURL, ca] { return probeURL(domesticURL, false, ca); };
  ProbeDiagnosticResult domestic = co_await runDetached(scheduler_, direct);

  stage_ = 4;
  emit changed();
  const std::string proxyURL = endpoints_.proxyURL;
  auto proxied = [proxyURL, ca] { return probeURL(proxyURL, true, ca); };
  ProbeDiagnosticResult proxy = co_await runDetached(scheduler_, proxied);

  stage_ = 5;
  ConnectivityDiagnosticReport report;
  // The verdict has to be taken before the stage results are moved into the report on the
  // following lines.
  report.verdict = decide_diagnostic_verdict(tunnel, dns, domestic, proxy);
  report.tunnel = std::move(tunnel);
  report.dns = std::move(dns);
  report.domestic = std::move(domestic);
  report.proxy = std::move(proxy);
  // The duration comes from the steady clock, while the timestamp comes from the scheduler's wall
  // clock, as it names a moment and not a span.
  report.totalDurationMs = diagnostics_ms_since(start);
  report.timestamp = scheduler_.wall_now();
  report_ = std::move(report);
  // Cleared before the signal, so a listener sees the finished report with running_ false and can
  // start another run.
  running_ = false;
  emit changed();
}

std::string diagnostic_report_file_name(kit::Date at) {
  // Rounds down to the day in UTC, as no offset is added; near midnight this can differ from the
  // local day.
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day ymd{day};
  char buf[40];
  // The prefix has 20 characters and a four-digit year makes the date 10, so with the terminating
  // zero 31 of the 40 bytes are used. The name carries no extension.
  std::snprintf(buf, sizeof buf, "Corvane-Diagnostics-%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()));
  return buf;
}

kit::Result<void> save_diagnostic_report(const std::filesystem::path& file, const kit::Bytes& report) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(report.data()), std::streamsize(report.size()));
  // Closing before the check matters, because buffered data may be written only then and a full
  // disk would show up here. A file that could not be opened also fails the same check, since the
  // stream already carries the error.
  out.close();
  if (!out) return kit::make_error("reportNotSaved", diagnostics_text("The diagnostic report could not be saved."));
  return kit::ok();
}

}  // namespace app
