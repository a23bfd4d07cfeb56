/*
 * Supplies the surroundings of a tunnel lifecycle test: real loopback HTTP endpoints, a scripted
 * engine and a recording selection service. A provider message reaches FakeEngine through the
 * connection's responder, is decoded and logged, changes or reads the group state, and goes back
 * encoded. RecordingProxySelection passes the automatic choice to the model's real service and
 * keeps the rest in memory. Tests install the engine and attach the service before starting the
 * flow, then use settle to drive the scheduler until the expected state holds.
 */
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/model/tunnel/model_test_fixture.h"
#include "desktop/model/selection/model_proxy_selection_services.h"
#include "kit/codecs/provider_message_codec.h"

namespace app::testing {

// A plain-HTTP server on the loopback answering every request with one
// status and an empty body; it keeps the request lines it saw.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel for a free one, so servers
    // in parallel tests do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    // Only getsockname reveals the port the kernel chose; url() depends on it.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The thread starts last, when the socket is listening and every member it touches has been
    // constructed.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown wakes the blocked accept4 with an error, which ends serve(); join
  // waits for that; only then is the descriptor closed, so its number cannot be reused while the
  // thread still holds it.
  ~LoopbackHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/generate_204"; }
  void setStatus(int status) { status_ = status; }
  // Returns a copy made under the lock, since the serving thread may append at any moment.
  std::vector<std::string> requestLines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  void serve() {
    while (true) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[1024];
      // The blank line that ends the headers may arrive split over several reads, so the search
      // runs over the whole text gathered so far. A closed or failed connection also ends the
      // loop.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // The line is stored before the answer is sent, so a client that has its response will
        // find its request in requestLines().
        std::lock_guard guard(mutex_);
        // For "GET /generate_204 HTTP/1.1\r\nHost: ..." this keeps "GET /generate_204 HTTP/1.1".
        // With no line break, find gives npos and the whole text is kept, which is an empty string
        // for a connection that sent nothing.
        lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      const auto answer = "HTTP/1.1 " + std::to_string(status_.load()) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because setStatus runs on the test's thread while serve() reads it for each answer.
  std::atomic<int> status_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// An address on the loopback where nothing listens.
inline std::string closed_loopback_url() {
  // Binds to port 0 to learn a free port and closes the socket without ever listening, so a
  // connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/generate_204";
}

// The engine behind the scripted provider: groups with members and a
// selection, a delay per member (none: it does not answer), and the
// routing mode; it keeps every request it was sent.
struct FakeEngine {
  using Req = kit::ProxySelectionProviderRequest;
  using Resp = kit::ProxySelectionProviderResponse;

  std::map<std::string, kit::ProxySelectionState> groups;
  // A member missing here and one stored with std::nullopt both count as not answering.
  std::map<std::string, std::optional<std::uint32_t>> delays;
  // A select of the group answers this member instead.
  std::map<std::string, std::string> selectAnswers;
  // An active probe of the group answers these results instead.
  std::map<std::string, std::vector<kit::ProxyLatencyResult>> activeAnswers;
  std::set<kit::RoutingMode> refusedModes;
  // Maps a requested mode to the one reported as applied; a mode without an entry is reported as
  // requested.
  std::map<kit::RoutingMode, kit::RoutingMode> appliedModes;
  std::uint32_t closed = 0;
  std::vector<Req> requests;

  // The responder captures this, so the engine must stay at its address and outlive the session's
  // use of it.
  void install(ScriptedProviderConnection& session) {
    session.responder = [this](const kit::Bytes& message) { return answer(message); };
  }
  std::optional<std::uint32_t> delay(const std::string& member) const {
    auto it = delays.find(member);
    return it == delays.end() ? std::nullopt : it->second;
  }
  // T is one of the request alternatives; the result copies those requests in the order they came
  // in.
  template <typename T>
  std::vector<T> sent() const {
    std::vector<T> out;
    for (const auto& r : requests)
      if (auto* v = std::get_if<T>(&r.kind)) out.push_back(*v);
    return out;
  }

  // Messages that cannot be decoded get no answer and are not logged. Decoded ones are logged
  // before they are handled, so refused requests show up in sent() too.
  std::optional<kit::Bytes> answer(const kit::Bytes& message) {
    auto request = kit::ProxySelectionProviderMessageCodec::decodeRequest(message);
    if (!request.ok()) return std::nullopt;
    requests.push_back(*request);
    // This failure stands unless a branch below replaces it, so a request kind without a branch is
    // answered as invalid.
    Resp response = Resp::failure(kit::ProxySelectionProviderFailure::invalidRequest);
    if (auto* q = std::get_if<Req::Snapshot>(&request->kind)) {
      // Indexing creates a missing group, so an unknown name is answered with a default state
      // instead of a failure.
      response = {Resp::SelectionState{groups[q->group]}};
    } else if (auto* q = std::get_if<Req::Select>(&request->kind)) {
      auto& state = groups[q->group];
      auto it = selectAnswers.find(q->group);
      // The answer is also stored. If member b is requested and selectAnswers holds c for the
      // group, the reply says c and so does the next snapshot. Membership is not checked.
      state.selected = it == selectAnswers.end() ? q->member : it->second;
      response = {Resp::SelectionState{state}};
    } else if (auto* q = std::get_if<Req::Latency>(&request->kind)) {
      kit::ProxyLatencyState state;
      for (const auto& member : groups[q->group].members) state.results.push_back({member, delay(member)});
      response = {Resp::LatencyState{state}};
    } else if (auto* q = std::get_if<Req::ActiveLatency>(&request->kind)) {
      kit::ProxyLatencyState state;
      // A scripted answer wins; otherwise only the selected member is measured, and a group
      // without a selection yields an empty result list.
      if (auto it = activeAnswers.find(q->group); it != activeAnswers.end()) {
        state.results = it->second;
      } else if (auto selected = groups[q->group].selected) {
        state.results.push_back({*selected, delay(*selected)});
      }
      response = {Resp::LatencyState{state}};
    } else if (auto* q = std::get_if<Req::SetRoutingMode>(&request->kind)) {
      // Refusal is tested first, so a mode in both refusedModes and appliedModes is rejected.
      if (refusedModes.count(q->mode)) {
        response = Resp::failure(kit::ProxySelectionProviderFailure::rejected);
      } else {
        auto it = appliedModes.find(q->mode);
        response = {Resp::RoutingModeApplied{it == appliedModes.end() ? q->mode : it->second}};
      }
    } else if (std::get_if<Req::CloseConnections>(&request->kind)) {
      response = {Resp::ClosedConnections{closed}};
    } else if (std::get_if<Req::Diagnostics>(&request->kind)) {
      response = {Resp::Diagnostics{}};
    }
    auto bytes = kit::ProxySelectionProviderMessageCodec::encode(response);
    if (!bytes.ok()) return std::nullopt;
    return *bytes;
  }
};

// The selection feature as the lifecycle sees it: the automatic choice
// goes through the model's own selection feature once `attach`ed (the
// real provider round trip), the stores live in memory, and every call is
// counted.
struct RecordingProxySelection final : ProxySelectionServices {
  // Empty until attach is called, which must happen before an automatic selection unless
  // failAutomatic is set.
  std::unique_ptr<ModelProxySelectionServices> real;
  void attach(TunnelManager& model) { real = std::make_unique<ModelProxySelectionServices>(model); }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> verified;  // group, member
  std::vector<std::pair<std::string, std::string>> user;
  kit::ProxySelections stored;
  std::vector<std::string> latencyGroups;
  std::vector<std::pair<std::string, std::string>> requested;
  // Stays set after use, so automatic selections keep failing until the test resets it.
  std::optional<kit::Error> failAutomatic;

  Task<kit::Result<kit::ProxySelectionState>> runAutomaticRouteSelection(const kit::ProxyGroupConfigurationSummary& group,
                                                                         ProviderMessageClient& client,
                                                                         std::optional<std::string> preferred) override {
    if (failAutomatic) co_return *failAutomatic;
    auto task = real->runAutomaticRouteSelection(group, client, std::move(preferred));
    co_return co_await task;
  }
  void recordLatencyMeasurements(const kit::ProxyLatencyState&, const std::string& group) override {
    latencyGroups.push_back(group);
  }
  Task<void> requestProxySelection(std::string group, std::string member) override {
    requested.emplace_back(std::move(group), std::move(member));
    co_return;
  }
  kit::Result<void> recordVerifiedSelection(const kit::ProxySelectionState& state, const std::string& group,
                                            const std::string&) override {
    std::lock_guard guard(mutex);
    // A state without a selection is recorded with an empty member name. Unlike a user selection,
    // this leaves stored unchanged.
    verified.emplace_back(group, state.selected.value_or(""));
    return kit::ok();
  }
  kit::Result<void> recordUserSelection(const std::string& group, const std::string& member,
                                        const std::vector<std::string>&, const std::string&) override {
    std::lock_guard guard(mutex);
    user.emplace_back(group, member);
    stored[group] = member;
    return kit::ok();
  }
  kit::Result<kit::ProxySelections> userSelections(const std::string&) override {
    std::lock_guard guard(mutex);
    return stored;
  }
};

// Runs the model until `done` holds: posted work from pool threads first,
// then the virtual clock in small steps. Bounded, never sleeps for time.
template <typename Pred>
bool settle(ModelFixture& f, Pred done, int steps = 400) {
  // With 400 steps the virtual clock moves at most 400 x 250 ms = 100 s. It advances only when the
  // wait reports no posted work, so work from pool threads goes ahead of timers.
  for (int i = 0; i < steps; ++i) {
    f.scheduler.run_pending();
    if (done()) return true;
    if (!f.scheduler.wait_for_posted(std::chrono::milliseconds(20))) f.scheduler.advance(250ms);
  }
  // The last step may have advanced the clock or received work after its check, so pending work
  // runs once more before the final verdict.
  f.scheduler.run_pending();
  return done();
}

inline kit::ProxyGroupConfigurationSummary group_summary(std::string name, std::string type,
                                                         std::vector<std::string> members) {
  kit::ProxyGroupConfigurationSummary g;
  g.name = std::move(name);
  g.type = std::move(type);
  // The count is read before the members are moved away in the next statement; afterwards the
  // parameter's size could no longer be relied on.
  g.memberCount = static_cast<std::int64_t>(members.size());
  g.members = std::move(members);
  return g;
}

}  // namespace app::testing
