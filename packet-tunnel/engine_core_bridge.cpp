/*
 * Connects a packet flow to the packet engine and exposes the engine's control calls as checked
 * results. start() validates the launch snapshot, passes the lifecycle gate, installs the packet
 * callbacks and then leaves two detached threads: one sits inside the engine's start call, the
 * other polls for readiness and reports the outcome. Packets from the engine are written straight
 * to the flow or wait in a bounded queue; packets read from the flow go in as batches. state_lock_
 * guards the run's state, outgoing_lock_ the queue, control_lock_ most control calls and
 * lifecycle_lock_ start against stop. stopCore() drops the generation before it shuts the engine
 * down, which is how the worker tells an ordinary stop from a failure.
 */
#include "packet-tunnel/engine_core_bridge.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "kit/codecs/close_request_codec.h"
#include "kit/codecs/engine_blob_codecs.h"
#include "kit/core/bytes.h"
#include "kit/core/profile_key_store.h"
#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/stores/routing_resource_store.h"

namespace corvane::tunnel {
namespace {

using Sel = PacketTunnelSelectorError;
// Upper bound for a length the engine reports, checked in snapshot_read() before a buffer of that
// size is allocated.
constexpr std::size_t kMaximumSnapshotBytes = 1024 * 1024;
// Comes to 8 + 64 * 1032 = 66056 bytes. The buffer is allocated per call, so a test running at the
// same time has its own.
constexpr std::size_t kLatencyBufferBytes = 8 + 64 * (4 + 1024 + 4);
constexpr std::size_t kActiveLatencyBufferBytes = 4 + 1024 + 4 + 8;
constexpr std::size_t kDiagnosticsBytes = 104;
constexpr std::size_t kTailCharacters = 500;

kit::Error fail(Sel kind) { return selector_error(kind); }

// Gives nullopt when the status maps to no error. The call kind goes along because the mapping
// depends on it as well as on the number.
std::optional<kit::Error> status_error(std::uint32_t status, EngineCall call) {
  if (auto kind = map_engine_status(status, call)) return fail(*kind);
  return std::nullopt;
}

// Keeps the end of the text: of 620 bytes, those from offset 120 on. It counts bytes, so the cut
// can fall inside a multi-byte UTF-8 character; use it for log lines, not for text that must stay
// valid.
std::string tail(const std::string& text) {
  return text.size() <= kTailCharacters ? text : text.substr(text.size() - kTailCharacters);
}

std::string lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for a negative char, which bytes
  // above 0x7f are where char is signed.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The engine's packet buffers, lent to the flow's reader: a packet read
// into one is handed in without a copy (handleReadPackets).
class EngineBufferLender final : public ReadBufferLender {
 public:
  // Copies the two function pointers instead of keeping a reference to the table, so the lender
  // does not depend on how long the bridge's environment lives.
  explicit EngineBufferLender(const EngineInterface& engine)
      : lend_(engine.packet_buffer_lend), give_back_(engine.packet_buffer_return) {}

  Buffer lend(std::size_t capacity) override {
    std::uint8_t* data = nullptr;
    SkarnPacketBuffer* buffer = lend_(capacity, &data);
    if (!buffer) return {};
    // The bytes and the engine's handle are two different pointers. The handle travels as the
    // token and comes back either through giveBack() or as the lent field of a read packet.
    return {data, buffer};
  }
  void giveBack(void* token) override { give_back_(static_cast<SkarnPacketBuffer*>(token)); }

