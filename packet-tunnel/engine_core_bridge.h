#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/core/app_group.h"
#include "kit/core/app_log.h"
#include "kit/core/work_queue.h"
#include "packet-tunnel/bridge_errors.h"
#include "packet-tunnel/core_bridge.h"
#include "packet-tunnel/engine_interface.h"
#include "packet-tunnel/packet_flow.h"

namespace corvane::tunnel {

// What a bridge needs from its process.
struct BridgeEnvironment {
  EngineInterface engine;
  EngineLifecycleGate* gate = &EngineLifecycleGate::shared();
  // The application-group root; its "Runtime" directory is the engine's.
  std::function<kit::Result<kit::AppGroupRoot>()> applicationGroup;
  std::chrono::milliseconds admissionTimeout{15000};
  std::chrono::milliseconds readinessTimeout{20000};
  std::chrono::milliseconds resetTimeout{3000};
};

// The provider's one way into the engine of its process: starts it on a
// worker thread of its own, moves packets between the system's packet
// flow and the engine, waits for readiness, restores selections, serves
// the control calls and stops the engine.
class EngineCoreBridge final : public CoreBridge, public std::enable_shared_from_this<EngineCoreBridge> {
 public:
  static constexpr std::size_t kQueueLimit = 4096;
  // The same bound in bytes: 4096 packets of the 1500-byte MTU. An
  // offloaded packet stands for up to 64 KB, so while the system refuses
  // writes a queue bounded by count alone could hold 256 MB.
  static constexpr std::size_t kQueueByteLimit = kQueueLimit * 1500;
  static constexpr std::size_t kBatchSize = 32;
  static constexpr std::chrono::milliseconds kRetryDelay{2};
  static constexpr std::size_t kTelemetryBufferBytes = 1024 * 1024;

  static std::shared_ptr<EngineCoreBridge> make(std::shared_ptr<PacketFlow> flow, BridgeEnvironment environment);
  ~EngineCoreBridge() override;

  kit::Result<void> start(const kit::TunnelConfiguration& configuration, const kit::ProviderLaunchSnapshot& snapshot,
                          Completion completion) override;
  std::optional<EngineLifecycleGate::StopHandle> stopCore() override;

  kit::Result<kit::ProxySelectionState> selectorSnapshot(const std::string& group) override;
  kit::Result<void> setRoutingMode(kit::RoutingMode mode) override;
  kit::Result<kit::ProxySelectionState> selectProxy(const std::string& group, const std::string& member) override;
  kit::Result<kit::ProxyLatencyState> testLatency(const std::string& group, const std::string& url,
                                                  std::uint32_t timeoutMilliseconds) override;
  kit::Result<kit::ProxyLatencyState> testActiveLatency(const std::string& group, const std::string& url,
                                                        std::uint32_t timeoutMilliseconds) override;
  kit::Result<kit::NetworkTelemetrySnapshot> telemetrySnapshot(std::uint16_t maximumConnections) override;
  kit::Result<std::uint64_t> closeConnections(kit::ByteView request) override;
  kit::Result<kit::DataPlaneDiagnosticSnapshot> diagnosticsSnapshot() override;
  kit::Result<void> resetNetworkState(std::uint32_t interfaceIndex) override;
  std::mutex& controlLock() override { return control_lock_; }
  void setUnexpectedStopHandler(std::function<void(kit::Error)> handler) override;

  // The engine's packet output callback (context: the bridge).
  static void packet_output(const std::uint8_t* packet, std::size_t length, std::uint32_t ip_version, void* context);
  // Its offloaded form, installed when the flow takes offloaded packets: a
  // TCP packet of up to 64 KB standing for segments of `segment_size`
  // payload bytes (0: a plain packet).
  static void packet_output_offloaded(const std::uint8_t* packet, std::size_t length, std::uint32_t ip_version,
                                      std::uint32_t segment_size, void* context);
  // And, installed beside it, an offloaded TCP packet with a payload in up
  // to kMaxPacketParts runs (its headers, then its payload).
  static void packet_output_parts(const SkarnPacketPart* parts, std::size_t count, std::size_t length,
                                  std::uint32_t ip_version, std::uint32_t segment_size, void* context);
  // The engine's pull of the flow's packets on its own thread (context:
  // the bridge), set where the flow can be read there.
  static std::size_t packet_pull(void* context);
  // `segment_size` 0: a plain packet; otherwise an offloaded one, which
  // counts as one packet of the queue like any other.
  void enqueueOutgoingPacket(Packet packet, std::uint32_t ip_version, std::uint16_t segment_size = 0);
  std::size_t pending_packet_count() const;
  bool is_active() const;

