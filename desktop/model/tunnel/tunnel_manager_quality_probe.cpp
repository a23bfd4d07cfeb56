// The connection quality probe: does a plain HTTP request leave the
// machine and come back through the route in force? The status probe
// answers the HTTP status of one request (retried once on a fresh session
// after a connectivity error); the 204 check succeeds only on 204. The
// probe publishes nothing; its callers decide what the answer means.
#include "desktop/model/lifecycle/quality_probe_session.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/tunnel/tunnel_manager.h"

#include <algorithm>

namespace app {
namespace {

constexpr Duration kQualityProbeLimit = 10s;

bool is_connectivity_error(const kit::Error& error) {
  static constexpr std::string_view codes[] = {"notConnectedToInternet", "networkConnectionLost",
                                               "cannotConnectToHost", "dnsLookupFailed", "timedOut"};
  return std::find(std::begin(codes), std::end(codes), error.code) != std::end(codes);
}

// The endpoint with its query replaced by one fresh cache-busting item.
std::optional<std::string> probe_request_url(const std::string& endpoint, const std::string& token) {
  if (endpoint.rfind("http://", 0) != 0) return std::nullopt;
  auto base = endpoint.substr(0, endpoint.find_first_of("?#"));
  return base + "?corvane=" + token;
}

std::string upper_uuid() {
  auto id = kit::make_uuid();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
  return id;
}

}  // namespace

Task<kit::Result<int>> TunnelManager::checkConnectionQuality(Duration timeout) {
  auto url = probe_request_url(qualityProbeURL_, upper_uuid());
  if (!url) co_return tunnel_errors::noResponsiveProxy();
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  auto session = QualityProbeSession::shared(false);
  auto first = [session, request = *url, limit] { return session->get(request, limit); };
  auto answer = co_await runDetached(scheduler_, std::move(first));
  if (!answer.ok() && is_connectivity_error(answer.error())) {
    // A route that may have changed: a fresh session, the same request.
    (void)QualityProbeSession::shared(true);
    auto fresh = QualityProbeSession::shared(false);
    auto retry = [fresh, request = *url, limit] { return fresh->get(request, limit); };
    answer = co_await runDetached(scheduler_, std::move(retry));
  }
  if (!answer.ok() && answer.error().code == "badServerResponse") co_return tunnel_errors::noResponsiveProxy();
  co_return answer;
}

Task<kit::Result<void>> TunnelManager::checkConnectionQuality() {
  auto status = co_await checkConnectionQuality(kQualityProbeLimit);
  if (!status.ok()) {
    (void)QualityProbeSession::shared(true);
    status = co_await checkConnectionQuality(kQualityProbeLimit);
  }
  if (!status.ok()) co_return std::move(status).error();
  if (*status != 204) co_return tunnel_errors::noResponsiveProxy();
  co_return kit::ok();
}

}  // namespace app