 private:
  decltype(EngineInterface::packet_buffer_lend) lend_;
  decltype(EngineInterface::packet_buffer_return) give_back_;
};

}  // namespace

// The limit of 1024 counts bytes, not characters. An embedded NUL is refused although names are
// passed with their length, and so are the empty name and invalid UTF-8.
bool is_engine_name(const std::string& name) {
  return !name.empty() && name.size() <= 1024 && name.find('\0') == std::string::npos && kit::is_valid_utf8(name);
}

bool is_test_url(const std::string& url) {
  return !url.empty() && url.size() <= 2048 && url.find('\0') == std::string::npos && kit::is_valid_utf8(url) &&
         (url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0);
}

// start() calls shared_from_this() and several methods call weak_from_this(); both need a
// shared_ptr that already owns the bridge, so it is wrapped here at birth.
std::shared_ptr<EngineCoreBridge> EngineCoreBridge::make(std::shared_ptr<PacketFlow> flow, BridgeEnvironment environment) {
  return std::shared_ptr<EngineCoreBridge>(new EngineCoreBridge(std::move(flow), std::move(environment)));
}

EngineCoreBridge::EngineCoreBridge(std::shared_ptr<PacketFlow> flow, BridgeEnvironment environment)
    : flow_(std::move(flow)),
      env_(std::move(environment)),
      telemetry_buffer_(kTelemetryBufferBytes, 0),
      packet_queue_(std::make_shared<kit::SerialQueue>("com.corvane.packet-output")),
      reset_queue_(std::make_shared<kit::SerialQueue>("com.corvane.engine-reset")) {}

EngineCoreBridge::~EngineCoreBridge() = default;

bool EngineCoreBridge::is_active() const {
  std::lock_guard lock(state_lock_);
  return state_.isActive;
}

// Keeps the saved choices that can be applied again: those for groups of type "select", in any
// letter case, plus GLOBAL. With saved GLOBAL=A, Auto=B, Pick=C and only Pick a select group, the
// result is GLOBAL=A, Pick=C. If the profile cannot be inspected, no group counts as restorable
// and just GLOBAL remains.
kit::ProxySelections EngineCoreBridge::restorable_selections(const std::string& profile,
                                                             const kit::ProxySelections& saved) {
  std::vector<std::string> restorable;
  if (auto summary = kit::ProfileConfigurationInspector::inspect(profile, {}); summary.ok()) {
    for (const auto& group : summary->proxyGroups)
      if (lower(group.type) == "select") restorable.push_back(group.name);
  }
  kit::ProxySelections out;
  for (const auto& [group, member] : saved) {
    if (group == "GLOBAL" || std::find(restorable.begin(), restorable.end(), group) != restorable.end())
      out.emplace(group, member);
  }
  out.emplace("GLOBAL", "DIRECT");  // kept when a saved one is already there
  return out;
}

// ---------------------------------------------------------------------------
// Start and the engine worker

kit::Result<void> EngineCoreBridge::start(const kit::TunnelConfiguration& configuration,
                                          const kit::ProviderLaunchSnapshot& snapshot, Completion completion) {
  std::lock_guard lifecycle(lifecycle_lock_);

  log_.info("stage=validateLaunchSnapshot begin");
  KIT_TRY_VOID(snapshot.validate());
  log_.info("stage=validateLaunchSnapshot success");

  log_.info("stage=resolveRuntimeStore begin");
  if (!env_.applicationGroup) return kit::make_error("appGroupUnavailable", "No application-group root is configured.");
  KIT_TRY(auto root, env_.applicationGroup());
  log_.info("stage=resolveRuntimeStore success");

  log_.info("stage=installLaunchResources begin count=" + std::to_string(snapshot.routingResources.size()));
  // The resources from the snapshot go into the store before prepareRuntimeResources() works on
  // that same store for the profile. The first failure ends the start.
  kit::RoutingResourceStore resources(root);
  for (const auto& [kind, bytes] : snapshot.routingResources) {
    KIT_TRY(auto record, resources.installUserProvided(bytes, kind, kit::now_date()));
    (void)record;
  }
  KIT_TRY(auto prepared, resources.prepareRuntimeResources(snapshot.profileText, kit::now_date()));
  (void)prepared;
  log_.info("stage=installLaunchResources success");

  auto selections = restorable_selections(snapshot.profileText, snapshot.savedSelections);
  log_.info("stage=loadSelections success saved=" + std::to_string(snapshot.savedSelections.size()) +
            " restorable=" + std::to_string(selections.size()));

  log_.info("stage=prepareRuntimeDirectory begin");
  const auto runtime = root.path() / "Runtime";
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a directory that already exists
  // is not an error, so a second start passes here.
  std::filesystem::create_directories(runtime, ec);
  if (ec) {
    auto error = kit::make_error("runtimeDirectoryUnavailable", "The runtime directory cannot be created: " + ec.message());
    log_.error("stage=prepareRuntimeDirectory failed error=" + error.description);
    return error;
  }
  log_.info("stage=prepareRuntimeDirectory success");

  // Checked before the gate is asked, so a bad key leaves no admission to give back. A missing key
  // is reported as length 0. The dereference of the key further down relies on this check.
  if (!snapshot.fakeIPCacheKey || snapshot.fakeIPCacheKey->size() != 32)
    return kit::invalid_key_length(snapshot.fakeIPCacheKey ? snapshot.fakeIPCacheKey->size() : 0);

  // The gate decides whether this bridge may own the engine. Both refusals ask it to schedule a
  // relaunch and return before any state of the bridge has changed. From here on, a failure has to
  // hand the generation back.
  auto admission = env_.gate->admit(env_.admissionTimeout);
  if (admission.kind == EngineLifecycleGate::Admission::Kind::handoffTimedOut) {
    log_.error("stage=startCore failed reason=engineHandoffTimedOut stuckGeneration=" +
               std::to_string(admission.generation) + " timeoutSeconds=" +
               std::to_string(env_.admissionTimeout.count() / 1000));
    env_.gate->scheduleRelaunch("engineHandoffTimedOut");
    return packet_tunnel_error(PacketTunnelError::engineHandoffTimedOut);
  }
  if (admission.kind == EngineLifecycleGate::Admission::Kind::busy) {
    log_.error("stage=startCore rejected reason=lifecycleBusy schedulingRelaunch");
    env_.gate->scheduleRelaunch("lifecycleBusyResidual");
    return packet_tunnel_error(PacketTunnelError::lifecycleBusy);
  }
  const std::uint64_t generation = admission.generation;
  {
    std::lock_guard lock(state_lock_);
    // The whole state is replaced, so a failure or a finished startup left by an earlier run
    // cannot be taken for this one's.
    state_ = State{};
    state_.isActive = true;
    state_.generation = generation;
  }

  log_.info("stage=installPacketBridge begin");
  // Over a flow that writes them whole, the engine hands over TCP packets of
  // up to 64 KB instead of every segment on its own: one callback, copy and
  // write per run of segments on the download side.
  const bool offloaded = flow_->takesOffloadedPackets();
  {
    // flushOutgoingPackets() reads this flag under the same lock to choose its write call. It is
    // set before the callbacks are installed, so it is in place when the first packet arrives.
    std::lock_guard lock(outgoing_lock_);
    offloaded_output_ = offloaded;
  }
  // The engine gets a bare this as its callback context, which does not keep the bridge alive;
  // retainedContext does that once the installation has succeeded.
  const bool installed = offloaded
                             ? env_.engine.install_packet_flow_parts(&EngineCoreBridge::packet_output_offloaded,
                                                                     &EngineCoreBridge::packet_output_parts,
                                                                     flow_->largestOffloadedPacket(), this)
                             : env_.engine.install_packet_flow(&EngineCoreBridge::packet_output, this);
  if (!installed) {
    log_.error("stage=installPacketBridge failed status=0");
    {
      // Undoes the activation before the gate is told, so the bridge no longer claims a generation
      // it has given up.
      std::lock_guard lock(state_lock_);
      state_.isActive = false;
      state_.generation.reset();
    }
    env_.gate->abandon(generation);
    return packet_tunnel_error(PacketTunnelError::bridgeInstallationFailed);
  }
  log_.info("stage=installPacketBridge success");
  bool active;
  {
    std::lock_guard lock(state_lock_);
    state_.bridgeInstalled = true;
    // A deliberate reference to itself: while the engine holds the bare pointer, the bridge must
    // not be destroyed even if its owner lets go. stopCore() breaks the cycle; without that call
    // the bridge would stay alive.
    state_.retainedContext = shared_from_this();
    active = state_.isActive;
  }
  if (active) {
    // A large packet is read straight into memory the engine queues.
    flow_->setReadBufferLender(std::make_shared<EngineBufferLender>(env_.engine));
    // Where the engine can wait on the flow's descriptors, its stack's
    // thread reads the packets itself while it waits for them: a packet then
    // costs it one wake-up instead of the flow's reader thread's and then
    // the engine's.
    const auto descriptors = flow_->readDescriptors();
    if (!descriptors.empty() &&
        env_.engine.set_packet_pull(descriptors.data(), descriptors.size(), &EngineCoreBridge::packet_pull, this)) {
      flow_->useCallerReads();
    }
    armRead();
  }

  log_.info("stage=startEngine begin");
  EngineArguments args;
  args.group = CompletionGroup::make();
  // Entered before the thread exists and before the gate gets the group, so the group already
  // counts the worker when someone waits on it. Each way out of run_engine_worker() has the
  // matching leave().
  args.group->enter();
  env_.gate->attachCompletion(args.group, generation);
  args.generation = generation;
  args.dns = snapshot.dnsPolicy.engine_values();
  args.localProxy = configuration.localProxySettings;
  args.profile = snapshot.profileText;
  args.runtimeDirectory = runtime.string();
  args.cacheKey = *snapshot.fakeIPCacheKey;
  args.mtu = configuration.mtu;
  args.routingMode = static_cast<std::uint32_t>(configuration.routingMode);
  // Both threads get a weak pointer, so neither keeps the bridge alive just by running. They lock
  // it for as long as they need it and end when it is gone.
  std::weak_ptr<EngineCoreBridge> weak = weak_from_this();
  std::thread(&EngineCoreBridge::run_engine_worker, weak, std::move(args)).detach();
  log_.info("stage=startEngine submitted");

  log_.info("stage=readiness begin timeoutSeconds=" + std::to_string(env_.readinessTimeout.count() / 1000));
  std::thread(&EngineCoreBridge::await_readiness, weak, std::move(selections), std::move(completion)).detach();
  return kit::ok();
}

// Runs the engine for one generation. The start call is treated as blocking for the engine's
// lifetime: its return means the engine has ended, and the generation tells whether that was
// wanted. Returned text for a generation no longer current is an ordinary stop; for the current
// one, empty text becomes engineStoppedUnexpectedly and other text engineFailed.
void EngineCoreBridge::run_engine_worker(std::weak_ptr<EngineCoreBridge> weak, EngineArguments a) {
  EngineInterface engine;
  {
    auto self = weak.lock();
    if (!self) {
      a.group->leave();
      return;
    }
    // The table is copied out while the bridge is locked, because start() and free_string() are
    // called below without a strong reference to it.
    engine = self->env_.engine;
    self->log_.info("stage=engineWorker entered generation=" + std::to_string(a.generation));
  }
  SkarnDnsPolicy policy{16, a.dns[0], a.dns[1], a.dns[2]};
  SkarnLocalProxy local{16, 0, 0, 0};
  // Without the loopback proxy the enable field and both ports stay 0, whatever ports the settings
  // contain.
  if (a.localProxy.loopbackProxyEnabled) local = {16, 1, a.localProxy.mixedPort, a.localProxy.socksPort};
  char* result = engine.start(a.profile.c_str(), "", a.runtimeDirectory.c_str(), static_cast<std::int32_t>(a.mtu),
                              a.routingMode, &policy, &local, a.cacheKey.data(), a.cacheKey.size(), 1);
  std::optional<std::string> text;
  if (result) {
    // The string belongs to the engine, so it is copied first and then released through the
    // engine's own function, not with free() or delete.
    text = std::string(result);
    engine.free_string(result);
  }
  auto self = weak.lock();
  if (self) {
    if (!text) {
      self->log_.error("stage=engineWorker failed reason=noResult");
      auto failure = packet_tunnel_error(PacketTunnelError::engineReturnedNoResult);
      std::function<void(kit::Error)> notify;
      {
        std::lock_guard lock(self->state_lock_);
        self->state_.failure = failure;
        if (self->state_.startupFinished && self->state_.generation == a.generation)
          notify = std::exchange(self->unexpected_stop_, nullptr);
      }
      self->env_.gate->retiredUnexpectedly(a.generation);
      if (notify) notify(std::move(failure));
    } else {
      bool current;
      {
        // stopCore() clears the generation before it calls shutdown(), so a requested stop no
        // longer matches here and is logged as a stop, not recorded as a failure.
        std::lock_guard lock(self->state_lock_);
        current = self->state_.generation == a.generation;
      }
      if (!current) {
        self->log_.info("stage=engineWorker stopped generation=" + std::to_string(a.generation));
      } else {
        self->log_.error("stage=engineWorker returned generation=" + std::to_string(a.generation) +
                         " hasMessage=" + (text->empty() ? "false" : "true") + " errorTail=" + tail(*text));
        auto failure = text->empty() ? packet_tunnel_error(PacketTunnelError::engineStoppedUnexpectedly)
                                     : packet_tunnel_error(PacketTunnelError::engineFailed, *text);
        std::function<void(kit::Error)> notify;
        {
          std::lock_guard lock(self->state_lock_);
          // Compared again because the lock was released after the first check: a stopCore() in
          // between makes the failure meaningless for the state.
          if (self->state_.generation == a.generation) {
            self->state_.failure = failure;
            // After the start completion nobody waits for this failure:
            // the provider learns that its tunnel lost its engine.
            if (self->state_.startupFinished) notify = std::exchange(self->unexpected_stop_, nullptr);
          }
        }
        self->env_.gate->retiredUnexpectedly(a.generation);
        // Called with state_lock_ released, so the handler can call back into the bridge, for
        // example stopCore(), which takes that lock. The exchange above emptied the stored
        // handler, so it runs at most once per registration.
        if (notify) notify(std::move(failure));
      }
    }
  }
  // Comes last, so whoever waits on the group finds the failure recorded and the gate informed.
  a.group->leave();
}

// Calls the completion at most once per run: the first caller sets startupFinished under the lock,
// later ones return. The same flag redirects engine failures: before it is set await_readiness()
// picks them up from the state, afterwards the worker hands them to the unexpected-stop handler.
// The completion itself runs outside the lock.
void EngineCoreBridge::deliver(const Completion& completion, std::optional<kit::Error> error) {
  {
    std::lock_guard lock(state_lock_);
    if (state_.startupFinished) return;
    state_.startupFinished = true;
  }
  completion(std::move(error));
}

// stopCore() gives a handle just when this bridge owned the engine. The join is left to the gate,
// so the readiness thread does not wait for the engine to end.
void EngineCoreBridge::stop_after_failure() {
  if (auto handle = stopCore()) env_.gate->scheduleJoin(std::move(*handle));
}

// Polls until one of four things happens: the packet flow is ready, the worker has recorded a
// failure, the bridge was stopped, or the deadline passes. Readiness alone is not success; the
// saved selections must be restored first. Apart from cancellation, where stopCore() has already
// run, each failure is delivered first and followed by stop_after_failure().
void EngineCoreBridge::await_readiness(std::weak_ptr<EngineCoreBridge> weak, kit::ProxySelections selections,
                                       Completion completion) {
  std::chrono::steady_clock::time_point deadline;
  {
    auto self = weak.lock();
    if (!self) return;
    deadline = std::chrono::steady_clock::now() + self->env_.readinessTimeout;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    auto self = weak.lock();
    if (!self) return;
    if (self->env_.engine.packet_flow_ready()) {
      self->log_.info("stage=readiness success");
      self->log_.info("stage=restoreSelections begin");
      auto restored = self->restoreSelections(selections);
      if (restored.ok()) {
        self->log_.info("stage=restoreSelections success");
        self->deliver(completion, std::nullopt);
      } else {
        self->log_.error("stage=restoreSelections failed error=" + restored.error().code);
        self->deliver(completion, restored.error());
        self->stop_after_failure();
      }
      return;
    }
    std::optional<kit::Error> failure;
    bool active;
    {
      std::lock_guard lock(self->state_lock_);
      failure = self->state_.failure;
      active = self->state_.isActive;
    }
    if (failure) {
      // The fixed prefix is cut off so that the log shows the engine's own text. The literal must
      // match the wording of the engineFailed description: substr() throws if the description is
      // shorter than the prefix.
      if (failure->code == "engineFailed")
        self->log_.error("stage=readiness failed errorTail=" +
                         tail(failure->description.substr(std::string("The protocol engine failed: ").size())));
      self->log_.error("stage=readiness failed error=" + failure->code);
      self->deliver(completion, failure);
      self->stop_after_failure();
      return;
    }
    if (!active) {
      self->log_.info("stage=readiness cancelled");
      self->deliver(completion, packet_tunnel_error(PacketTunnelError::startupCancelled));
      return;
    }
    // The strong reference is dropped before sleeping, otherwise this thread would keep the bridge
    // alive nearly without a break until the deadline.
    self.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto self = weak.lock();
  if (!self) return;
  bool delivered_now;
  {
    std::lock_guard lock(self->state_lock_);
    delivered_now = !self->state_.startupFinished;
  }
  if (delivered_now) self->log_.error("stage=readiness failed reason=timeout");
  self->deliver(completion, packet_tunnel_error(PacketTunnelError::readinessTimedOut));
  self->stop_after_failure();
}

// Applies the selections one by one and takes control_lock_ anew for each, so other control calls
// can get in between. A selection the engine rejects is skipped and the rest go on, so one
// outdated choice does not fail the start; any other error ends the restore and is returned.
kit::Result<void> EngineCoreBridge::restoreSelections(const kit::ProxySelections& selections) {
  for (const auto& [group, member] : selections) {  // std::map: ascending group names
    if (!is_engine_name(group) || !is_engine_name(member)) return fail(Sel::invalidName);
    std::lock_guard lock(control_lock_);
    auto selected = select_locked(group, member);
    if (!selected.ok() && selector_error_kind(selected.error()) != Sel::rejected) return selected.error();
  }
  return kit::ok();
}

// Stops the bridge in a fixed order: mark it inactive, empty the queue, then stop the engine. The
// returned handle means the engine still has to be joined, which is left to the caller;
// stop_after_failure() passes it to the gate. nullopt means this bridge did not own the engine.
std::optional<EngineLifecycleGate::StopHandle> EngineCoreBridge::stopCore() {
  std::lock_guard lifecycle(lifecycle_lock_);
  log_.info("stage=stopCore requested");
  std::optional<std::uint64_t> generation;
  std::shared_ptr<EngineCoreBridge> context;
  {
    std::lock_guard lock(state_lock_);
    generation = state_.generation;
    // The self-reference moves into a local that lasts until this method returns, so the callback
    // context stays valid through shutdown() or uninstall_packet_flow().
    context = std::move(state_.retainedContext);
    state_.retainedContext.reset();
    state_.isActive = false;
    state_.bridgeInstalled = false;
    // Has to happen before shutdown() below: the worker compares its generation with this one when
    // the engine's start call returns.
    state_.generation.reset();
  }
  {
    std::lock_guard lock(outgoing_lock_);
    pending_packets_.clear();
    pending_protocols_.clear();
    pending_segments_.clear();
    pending_bytes_ = 0;
    flush_scheduled_ = false;
  }
  auto handle = env_.gate->requestStop(generation);
  if (handle) {
    log_.info("stage=shutdownEngine begin generation=" + std::to_string(handle->generation));
    const bool stopped = env_.engine.shutdown();
    log_.info(std::string("stage=shutdownEngine status=") + (stopped ? "1" : "0"));
    return handle;
  }
  log_.info("stage=stopCore skipped reason=notEngineOwner");
  // Without ownership the engine is left running, and just the callbacks are removed. A retained
  // context shows that this bridge had installed them.
  if (context) {
    std::lock_guard lock(control_lock_);
    env_.engine.uninstall_packet_flow();
  }
  return std::nullopt;
}

// The handler is kept for a later engine loss. One registered after a failure has already been
// reported is not called for that failure.
void EngineCoreBridge::setUnexpectedStopHandler(std::function<void(kit::Error)> handler) {
  std::lock_guard lock(state_lock_);
  unexpected_stop_ = std::move(handler);
}

// ---------------------------------------------------------------------------
// Packet paths

void EngineCoreBridge::packet_output(const std::uint8_t* packet, std::size_t length, std::uint32_t ip_version,
                                     void* context) {
  if (!packet || length < 1 || !context) return;
  // The plain callback carries no segment size, so 0 is passed on.
  static_cast<EngineCoreBridge*>(context)->output({packet, length}, ip_version, 0);
}

void EngineCoreBridge::packet_output_offloaded(const std::uint8_t* packet, std::size_t length,
                                               std::uint32_t ip_version, std::uint32_t segment_size, void* context) {
  // A segment size no virtio header can carry cannot be written as one.
  if (!packet || length < 1 || !context || segment_size > 0xffff) return;
  static_cast<EngineCoreBridge*>(context)->output({packet, length}, ip_version, std::uint16_t(segment_size));
}

void EngineCoreBridge::packet_output_parts(const SkarnPacketPart* parts, std::size_t count, std::size_t length,
                                           std::uint32_t ip_version, std::uint32_t segment_size, void* context) {
  // count is bounded before the loop because runs is a fixed array of kMaxPacketParts entries.
  if (!parts || count == 0 || count > kMaxPacketParts || length < 1 || !context || segment_size > 0xffff) return;
  std::span<const std::uint8_t> runs[kMaxPacketParts];
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // A null part is accepted if its length is 0.
    if (!parts[i].data && parts[i].length) return;
    runs[i] = {parts[i].data, parts[i].length};
    total += parts[i].length;
  }
  // The parts must add up to the announced length: 40 + 1400 passes with length 1440, while with
  // 1441 the packet is dropped. The length is used on its own further down, so the two must agree.
  if (total != length) return;
  static_cast<EngineCoreBridge*>(context)->output_parts({runs, count}, length, ip_version, std::uint16_t(segment_size));
}

void EngineCoreBridge::output_parts(std::span<const std::span<const std::uint8_t>> parts, std::size_t length,
                                    std::uint32_t ip_version, std::uint16_t segment_size) {
  if (ip_version != 4 && ip_version != 6) return;
  const int protocol = ip_version == 4 ? kProtocolIPv4 : kProtocolIPv6;
  // As output(): at once from the engine's memory (its socket's buffer, so
  // the payload is copied by nobody but the system) when nothing waits.
  if (write_now([&] { return flow_->writePacketPartsNow(parts, length, protocol, segment_size); })) return;
  // The parts lie in the engine's memory and the queue outlives this call, so a packet that has to
  // wait is joined into one buffer of its own.
  Packet packet;
  packet.reserve(length);
  for (const auto& run : parts) packet.insert(packet.end(), run.begin(), run.end());
  enqueueOutgoingPacket(std::move(packet), ip_version, segment_size);
}

void EngineCoreBridge::output(std::span<const std::uint8_t> packet, std::uint32_t ip_version,
                              std::uint16_t segment_size) {
  if (ip_version != 4 && ip_version != 6) return;
  // With nothing waiting before it, the packet goes to the system from the
  // engine's memory on the engine's thread, as the engine's own TUN device
  // writes: no copy, no hand-off to the output queue's thread and no wake
  // of it. Only what the system cannot take now waits in the queue.
  const int protocol = ip_version == 4 ? kProtocolIPv4 : kProtocolIPv6;
  if (write_now([&] { return flow_->writePacketNow(packet, protocol, segment_size); })) return;
  enqueueOutgoingPacket(Packet(packet.begin(), packet.end()), ip_version, segment_size);
}

// Claims the direct write path. The lock is released on return, so writing_now_ stands for the
// write in progress and sends packets from other threads to the queue meanwhile. After true,
// end_write_now() must follow, or direct writes stay blocked.
bool EngineCoreBridge::begin_write_now() {
  std::lock_guard lock(outgoing_lock_);
  // Queued packets and a running flush go first: the order stays.
  if (!pending_packets_.empty() || flush_scheduled_ || writing_now_) return false;
  writing_now_ = true;
  return true;
}

void EngineCoreBridge::end_write_now() {
  std::lock_guard lock(outgoing_lock_);
  writing_now_ = false;
}

// Queues a packet and starts a flush if none is pending. The three queues run in parallel: the
// same index holds a packet, its protocol and its segment size, so each push and pop must touch
// all three, and pending_bytes_ must follow. A packet larger than kQueueByteLimit is still
// accepted, because the trimming ends once the queue is empty.
void EngineCoreBridge::enqueueOutgoingPacket(Packet packet, std::uint32_t ip_version, std::uint16_t segment_size) {
  int protocol;
  if (ip_version == 4) protocol = kProtocolIPv4;
  else if (ip_version == 6) protocol = kProtocolIPv6;
  else return;
  bool request_flush = false;
  {
    std::lock_guard lock(outgoing_lock_);
    // The oldest go first, until both bounds leave room for this one.
    while (!pending_packets_.empty() &&
           (pending_packets_.size() >= kQueueLimit || pending_bytes_ + packet.size() > kQueueByteLimit)) {
      pending_bytes_ -= pending_packets_.front().size();
      pending_packets_.pop_front();
      pending_protocols_.pop_front();
      pending_segments_.pop_front();
    }
    pending_bytes_ += packet.size();
    pending_packets_.push_back(std::move(packet));
    pending_protocols_.push_back(protocol);
    pending_segments_.push_back(segment_size);
    // One flush task serves any number of packets. While the flag is set, the running or retrying
    // flush will find the new packet by itself.
    if (!flush_scheduled_) {
      flush_scheduled_ = true;
      request_flush = true;
    }
  }
  if (request_flush) {
    std::weak_ptr<EngineCoreBridge> weak = weak_from_this();
    packet_queue_->post([weak] {
      if (auto self = weak.lock()) self->flushOutgoingPackets();
    });
  }
}

std::size_t EngineCoreBridge::pending_packet_count() const {
  std::lock_guard lock(outgoing_lock_);
  return pending_packets_.size();
}

// Runs on packet_queue_ and empties the queue batch by batch, with the lock released during the
// write so the engine's thread can go on queueing.
void EngineCoreBridge::flushOutgoingPackets() {
  while (is_active()) {
    std::vector<Packet> batch;
    std::vector<int> protocols;
    std::vector<std::uint16_t> segments;
    bool offloaded;
    {
      std::lock_guard lock(outgoing_lock_);
      if (pending_packets_.empty()) {
        // Cleared under the same lock that saw the queue empty. A packet queued a moment later
        // therefore finds the flag down and posts a new flush; with two separate locks it could be
        // left waiting.
        flush_scheduled_ = false;
        return;
      }
      offloaded = offloaded_output_;
      const std::size_t n = std::min(kBatchSize, pending_packets_.size());
      for (std::size_t i = 0; i < n; ++i) {
        pending_bytes_ -= pending_packets_.front().size();
        batch.push_back(std::move(pending_packets_.front()));
        pending_packets_.pop_front();
        protocols.push_back(pending_protocols_.front());
        pending_protocols_.pop_front();
        segments.push_back(pending_segments_.front());
        pending_segments_.pop_front();
      }
    }
    const bool written = offloaded ? flow_->writeOffloadedPackets(batch, protocols, segments)
                                   : flow_->writePackets(batch, protocols);
    // A failed write puts the whole batch back at the front: with b1, b2 refused and c1 queued
    // meanwhile, the order is b1, b2, c1 again. The flag stays set for the delayed retry, so
    // enqueueing posts no second flush. The queue may exceed its bounds here until the next
    // enqueue trims it.
    if (!written) {
      {
        std::lock_guard lock(outgoing_lock_);
        for (const Packet& p : batch) pending_bytes_ += p.size();
        pending_packets_.insert(pending_packets_.begin(), std::make_move_iterator(batch.begin()),
                                std::make_move_iterator(batch.end()));
        pending_protocols_.insert(pending_protocols_.begin(), protocols.begin(), protocols.end());
        pending_segments_.insert(pending_segments_.begin(), segments.begin(), segments.end());
        flush_scheduled_ = true;
      }
      std::weak_ptr<EngineCoreBridge> weak = weak_from_this();
      packet_queue_->post_after(kRetryDelay, [weak] {
        if (auto self = weak.lock()) self->flushOutgoingPackets();
      });
      return;
    }
  }
  // Reached when the bridge became inactive during the flush. A batch put back after stopCore()
  // emptied the queue is discarded here as well.
  std::lock_guard lock(outgoing_lock_);
  pending_packets_.clear();
  pending_protocols_.clear();
  pending_segments_.clear();
  pending_bytes_ = 0;
  flush_scheduled_ = false;
}

std::size_t EngineCoreBridge::packet_pull(void* context) {
  return static_cast<EngineCoreBridge*>(context)->flow_->readPacketsNow();
}

// Asks the flow for one read; handleReadPackets() arms the next. The callback holds a weak pointer
// because the bridge owns the flow, and a strong one stored in the flow would keep both alive.
void EngineCoreBridge::armRead() {
  std::weak_ptr<EngineCoreBridge> weak = weak_from_this();
  flow_->readPackets([weak](std::span<const ReadPacket> packets) {
    if (auto self = weak.lock()) self->handleReadPackets(packets);
  });
}

void EngineCoreBridge::handleReadPackets(std::span<const ReadPacket> packets) {
  if (!is_active()) {
    for (const auto& p : packets) {
      // Packets arriving after a stop are dropped, but buffers lent by the engine still have to go
      // back, since no input call will take them over.
      if (p.lent) env_.engine.packet_buffer_return(static_cast<SkarnPacketBuffer*>(p.lent));
    }
    return;
  }
  static const std::uint8_t kEmpty = 0;
  // The read's packets go in as one batch, so the engine's thread wakes
  // once for them: a packet read into the engine's buffer is queued where
  // it lies, any other is copied once, by the engine's input. One the
  // system vouches for is not summed again.
  constexpr std::size_t kSlice = 64;
  // A fixed array on the stack bounds the batch: 150 packets go in as 64, 64 and 22.
  SkarnInputPacket batch[kSlice];
  for (std::size_t first = 0; first < packets.size(); first += kSlice) {
    const std::size_t count = std::min(kSlice, packets.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& p = packets[first + i];
      // An empty span may have a null data pointer, so kEmpty supplies a valid address with length
      // 0. The lent handle goes along with the packet, so it is not returned here.
      batch[i] = {p.bytes.empty() ? &kEmpty : p.bytes.data(), p.bytes.size(), static_cast<SkarnPacketBuffer*>(p.lent),
                  p.checksumVerified};
    }
    (void)env_.engine.packet_input_batch(batch, count);
  }
  // Checked again because the bridge may have been stopped while the packets were handed in; then
  // no further read is requested.
  if (is_active()) armRead();
}

// ---------------------------------------------------------------------------
// Control calls

kit::Result<void> EngineCoreBridge::readiness_check() {
  if (!is_active() || !env_.engine.packet_flow_ready()) return fail(Sel::unavailable);
  return kit::ok();
}

// Asks for the size with a null buffer, then reads. The size can change between the two calls: if
// 100 bytes were announced and the read answers status 6 with 140, the next attempt uses 140.
// After three such attempts it gives up with responseTooLarge. Callers hold control_lock_.
kit::Result<kit::ProxySelectionState> EngineCoreBridge::snapshot_read(const std::string& group) {
  std::size_t length = 0;
  auto status = env_.engine.selector_snapshot(group.data(), group.size(), nullptr, 0, &length);
  if (auto e = status_error(status, EngineCall::other)) return *e;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (length < 12 || length > kMaximumSnapshotBytes) return fail(Sel::responseTooLarge);
    std::vector<std::uint8_t> buffer(length, 0);
    std::size_t written = 0;
    status = env_.engine.selector_snapshot(group.data(), group.size(), buffer.data(), buffer.size(), &written);
    if (status == 6) {
      length = written;
      continue;
    }
    if (auto e = status_error(status, EngineCall::other)) return *e;
    // The buffer must be filled exactly. A snapshot that became shorter since its size was asked
    // for is refused instead of being decoded with zero bytes at its end.
    if (written != buffer.size()) return fail(Sel::invalidSnapshot);
    auto decoded = kit::decode_selector_snapshot(buffer);
    if (!decoded.ok()) return fail(Sel::invalidSnapshot);
    return decoded;
  }
  return fail(Sel::responseTooLarge);
}