  // The selections a start restores: saved ones of "select" groups (kind
  // compared without case) and of "GLOBAL", with "GLOBAL" -> "DIRECT" when
  // none is saved for it.
  static kit::ProxySelections restorable_selections(const std::string& profile, const kit::ProxySelections& saved);

 private:
  struct State {
    bool isActive = false;
    bool bridgeInstalled = false;
    bool startupFinished = false;
    std::shared_ptr<EngineCoreBridge> retainedContext;
    std::optional<kit::Error> failure;
    std::optional<std::uint64_t> generation;
  };
  struct EngineArguments {
    std::shared_ptr<CompletionGroup> group;
    std::uint64_t generation = 0;
    std::array<std::int32_t, 3> dns{};
    kit::LocalProxySettings localProxy;
    std::string profile;
    std::string runtimeDirectory;
    kit::Bytes cacheKey;
    std::uint32_t mtu = 1500;
    std::uint32_t routingMode = 0;
  };

  EngineCoreBridge(std::shared_ptr<PacketFlow> flow, BridgeEnvironment environment);

  static void run_engine_worker(std::weak_ptr<EngineCoreBridge> weak, EngineArguments arguments);
  static void await_readiness(std::weak_ptr<EngineCoreBridge> weak, kit::ProxySelections selections, Completion completion);
  void deliver(const Completion& completion, std::optional<kit::Error> error);
  void stop_after_failure();
  kit::Result<void> restoreSelections(const kit::ProxySelections& selections);

  void armRead();
  void handleReadPackets(std::span<const ReadPacket> packets);
  // One packet of the engine's output: written at once or queued.
  void output(std::span<const std::uint8_t> packet, std::uint32_t ip_version, std::uint16_t segment_size);
  // An offloaded TCP packet given in runs (headers, payload): written at
  // once from them, or joined and queued.
  void output_parts(std::span<const std::span<const std::uint8_t>> parts, std::size_t length, std::uint32_t ip_version,
                    std::uint16_t segment_size);
  // True when `write` (a write of the flow's at once) ran and the flow took
  // the packet; it runs only while nothing waits in the queue or is being
  // written, so the order stays.
  template <typename Write>
  bool write_now(Write&& write) {
    if (!begin_write_now()) return false;
    const bool written = is_active() && write();
    end_write_now();
    return written;
  }
  bool begin_write_now();
  void end_write_now();
  void flushOutgoingPackets();

  kit::Result<void> readiness_check();
  kit::Result<kit::ProxySelectionState> snapshot_read(const std::string& group);
  kit::Result<kit::ProxySelectionState> select_locked(const std::string& group, const std::string& member);
  kit::Result<kit::ProxyLatencyState> latency_call(bool active, const std::string& group, const std::string& url,
                                                   std::uint32_t timeoutMilliseconds);

  std::shared_ptr<PacketFlow> flow_;
  BridgeEnvironment env_;
  kit::Logger log_ = kit::AppLog::logger(kit::LogCategory::tunnelCore);

  std::mutex lifecycle_lock_;
  std::mutex control_lock_;
  mutable std::mutex state_lock_;
  State state_;
  std::function<void(kit::Error)> unexpected_stop_;  // under state_lock_

  std::mutex reset_lock_;
  bool reset_in_flight_ = false;
  std::vector<std::uint8_t> telemetry_buffer_;

  mutable std::mutex outgoing_lock_;
  std::deque<Packet> pending_packets_;
  std::deque<int> pending_protocols_;
  std::deque<std::uint16_t> pending_segments_;
  std::size_t pending_bytes_ = 0;  // of pending_packets_  // beside each packet: 0, or its segment size
  bool offloaded_output_ = false;               // set by start: the engine hands offloaded packets
  bool flush_scheduled_ = false;
  bool writing_now_ = false;  // a packet is being written at once

  // Last members: their threads stop before the fields above go.
  std::shared_ptr<kit::SerialQueue> packet_queue_;
  std::shared_ptr<kit::SerialQueue> reset_queue_;
};

// Names crossing into the engine: 1 to 1024 bytes of UTF-8 without NUL.
bool is_engine_name(const std::string& name);
// Test URLs: 1 to 2048 bytes without NUL beginning "http://" or "https://".
bool is_test_url(const std::string& url);

}  // namespace corvane::tunnel
