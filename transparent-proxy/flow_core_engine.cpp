#include "transparent-proxy/flow_core_engine.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kit/codecs/engine_blob_codecs.h"
#include "skarn-ffi/include/skarn_flow.h"

namespace corvane::transparent {

kit::Error flow_core_error(std::uint32_t status) {
  return kit::make_error("flowCoreEngine", "status " + std::to_string(status) + ": " + skarn_flow_status_message(status));
}

std::optional<std::uint8_t> flow_core_error_status(const kit::Error& error) {
  if (error.code != "flowCoreEngine" || error.description.rfind("status ", 0) != 0) return std::nullopt;
  unsigned value = 0;
  std::size_t i = 7;
  if (i >= error.description.size()) return std::nullopt;
  for (; i < error.description.size() && error.description[i] >= '0' && error.description[i] <= '9'; ++i)
    value = value * 10 + static_cast<unsigned>(error.description[i] - '0');
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::string reset_outcome_description(EngineNetworkResetOutcome outcome) {
  switch (outcome) {
    case 0: return "reset";
    case 1: return "busy";
    case 2: return "interfaceUnknown";
    default: return "failed";
  }
}

namespace {

// Waits for one completion of an asynchronous flow call.
struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::uint32_t status = 0;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> endpoint;
  bool end_of_stream = false;

  void reset() {
    finished = false;
    status = 0;
    data.clear();
    endpoint.clear();
    end_of_stream = false;
  }
  void finish(std::uint32_t s) {
    std::lock_guard lock(mutex);
    status = s;
    finished = true;
    done.notify_all();
  }
  std::uint32_t wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    return status;
  }
  static void on_write(void* context, uint32_t status, uint64_t) { static_cast<Completion*>(context)->finish(status); }
  static void on_udp_read(void* context, uint32_t status, const SkarnFlowDatagram* datagrams, size_t count, bool eof,
                          uint64_t) {
    auto* c = static_cast<Completion*>(context);
    {
      std::lock_guard lock(c->mutex);
      if (count > 0) {
        c->data.assign(datagrams[0].payload, datagrams[0].payload + datagrams[0].payload_len);
        c->endpoint.assign(datagrams[0].endpoint, datagrams[0].endpoint + datagrams[0].endpoint_len);
      }
      c->end_of_stream = eof;
    }
    c->finish(status);
  }
};

class SkarnFlowCoreEngine final : public FlowCoreEngine {
 public:
  SkarnFlowCoreEngine(SkarnFlowEngine* engine, FlowCoreEngineConfiguration configuration)
      : engine_(engine), configuration_(configuration) {}

  ~SkarnFlowCoreEngine() override {
    // Every relay ends (its flow cancelled, its socket shut) before the
    // engine goes.
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      for (auto* s : sessions_) s->cancel();
      idle_.wait(lock, [&] { return sessions_.empty(); });
    }
    skarn_flow_engine_destroy(engine_);
  }

  bool relayTcp(TcpFlowComponents components, const std::optional<FlowSourceApp>& app, std::uint64_t maximumBytes,
                Ended ended) override {
    auto remote = components.destination.record();
    if (!remote.ok()) return false;
    auto app_record = app ? app->record() : std::nullopt;
    SkarnFlow* flow = nullptr;
    auto status = skarn_flow_tcp_create_v2(engine_, nullptr, 0, remote->data(), remote->size(),
                                           app_record ? app_record->data() : nullptr,
                                           app_record ? app_record->size() : 0, &flow);
    if (status != 0) return false;
    // The engine takes the application's socket and relays it as it does
    // its own listeners' connections (in the kernel, with splice, to a
    // DIRECT upstream), holding at most one relay buffer of it at once.
    // Moving the bytes here instead, a read or write call per chunk handed
    // to an engine worker and waited for by a host thread, held a download
    // to about a third of the kernel's rate.
    auto* session = new Session(this, flow, std::move(ended));
    if (!admit(session)) return false;
    session->running = 1;
    if (skarn_flow_tcp_activate_socket_v1(flow, components.socket.release(), session, &Session::on_tcp_relay_ended,
                                          0) != 0) {
      // The engine closed the socket. A refused flow is the caller's to
      // count, so its end is not reported.
      session->ended = nullptr;
      finish(session);
      return false;
    }
    return true;
  }