kit::Result<kit::ProxySelectionState> EngineCoreBridge::selectorSnapshot(const std::string& group) {
  if (!is_engine_name(group)) return fail(Sel::invalidName);
  std::lock_guard lock(control_lock_);
  KIT_TRY_VOID(readiness_check());
  return snapshot_read(group);
}

// Expects control_lock_ to be held, so the selection and the read-back below are not separated by
// another locked call. An accepted status is not enough: if B was requested and the snapshot still
// names A, the result is selectionNotApplied.
kit::Result<kit::ProxySelectionState> EngineCoreBridge::select_locked(const std::string& group,
                                                                      const std::string& member) {
  KIT_TRY_VOID(readiness_check());
  auto status = env_.engine.selector_select(group.data(), group.size(), member.data(), member.size());
  if (auto e = status_error(status, EngineCall::select)) return *e;
  KIT_TRY(auto state, snapshot_read(group));
  if (!state.selected || *state.selected != member) return fail(Sel::selectionNotApplied);
  return state;
}

kit::Result<kit::ProxySelectionState> EngineCoreBridge::selectProxy(const std::string& group, const std::string& member) {
  if (!is_engine_name(group) || !is_engine_name(member)) return fail(Sel::invalidName);
  std::lock_guard lock(control_lock_);
  return select_locked(group, member);
}

