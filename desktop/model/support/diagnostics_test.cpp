/*
 * Exercises a connectivity diagnostics engine in two ways. The first test runs whole diagnostics
 * against a local HTTPS server and a closed loopback port, pumping the scheduler until each run
 * ends, then compares the verdict and the stage details in the report. The other two call the free
 * functions for lookup judging, verdict choice, probe status, report naming and saving directly,
 * with made-up values and no network. The engines share one scheduler and one server within the
 * first test, so both have to outlive them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/runtime/virtual_scheduler.h"
#include "desktop/model/support/connectivity_diagnostics.h"
#include "kit/core/testing.h"
#include "kit/net/testing/https_test_server.h"

namespace app {
namespace {

// Runs one diagnostics run to its end.
ConnectivityDiagnosticReport diagnostics_run(ConnectivityDiagnostics& engine, VirtualScheduler& scheduler,
                                             DiagnosticRunInputs inputs) {
  // The run is detached, so nothing here awaits it: its progress depends on the loop pumping the
  // scheduler. 400 rounds of 50 ms cap the wait at about 20 seconds, and a run that hangs fails
  // the check below instead of blocking the test.
  engine.run(std::move(inputs)).detach();
  for (int i = 0; i < 400 && engine.isRunning(); ++i) scheduler.wait_for_posted(std::chrono::milliseconds(50));
  EXPECT_FALSE(engine.isRunning());
  // A run without a report yields a default one, so the caller's comparisons fail with readable
  // values and no empty optional is dereferenced.
  return engine.report().value_or(ConnectivityDiagnosticReport{});
}

TEST(ConnectivityDiagnostics, NamesEachVerdictAgainstLoopbackEndpoints) {
  kit::testing::HttpsTestServer server;
  // Two fixed answers are enough for the table below: 204 for a probe that succeeds and 500 for a
  // server that is reached but reports an error.
  if (!server.start("location = /generate_204 { return 204; } location = /error { return 500; }"))
    GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  VirtualScheduler scheduler;
  // Port 1 on loopback is expected to have no listener, so the connection is refused at once and
  // no probe has to wait for a timeout.
  const std::string closed = "https://127.0.0.1:1/generate_204";
  // Builds an engine that trusts the test server's own CA; without that file the probes to it
  // would fail on the certificate. The scheduler is declared before the engines and is therefore
  // destroyed after them.
  auto engine_for = [&](std::string dnsHost, std::string domestic, std::string proxy) {
    return std::make_unique<ConnectivityDiagnostics>(
        scheduler, DiagnosticEndpoints{std::move(dnsHost), std::move(domestic), std::move(proxy), server.caFile()});
  };
  const std::string ok = server.url("generate_204");
  DiagnosticRunInputs connected{true, false, kit::RoutingMode::global, "Tokyo 1", "vless"};

  auto healthy = engine_for("localhost", ok, ok);
  auto report = diagnostics_run(*healthy, scheduler, connected);
  EXPECT_EQ(report.verdict, DiagnosticVerdict::allHealthy);
  // The report has four stages (tunnel, DNS, domestic, proxy); a finished run rests at 5, one past
  // the last.
  EXPECT_EQ(healthy->currentStage(), 5);
  EXPECT_EQ(report.tunnel.detail, "Tokyo 1 [vless] · Global");
  EXPECT_EQ(report.dns.resolvedIP, "127.0.0.1");
  EXPECT_FALSE(report.dns.isFakeIP);
  EXPECT_TRUE(report.dns.detail.starts_with("127.0.0.1 · Direct ("));
  EXPECT_EQ(report.domestic.httpCode, 204);
  EXPECT_TRUE(report.domestic.detail.starts_with("HTTP 204 · "));
  EXPECT_EQ(report.proxy.status, DiagnosticStageStatus::passed);
  // Both timings are optional, so this asserts that they were measured at all; the values
  // themselves vary from run to run and are not compared.
  ASSERT_TRUE(report.proxy.tlsMs && report.proxy.connectMs);
  EXPECT_TRUE(report.proxy.detail.starts_with("HTTP 204 · TLS ")) << report.proxy.detail;
  EXPECT_EQ(healthy->verdictTitle(), "All Systems Operational");

  // The tunnel down decides first, even with everything else fine.
  report = diagnostics_run(*healthy, scheduler, {false, true, kit::RoutingMode::rule, std::nullopt, std::nullopt});
  // The same engine is run again here: a second run replaces the first report, and the endpoints
  // still answer, so the changed inputs alone account for the new verdict.
  EXPECT_EQ(report.verdict, DiagnosticVerdict::tunnelDisconnected);
  EXPECT_EQ(report.tunnel.status, DiagnosticStageStatus::warning);
  EXPECT_EQ(report.tunnel.detail, "Tunnel connecting...");

  struct VerdictCase {
    std::string dns, domestic, proxy;
    DiagnosticVerdict verdict;
  };
  // Rows differ in which probe fails. The .invalid domain is reserved and does not resolve, so DNS
  // is named although both URLs work. With the proxy closed, the domestic answer decides: 204
  // means the proxy is blocked, no connection means offline, and a 500 fits neither, hence
  // unknown. A working proxy outweighs a closed domestic endpoint, and a malformed proxy URL
  // counts as a failed probe.
  for (const auto& c : std::vector<VerdictCase>{
           {"name.invalid", ok, ok, DiagnosticVerdict::dnsFailed},
           {"localhost", ok, closed, DiagnosticVerdict::proxyBlocked},
           {"localhost", closed, closed, DiagnosticVerdict::offlineOrCaptive},
           {"localhost", server.url("error"), closed, DiagnosticVerdict::unknown},
           {"localhost", closed, ok, DiagnosticVerdict::allHealthy},
           {"localhost", ok, "not a url", DiagnosticVerdict::proxyBlocked},
       }) {
    // Each row gets a fresh engine because the endpoints are fixed at construction.
    auto engine = engine_for(c.dns, c.domestic, c.proxy);
    EXPECT_EQ(diagnostics_run(*engine, scheduler, connected).verdict, c.verdict)
        << c.dns << " " << c.domestic << " " << c.proxy;
  }
  // A network that intercepts TLS answers with a certificate the probes
  // refuse (here: one they have no trust for): it is named as such, not as
  // an offline network.
  ConnectivityDiagnostics untrusting(scheduler, DiagnosticEndpoints{"localhost", ok, ok, std::nullopt});
  report = diagnostics_run(untrusting, scheduler, connected);
  EXPECT_EQ(report.verdict, DiagnosticVerdict::tlsIntercepted);
  EXPECT_TRUE(report.domestic.certificateRefused);
  EXPECT_TRUE(report.proxy.certificateRefused);
  EXPECT_EQ(untrusting.verdictTitle(), "Secure Connections Intercepted");
  // The counterpart: a refused connection also fails the probe, but no certificate was seen, so
  // the flag has to stay false or an offline network would be reported as interception.
  EXPECT_FALSE(diagnostics_run(*engine_for("localhost", closed, closed), scheduler, connected).domestic.certificateRefused);
  // Fake IPs expected: the system's real answer for localhost decides
  // before the probes, and only while the tunnel is up.
  connected.fakeIPExpected = true;
  report = diagnostics_run(*healthy, scheduler, connected);
  EXPECT_EQ(report.verdict, DiagnosticVerdict::domainRulesBypassed);
  EXPECT_EQ(report.dns.status, DiagnosticStageStatus::warning);
  EXPECT_TRUE(report.dns.fakeIPExpected);
  EXPECT_TRUE(report.dns.detail.starts_with("127.0.0.1 · Real address, not Fake-IP (")) << report.dns.detail;
  EXPECT_EQ(healthy->verdictTitle(), "Domain Rules Cannot Apply");
  // The last field asks for fake IPs while the tunnel is down. The run drops that expectation, so
  // the same real address passes and the verdict names the tunnel.
  DiagnosticRunInputs down{false, false, kit::RoutingMode::rule, std::nullopt, std::nullopt, true};
  report = diagnostics_run(*healthy, scheduler, down);
  EXPECT_EQ(report.verdict, DiagnosticVerdict::tunnelDisconnected);
  EXPECT_FALSE(report.dns.fakeIPExpected);
  EXPECT_EQ(report.dns.status, DiagnosticStageStatus::passed);

  // The probe can be called without an engine or a scheduler. A malformed URL is reported in the
  // result's detail, not thrown, and with the second argument false a failure is worded as a
  // direct connection.
  auto invalid = ConnectivityDiagnostics::probeURL("not a url", true, std::nullopt);
  EXPECT_EQ(invalid.detail, "Invalid URL");
  auto failed = ConnectivityDiagnostics::probeURL(closed, false, std::nullopt);
  EXPECT_TRUE(failed.detail.starts_with("Direct connection failed: ")) << failed.detail;
  // Work may still be in the pool after the runs have ended. Up to 100 rounds of 50 ms, about 5
  // seconds, let it finish before the scheduler and the server go out of scope.
  for (int i = 0; i < 100 && pool_work_in_flight() > 0; ++i) scheduler.wait_for_posted(std::chrono::milliseconds(50));
}

// A lookup judged against the fake IPs the connection promises, and the
// verdict that follows: a real address is the fault only with fake IPs
// expected; a fake one, a failed lookup or no promise leave it as it was.
TEST(ConnectivityDiagnostics, ARealAddressWhereAFakeIPWasExpectedMeansDomainRulesCannotApply) {
  using S = DiagnosticStageStatus;
  using V = DiagnosticVerdict;
  // Baseline results that raise no fault of their own, so in each case the verdict follows from
  // the lookup and the connected flag.
  const TunnelDiagnosticResult up{true, kit::RoutingMode::rule, std::nullopt, std::nullopt, S::passed, ""};
  const ProbeDiagnosticResult passed{"", 204, std::nullopt, std::nullopt, 10, S::passed, ""};
  auto lookup = [](std::string address, S status) {
    DNSDiagnosticResult dns;
    dns.domain = "www.example.com";
    if (!address.empty()) dns.resolvedIP = address;
    dns.isFakeIP = address.starts_with("198.18.");
    // 1.25 is exact in binary and lies halfway between two tenths; the detail checked below shows
    // it as 1.2.
    dns.latencyMs = 1.25;
    dns.status = status;
    // A marker text: if it survives the judging, the result was left untouched.
    dns.detail = "as resolved";
    return dns;
  };
  struct Case {
    std::string address;
    S status;
    bool connected, expected;
    S judged;
    V verdict;
  };
  // Only the first row has all three conditions for the warning: a real address, a connected
  // tunnel and fake IPs expected. Each later row breaks one of them or fails the lookup, and keeps
  // its status.
  const Case cases[] = {
      {"93.184.216.34", S::passed, true, true, S::warning, V::domainRulesBypassed},
      {"198.18.0.7", S::passed, true, true, S::passed, V::allHealthy},
      {"93.184.216.34", S::passed, true, false, S::passed, V::allHealthy},
      {"93.184.216.34", S::passed, false, true, S::passed, V::tunnelDisconnected},
      {"", S::failed, true, true, S::failed, V::dnsFailed},
  };
  for (const auto& c : cases) {
    auto dns = lookup(c.address, c.status);
    // Changes the result in place, so it has to come before the verdict, which reads the judged
    // status.
    judge_lookup_against_fake_ip(dns, c.connected, c.expected);
    EXPECT_EQ(dns.status, c.judged) << c.address;
    auto tunnel = up;
    tunnel.isConnected = c.connected;
    EXPECT_EQ(decide_diagnostic_verdict(tunnel, dns, passed, passed), c.verdict) << c.address;
    if (c.judged == S::warning) EXPECT_EQ(dns.detail, "93.184.216.34 · Real address, not Fake-IP (1.2 ms)");
    else EXPECT_EQ(dns.detail, "as resolved");
  }
  // A slow proxy comes after the lookup's fault.
  auto real = lookup("93.184.216.34", S::passed);
  // Both faults are present at once: the bypassed lookup and a proxy slowed to a warning. The
  // lookup wins.
  judge_lookup_against_fake_ip(real, true, true);
  auto slow = passed;
  slow.status = S::warning;
  EXPECT_EQ(decide_diagnostic_verdict(up, real, passed, slow), V::domainRulesBypassed);
  // A healthy run without fake IPs claims nothing of them.
  EXPECT_EQ(diagnostic_verdict_explanation(V::allHealthy, false),
            "All network layers, DNS resolution, domestic and outbound proxy tunnels are working properly.");
  // Left out, the second argument gives the same text as a run with fake IPs.
  EXPECT_EQ(diagnostic_verdict_explanation(V::allHealthy),
            "All network layers, Fake-IP resolution, domestic and outbound proxy tunnels are working properly.");
  EXPECT_EQ(diagnostic_verdict_name(V::domainRulesBypassed), "domainRulesBypassed");
}

TEST(ConnectivityDiagnostics, ProxyProbeTimingsAndTheSavedReport) {
  using S = DiagnosticStageStatus;
  // The limits are inclusive: 1500 and 2000 still pass, while 2001 or 1501 is enough for a warning
  // even when the other value is low. A missing second value is no fault, but a 500 or a missing
  // HTTP code fails however fast the probe was.
  EXPECT_EQ(proxy_probe_status(204, 1500, 2000), S::passed);
  EXPECT_EQ(proxy_probe_status(204, 1500, 2001), S::warning);
  EXPECT_EQ(proxy_probe_status(200, 1501, 100), S::warning);
  EXPECT_EQ(proxy_probe_status(200, std::nullopt, 100), S::passed);
  EXPECT_EQ(proxy_probe_status(500, 10, 100), S::failed);
  EXPECT_EQ(proxy_probe_status(std::nullopt, std::nullopt, 100), S::failed);
  EXPECT_EQ(diagnostic_verdict_title(DiagnosticVerdict::offlineOrCaptive), "Local Network Offline / Captive Portal");

  // Named after the UTC day: 23:59:59.999 and the next midnight differ.
  const kit::Date lastMs = kit::date_from_unix_ms(1'798'761'599'999);  // 2026-12-31T23:59:59.999Z
  EXPECT_EQ(diagnostic_report_file_name(lastMs), "Corvane-Diagnostics-2026-12-31");
  EXPECT_EQ(diagnostic_report_file_name(lastMs + std::chrono::milliseconds(1)), "Corvane-Diagnostics-2027-01-01");
  // 20 characters of prefix and 10 of date make 30, so the name carries no extension.
  EXPECT_EQ(diagnostic_report_file_name(lastMs).size(), 30u);

  kit::testing::TempDir dir;
  const kit::Bytes bytes = {'{', '"', 'a', '"', ':', '1', '}'};
  const auto file = dir.path() / "report.json";
  ASSERT_TRUE(save_diagnostic_report(file, bytes).ok());
  std::ifstream in(file, std::ios::binary);
  // Stream buffer iterators read the raw bytes without skipping whitespace, so this compares the
  // exact file content.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"a\":1}");
  // The parent folder does not exist and is not created; the failure comes back as an error with a
  // message fit for display.
  auto refused = save_diagnostic_report(dir.path() / "missing" / "report.json", bytes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description, "The diagnostic report could not be saved.");
}

}  // namespace
}  // namespace app