  bool relayUdp(UdpFlowComponents components, const std::optional<FlowSourceApp>& app, std::uint64_t maximumBytes,
                Ended ended) override {
    auto local = components.localSource.record();
    if (!local.ok()) return false;
    auto app_record = app ? app->record() : std::nullopt;
    SkarnFlow* flow = nullptr;
    auto status = skarn_flow_udp_create_v2(engine_, local->data(), local->size(),
                                           app_record ? app_record->data() : nullptr,
                                           app_record ? app_record->size() : 0, &flow);
    if (status != 0) return false;
    if (skarn_flow_activate(flow) != 0) {
      skarn_flow_destroy(flow);
      return false;
    }
    auto* session = new Session(this, flow, std::move(ended));
    session->port = components.port;
    if (!admit(session)) return false;
    session->start_udp(configuration_.maximumUdpPayloadBytes);
    return true;
  }

  kit::Result<void> selectProxy(const std::string& group, const std::string& member) override {
    auto s = skarn_flow_selector_select_v1(engine_, group.data(), group.size(), member.data(), member.size());
    if (s != 0) return flow_core_error(s);
    return kit::ok();
  }

  kit::Result<kit::ProxySelectionState> selectorSnapshot(const std::string& group) override {
    std::size_t length = 0;
    auto s = skarn_flow_selector_snapshot_v1(engine_, group.data(), group.size(), nullptr, 0, &length);
    if (s != 0 && s != 6) return flow_core_error(s);
    std::vector<std::uint8_t> buffer(length);
    s = skarn_flow_selector_snapshot_v1(engine_, group.data(), group.size(), buffer.data(), buffer.size(), &length);
    if (s != 0) return flow_core_error(s);
    buffer.resize(length);
    return kit::decode_selector_snapshot(buffer);
  }

  kit::Result<kit::ProxyLatencyState> testLatency(const std::string& group, const std::string& url,
                                                  std::uint32_t timeout, bool active) override {
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::size_t written = 0;
    auto call = active ? &skarn_flow_selector_active_latency_v1 : &skarn_flow_selector_latency_v1;
    auto s = call(engine_, group.data(), group.size(), url.data(), url.size(), timeout, buffer.data(), buffer.size(),
                  &written);
    if (s != 0) return flow_core_error(s);
    buffer.resize(written);
    return kit::decode_latency_results(buffer);
  }

  kit::Result<kit::NetworkTelemetrySnapshot> telemetrySnapshot(std::uint16_t maximumConnections) override {
    std::vector<std::uint8_t> buffer(1024 * 1024);
    std::size_t written = 0;
    auto s = skarn_flow_telemetry_snapshot_v4(engine_, maximumConnections, buffer.data(), buffer.size(), &written);
    if (s != 0) return flow_core_error(s);
    buffer.resize(written);
    return kit::NetworkTelemetryCodec::decode(buffer);
  }

  kit::Result<void> setRoutingMode(kit::RoutingMode mode) override {
    auto s = skarn_flow_engine_set_routing_mode_v1(engine_, static_cast<std::uint32_t>(mode));
    if (s != 0) return flow_core_error(s);
    return kit::ok();
  }

  kit::Result<std::uint64_t> closeConnections(kit::ByteView request) override {
    std::uint64_t closed = 0;
    auto s = skarn_flow_close_connections_v1(engine_, request.data(), request.size(), &closed);
    if (s != 0) return flow_core_error(s);
    return closed;
  }

  EngineNetworkResetOutcome resetNetworkState(std::uint32_t interfaceIndex) override {
    switch (skarn_flow_engine_reset_network_state_v1(engine_, interfaceIndex)) {
      case 0: return 0;
      case 5: return 1;
      case 1: return 2;
      default: return 3;
    }
  }

 private:
  // One relayed flow. A TCP flow is the engine's alone (its end is reported
  // once); a UDP flow has a thread each way between the application's port
  // and the engine's flow. The last of them destroys the flow.
  struct Session {
    Session(SkarnFlowCoreEngine* owner, SkarnFlow* flow, Ended ended)
        : owner(owner), flow(flow), ended(std::move(ended)) {}
    SkarnFlowCoreEngine* owner;
    SkarnFlow* flow;
    std::shared_ptr<DatagramPort> port;
    Ended ended;
    std::atomic<int> running{0};
    std::atomic<bool> cancelled{false};