kit::Result<void> EngineCoreBridge::setRoutingMode(kit::RoutingMode mode) {
  std::lock_guard lock(control_lock_);
  KIT_TRY_VOID(readiness_check());
  if (auto e = status_error(env_.engine.set_routing_mode(static_cast<std::uint32_t>(mode)), EngineCall::routingMode))
    return *e;
  return kit::ok();
}

// Shared by both latency tests. It does not take control_lock_, so a test, with a timeout of up to
// 30000 milliseconds, does not hold up selections or telemetry. Name, URL and the range 100 to
// 30000 are checked before the engine is asked.
kit::Result<kit::ProxyLatencyState> EngineCoreBridge::latency_call(bool active, const std::string& group,
                                                                   const std::string& url, std::uint32_t timeout) {
  if (!is_engine_name(group)) return fail(Sel::invalidName);
  if (!is_test_url(url) || timeout < 100 || timeout > 30000) return fail(Sel::invalidLatency);
  KIT_TRY_VOID(readiness_check());
  std::vector<std::uint8_t> buffer(active ? kActiveLatencyBufferBytes : kLatencyBufferBytes, 0);
  std::size_t written = 0;
  auto call = active ? env_.engine.active_latency : env_.engine.latency;
  auto status = call(group.data(), group.size(), url.data(), url.size(), timeout, buffer.data(), buffer.size(), &written);
  if (auto e = status_error(status, EngineCall::other)) return *e;
  if (written < 8 || written > buffer.size()) return fail(Sel::responseTooLarge);
  // Just the bytes the engine wrote are decoded; the rest of the buffer is zero filling.
  auto decoded = kit::decode_latency_results(kit::ByteView(buffer).first(written));
  if (!decoded.ok()) return fail(Sel::invalidLatency);
  return decoded;
}

kit::Result<kit::ProxyLatencyState> EngineCoreBridge::testLatency(const std::string& group, const std::string& url,
                                                                  std::uint32_t timeoutMilliseconds) {
  return latency_call(false, group, url, timeoutMilliseconds);
}

kit::Result<kit::ProxyLatencyState> EngineCoreBridge::testActiveLatency(const std::string& group, const std::string& url,
                                                                        std::uint32_t timeoutMilliseconds) {
  return latency_call(true, group, url, timeoutMilliseconds);
}

// telemetry_buffer_ is shared by all calls of this method, so control_lock_ must be held from the
// engine's write until the copy is taken. The copy is cut to the written length, so the decoder
// does not see remains of an earlier, longer answer.
kit::Result<kit::NetworkTelemetrySnapshot> EngineCoreBridge::telemetrySnapshot(std::uint16_t maximumConnections) {
  if (maximumConnections < 1 || maximumConnections > 128) return fail(Sel::rejected);
  std::lock_guard lock(control_lock_);
  KIT_TRY_VOID(readiness_check());
  std::size_t written = 0;
  auto status = env_.engine.telemetry(maximumConnections, telemetry_buffer_.data(), telemetry_buffer_.size(), &written);
  if (auto e = status_error(status, EngineCall::other)) return *e;
  if (written < 48 || written > telemetry_buffer_.size()) return fail(Sel::responseTooLarge);
  const kit::Bytes copy(telemetry_buffer_.begin(), telemetry_buffer_.begin() + written);
  return kit::NetworkTelemetryCodec::decode(copy);
}