    void cancel() {
      if (cancelled.exchange(true)) return;
      skarn_flow_cancel(flow);
      if (port) port->close();
    }
    void thread_done() {
      if (--running == 0) owner->finish(this);
    }
    // On an engine worker, where the flow cannot be destroyed: the end is
    // taken over by a thread of its own.
    static void on_tcp_relay_ended(void* context, uint32_t, uint64_t) {
      std::thread([session = static_cast<Session*>(context)] { session->thread_done(); }).detach();
    }

    void start_udp(std::size_t maximum_payload) {
      running = 2;
      auto writes = std::make_shared<std::mutex>();
      port->receive(
          [this, writes](DatagramPort::Datagram d) {
            // Application -> engine, on the port's thread, one at a time.
            if (cancelled) return;
            auto endpoint = d.remote.record();
            if (!endpoint.ok()) return;
            std::lock_guard lock(*writes);
            SkarnFlowDatagram datagram{d.payload.data(), d.payload.size(), endpoint->data(), endpoint->size()};
            Completion c;
            if (skarn_flow_udp_write(flow, &datagram, 1, &c, &Completion::on_write, 0) == 0) c.wait();
          },
          [this] {
            cancel();
            thread_done();
          });
      std::thread([this, maximum_payload] {
        // Engine -> application.
        Completion c;
        for (;;) {
          c.reset();
          auto s = skarn_flow_udp_read(flow, 1, maximum_payload, &c, &Completion::on_udp_read, 0);
          if (s != 0) break;
          s = c.wait();
          if (s == 6) continue;  // a datagram too large for the application is dropped
          if (s != 0 || c.end_of_stream) break;
          auto from = FlowEndpoint::fromRecord(c.endpoint);
          if (from.ok()) port->send(c.data, *from);
        }
        cancel();
        thread_done();
      }).detach();
    }
  };

  bool admit(Session* session) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      skarn_flow_destroy(session->flow);
      delete session;
      return false;
    }
    sessions_.insert(session);
    return true;
  }

  void finish(Session* session) {
    // On a relay thread of the session: the flow's callbacks are done.
    // Marked cancelled under the lock first, so the engine's end, which
    // cancels every session still in the set, leaves this flow alone while
    // it is destroyed and its end reported.
    {
      std::lock_guard lock(mutex_);
      session->cancelled = true;
    }
    skarn_flow_destroy(session->flow);
    // The end is reported while the session is still in the set: the
    // engine's end waits for the set to empty, so whoever sees the engine
    // gone has seen every end (reported after leaving the set, an end could
    // come after the engine, and the state its caller kept, were gone).
    if (session->ended) session->ended();
    {
      std::lock_guard lock(mutex_);
      sessions_.erase(session);
      delete session;
      if (sessions_.empty()) idle_.notify_all();
    }
  }

  SkarnFlowEngine* engine_;
  FlowCoreEngineConfiguration configuration_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<Session*> sessions_;
  bool stopping_ = false;
};

}  // namespace

kit::Result<std::shared_ptr<FlowCoreEngine>> make_skarn_flow_engine(const std::string& profile,
                                                                    const std::filesystem::path& runtimeDirectory,
                                                                    const FlowCoreEngineConfiguration& configuration) {
  SkarnFlowSettings settings{20, configuration.workerThreads, configuration.queueDepth,
                             configuration.maximumTcpChunkBytes, configuration.maximumUdpPayloadBytes};
  const std::string dir = runtimeDirectory.string();
  SkarnFlowEngine* engine = nullptr;
  auto status = skarn_flow_engine_create(reinterpret_cast<const uint8_t*>(profile.data()), profile.size(),
                                         reinterpret_cast<const uint8_t*>(dir.data()), dir.size(), &settings, &engine);
  if (status != 0) return flow_core_error(status);
  if (configuration.routingMode != kit::RoutingMode::rule) {
    (void)skarn_flow_engine_set_routing_mode_v1(engine, static_cast<std::uint32_t>(configuration.routingMode));
  }
  return std::shared_ptr<FlowCoreEngine>(new SkarnFlowCoreEngine(engine, configuration));
}

}  // namespace corvane::transparent