// The request is validated before the lock is taken, so a malformed one neither waits nor reaches
// the engine. The result is the count the engine stored in closed.
kit::Result<std::uint64_t> EngineCoreBridge::closeConnections(kit::ByteView request) {
  if (!kit::ConnectionCloseRequestCodec::isValid(request)) return fail(Sel::rejected);
  std::lock_guard lock(control_lock_);
  KIT_TRY_VOID(readiness_check());
  std::uint64_t closed = 0;
  if (auto e = status_error(env_.engine.close_connections(request.data(), request.size(), &closed), EngineCall::other))
    return *e;
  return closed;
}

kit::Result<kit::DataPlaneDiagnosticSnapshot> EngineCoreBridge::diagnosticsSnapshot() {
  KIT_TRY_VOID(readiness_check());
  std::size_t length = 0;
  // The layout has a fixed size, so a different announced length is refused at once and there is
  // no retry as in snapshot_read().
  if (env_.engine.diagnostics(nullptr, 0, &length) != 0 || length != kDiagnosticsBytes) return fail(Sel::responseTooLarge);
  std::vector<std::uint8_t> buffer(kDiagnosticsBytes, 0);
  std::size_t written = 0;
  if (env_.engine.diagnostics(buffer.data(), buffer.size(), &written) != 0 || written != kDiagnosticsBytes)
    return fail(Sel::unavailable);
  // The first four bytes must be the tag and the next four 0, 0, 0, 12. Eight checked bytes leave
  // 104 - 8 = 96, which is room for twelve 64-bit values.
  if (!std::equal(buffer.begin(), buffer.begin() + 4, "QVD1") || buffer[4] != 0 || buffer[5] != 0 || buffer[6] != 0 ||
      buffer[7] != 12)
    return fail(Sel::rejected);
  kit::DataPlaneDiagnosticSnapshot out;
  kit::ByteReader reader(kit::ByteView(buffer).subspan(8));
  for (auto& v : out.values) v = *reader.u64();
  return out;
}

// Runs the engine's reset on its own queue and waits at most resetTimeout for it. One reset is
// admitted at a time. After a timeout the job goes on and the in-flight flag stays set until it
// ends, so a new request gets busy in the meantime.
kit::Result<void> EngineCoreBridge::resetNetworkState(std::uint32_t interfaceIndex) {
  if (interfaceIndex == 0) return fail(Sel::unavailable);
  if (readiness_check().ok() == false) return fail(Sel::unavailable);
  {
    std::lock_guard lock(reset_lock_);
    if (reset_in_flight_) return fail(Sel::busy);
    reset_in_flight_ = true;
  }
  struct Outcome {
    std::mutex lock;
    std::condition_variable signal;
    std::optional<std::uint32_t> value;
  };
  // Shared between the caller and the job: after a timeout the caller has left its stack frame
  // while the job still writes its status here.
  auto outcome = std::make_shared<Outcome>();
  std::weak_ptr<EngineCoreBridge> weak = weak_from_this();
  reset_queue_->post([weak, outcome, interfaceIndex] {
    // This status stays if the bridge is gone or inactive by the time the job runs; the engine is
    // not called then.
    std::uint32_t status = 4;
    if (auto self = weak.lock()) {
      if (self->is_active()) status = self->env_.engine.reset_on_interface(interfaceIndex);
      std::lock_guard lock(self->reset_lock_);
      // Cleared before the result is published, so a caller that has seen the outcome can start
      // the next reset without getting busy from this one.
      self->reset_in_flight_ = false;
    }
    std::lock_guard lock(outcome->lock);
    outcome->value = status;
    outcome->signal.notify_all();
  });
  std::unique_lock lock(outcome->lock);
  // The predicate covers a job that finished before the wait began, as well as spurious wake-ups.
  if (!outcome->signal.wait_for(lock, env_.resetTimeout, [&] { return outcome->value.has_value(); }))
    return fail(Sel::timedOut);
  if (auto e = status_error(*outcome->value, EngineCall::other)) return *e;
  return kit::ok();
}

}  // namespace corvane::tunnel
