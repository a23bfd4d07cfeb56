// The flow family's flows: creation, activation, the asynchronous reads
// and writes with their completion callbacks, cancel and destroy.
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "skarn-ffi/flow_host.h"
#include "skarn-ffi/include/skarn_flow.h"
#include "skarn-ffi/snapshot_blobs.h"

namespace skarn::ffi::flow {

namespace {

using namespace asio::experimental::awaitable_operators;

// 1 << 20 is 1048576 bytes. It bounds a single TCP or UDP read, a single TCP write, and the
// payloads of one UDP write batch added together.
constexpr std::size_t kMaxTransfer = 1u << 20;
constexpr std::size_t kMaxDatagrams = 64;

// ---- creation ----

struct Created {
  std::uint32_t status = kStatusSuccess;
  // Empty with a success status means the host named no source application, which is different
  // from a record that failed to decode.
  std::optional<session::SourceApp> source_app;
};

// The "QSA1" record; length 0 is none.
Created read_source_app(const std::uint8_t* data, std::size_t size) {
  // A length without data is refused before the decoder sees the null pointer. The decoder's
  // result has two layers: the outer one says whether the record was well formed, the inner one
  // whether it holds an application.
  if (size != 0 && data == nullptr) return Created{kStatusInvalidArgument, std::nullopt};
  auto app = decode_source_app(data, size);
  if (!app) return Created{kStatusInvalidArgument, std::nullopt};
  return Created{kStatusSuccess, std::move(*app)};
}

// An endpoint of `transport`; `ip_only` refuses domain names.
std::optional<session::SocksAddr> read_endpoint(const std::uint8_t* data, std::size_t size, FlowTransport transport,
                                                bool ip_only) {
  // A missing, malformed or wrong-transport endpoint gives the same empty result. A caller for
  // whom the endpoint is optional therefore has to test the length itself first, as create_tcp
  // does for `local`.
  if (size == 0 || data == nullptr) return std::nullopt;
  auto endpoint = decode_flow_endpoint(data, size);
  if (!endpoint || endpoint->transport != transport) return std::nullopt;
  if (ip_only && !endpoint->address.is_ip()) return std::nullopt;
  return std::move(endpoint->address);
}

// Builds the shared state and gives the host a cell that owns one reference to it. The state
// refers back to the engine handle weakly, and the registry entry does not keep the flow alive
// either, so later calls must lock `engine` and be ready to find it gone.
std::uint32_t register_flow(SkarnFlowEngine* cell, FlowPhase phase, SkarnFlow** out) {
  auto& handle = cell->handle;
  if (handle->shutting_down.load(std::memory_order_acquire)) return kStatusCancelled;
  auto state = std::make_shared<FlowState>();
  state->engine = handle;
  state->id = handle->next_flow_id.fetch_add(1);
  state->phase = std::move(phase);
  {
    std::lock_guard lock(handle->registry_mutex);
    // Looked at again under registry_mutex, because a shutdown may have begun after the first
    // look. A flow refused here was never published, and its state is freed on return.
    if (handle->shutting_down.load(std::memory_order_acquire)) return kStatusCancelled;
    // Entries whose flow has been freed are swept on each registration, so flows that were not
    // erased by destroy do not pile up.
    std::erase_if(handle->registry, [](const auto& entry) { return entry.second.expired(); });
    handle->registry.emplace(state->id, state);
  }
  *out = new SkarnFlow{std::move(state)};
  return kStatusSuccess;
}

// Clears *out before any check, so a refused call leaves null there. `local` may be left out with
// length 0, but one that is given must be an IP address; `remote` is required and may be a domain
// name.
std::uint32_t create_tcp(SkarnFlowEngine* engine, const std::uint8_t* local, std::size_t local_len,
                         const std::uint8_t* remote, std::size_t remote_len, const std::uint8_t* app,
                         std::size_t app_len, SkarnFlow** out) {
  if (out) *out = nullptr;
  auto source = read_source_app(app, app_len);
  if (source.status != kStatusSuccess) return source.status;
  FlowPhase phase;
  phase.kind = FlowKind::Tcp;
  if (local_len != 0) {
    auto address = read_endpoint(local, local_len, FlowTransport::Tcp, true);
    if (!address) return kStatusInvalidArgument;
    // ip() can be dereferenced here because read_endpoint was asked for IP addresses only.
    phase.local = *address->ip();
  }
  phase.remote = read_endpoint(remote, remote_len, FlowTransport::Tcp, false);
  if (!phase.remote) return kStatusInvalidArgument;
  if (engine == nullptr || out == nullptr) return kStatusInvalidArgument;
  phase.source_app = std::move(source.source_app);
  return register_flow(engine, std::move(phase), out);
}

// Unlike for TCP, the local address is required: length 0 makes read_endpoint return nothing and
// the call is refused. No remote is taken, since each datagram carries its own peer.
std::uint32_t create_udp(SkarnFlowEngine* engine, const std::uint8_t* local, std::size_t local_len,
                         const std::uint8_t* app, std::size_t app_len, SkarnFlow** out) {
  if (out) *out = nullptr;
  auto source = read_source_app(app, app_len);
  if (source.status != kStatusSuccess) return source.status;
  auto address = read_endpoint(local, local_len, FlowTransport::Udp, true);
  if (!address) return kStatusInvalidArgument;
  if (engine == nullptr || out == nullptr) return kStatusInvalidArgument;
  FlowPhase phase;
  phase.kind = FlowKind::Udp;
  phase.local = *address->ip();
  phase.source_app = std::move(source.source_app);
  return register_flow(engine, std::move(phase), out);
}

// Gives the task a strand of its own, so the two sides of the race in unless_cancelled do not run
// at once on a pool of threads. Two tasks of one flow are on different strands and may overlap; a
// read and a write stay apart because they use different fields of the host side.
template <typename Task>
void spawn(FlowEngineHandle& handle, Task task) {
  asio::co_spawn(asio::make_strand(handle.ioc), std::move(task), asio::detached);
}

// ---- activation ----

std::uint32_t activate(SkarnFlow* cell) {
  if (cell == nullptr) return kStatusInvalidArgument;
  auto& flow = *cell->state;
  auto handle = flow.engine.lock();
  if (!handle || handle->shutting_down.load(std::memory_order_acquire)) return kStatusCancelled;
  if (flow.token.is_cancelled()) return kStatusCancelled;
  // phase_mutex is taken before flags_mutex, here and in activate_socket, and that order must be
  // kept. Both are held until return, so of two racing activations the second finds the stage
  // already Active and answers invalid state.
  std::lock_guard phase_lock(flow.phase_mutex);
  std::lock_guard flags_lock(flow.flags_mutex);
  if (!flow.open) return kStatusCancelled;
  if (flow.phase.stage != FlowPhase::Stage::Created) return kStatusInvalidState;

  session::Session s;
  s.kind = session::Type::TransparentProxy;
  if (flow.phase.local) s.source = *flow.phase.local;
  // Copied rather than moved: if the engine refuses the session, the stage stays Created and the
  // phase still holds what it was created with.
  s.source_app = flow.phase.source_app;
  auto& core = *handle->engine;
  std::optional<std::uint64_t> id;
  if (flow.phase.kind == FlowKind::Tcp) {
    s.network = session::Network::Tcp;
    s.destination = *flow.phase.remote;
    ef::TcpHostEnds ends;
    id = core.activate_tcp(std::move(s), ends);
    if (!id) return kStatusCancelled;
    auto side = std::make_shared<TcpHostSide>();
    side->from_engine = std::move(ends.from_engine);
    side->to_engine = std::move(ends.to_engine);
    side->max_chunk = core.limits().max_tcp_chunk_size;
    flow.phase.tcp = std::move(side);
  } else {
    // No destination is set, because a UDP flow has no single remote; write_udp sends records that
    // each name their peer.
    s.network = session::Network::Udp;
    ef::UdpHostEnds ends;
    id = core.activate_udp(std::move(s), ends);
    if (!id) return kStatusCancelled;
    auto side = std::make_shared<UdpHostSide>();
    side->from_engine = std::move(ends.from_engine);
    side->to_engine = std::move(ends.to_engine);
    side->max_payload = core.limits().max_udp_payload_size;
    flow.phase.udp = std::move(side);
  }
  {
    // The session id has its own mutex because cancel and destroy read it without taking
    // phase_mutex. `activated` tells them whether session_id means anything.
    std::lock_guard lock(flow.activation_mutex);
    flow.activated = true;
    flow.session_id = *id;
  }
  flow.phase.stage = FlowPhase::Stage::Active;
  return kStatusSuccess;
}

// A descriptor handed to the engine: closed unless it was passed on.
class HandedSocket {
 public:
  explicit HandedSocket(int fd) : fd_(fd) {}
  ~HandedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  HandedSocket(const HandedSocket&) = delete;
  HandedSocket& operator=(const HandedSocket&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, which the destructor takes as nothing to close. Whoever receives the
  // descriptor is then its only owner.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Asks the kernel rather than trusting the caller. A number that is not an open socket fails
// getsockname, a Unix-domain socket fails the family test, and an IPv4 UDP socket passes the
// family test but fails on SO_TYPE.
bool is_ip_stream_socket(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  int type = 0;
  socklen_t type_length = sizeof type;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
         (local.ss_family == AF_INET || local.ss_family == AF_INET6) &&
         ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_STREAM;
}

// Activation over the host's own socket: the engine relays it until the
// session ends, then reports the end through `ended` (0, or 8 once the
// flow was cancelled). The flow's channels are never made, so reads and
// writes find it without any (4).
std::uint32_t activate_socket(SkarnFlow* cell, int socket_fd, void* context, SkarnFlowWriteCallback ended,
                              std::uint64_t tag) {
  // Comes before the checks so that each refusal below, invalid arguments included, closes the
  // descriptor. The host must not use or close it again after this call, whatever the answer.
  HandedSocket socket(socket_fd);
  if (cell == nullptr || ended == nullptr || socket_fd < 0 || !is_ip_stream_socket(socket_fd)) {
    return kStatusInvalidArgument;
  }
  auto state = cell->state;
  auto& flow = *state;
  auto handle = flow.engine.lock();
  if (!handle || handle->shutting_down.load(std::memory_order_acquire)) return kStatusCancelled;
  if (flow.token.is_cancelled()) return kStatusCancelled;
  std::lock_guard phase_lock(flow.phase_mutex);
  std::lock_guard flags_lock(flow.flags_mutex);
  if (!flow.open) return kStatusCancelled;
  // The stage is tested before the kind, so an active UDP flow answers invalid state, while one
  // still in Created answers invalid argument.
  if (flow.phase.stage != FlowPhase::Stage::Created) return kStatusInvalidState;
  if (flow.phase.kind != FlowKind::Tcp) return kStatusInvalidArgument;

  session::Session s;
  s.kind = session::Type::TransparentProxy;
  s.network = session::Network::Tcp;
  if (flow.phase.local) s.source = *flow.phase.local;
  s.source_app = flow.phase.source_app;
  s.destination = *flow.phase.remote;
  // release() ends this function's ownership as the descriptor is passed on; from here a failure
  // no longer closes it through `socket`.
  auto started = handle->engine->activate_tcp_socket(std::move(s), socket.release());
  if (!started) return kStatusCancelled;
  {
    std::lock_guard lock(flow.activation_mutex);
    flow.activated = true;
    flow.session_id = started->id;
  }
  flow.phase.stage = FlowPhase::Stage::Active;
  // The end report counts as a pending operation, so destroy waits for it.
  flow.tracker.enter();
  // Holds the shared state, not the host's cell, and picks the status when the session ends, so a
  // cancel made at any time before that is reported. This wait is not raced against the token:
  // only the end of the session wakes it, which is why destroy closes the session before it waits
  // on the tracker.
  auto report = [state, done = started->done, context, ended, tag]() -> asio::awaitable<void> {
    co_await done->wait();
    {
      CallbackScope scope;
      ended(context, state->token.is_cancelled() ? kStatusCancelled : kStatusSuccess, tag);
    }
    state->tracker.leave();
  };
  spawn(*handle, std::move(report));
  return kStatusSuccess;
}

// ---- operations ----

enum class Direction { Read, Write };

// On success `handle` keeps the engine handle alive until the caller has spawned its task, and the
// side matching the flow's kind is set. On a refusal the pointers are empty.
struct Started {
  std::uint32_t status = kStatusSuccess;
  std::shared_ptr<FlowEngineHandle> handle;
  std::shared_ptr<TcpHostSide> tcp;
  std::shared_ptr<UdpHostSide> udp;
};

// The checks every operation shares after its own argument checks; on
// success the direction is marked pending and the tracker counts the task
// about to be spawned.
Started begin_operation(FlowState& flow, FlowKind kind, Direction direction) {
  Started out;
  {
    std::lock_guard lock(flow.phase_mutex);
    if (flow.phase.stage != FlowPhase::Stage::Active || flow.phase.kind != kind) return {kStatusInvalidState};
    // The task gets its own reference to the channels, so it does not need phase_mutex while it
    // runs.
    out.tcp = flow.phase.tcp;
    out.udp = flow.phase.udp;
    // A flow over the host's socket has no channels to read or write.
    if (kind == FlowKind::Tcp && !out.tcp) return {kStatusInvalidState};
  }
  out.handle = flow.engine.lock();
  if (!out.handle || out.handle->shutting_down.load(std::memory_order_acquire)) return {kStatusCancelled};
  std::lock_guard lock(flow.flags_mutex);
  if (!flow.open) return {kStatusCancelled};
  // At most one read and one write are in flight at a time. This also guards the unlocked fields
  // of the host side: `pending`, `pending_at` and `eof` belong to the TCP read, `to_engine` to the
  // write.
  bool& pending = direction == Direction::Read ? flow.read_pending : flow.write_pending;
  if (pending) return {kStatusPending};
  // Changed only after the last check, so a refused call has nothing to undo. Each success must be
  // matched by one end_operation and one tracker.leave(), which the three task coroutines do.
  pending = true;
  flow.tracker.enter();
  return out;
}

// Runs before the host's callback, so the callback may start the next operation in the same
// direction without being told that one is pending. The tracker is left only after the callback
// returns, so destroy waits for the callback too.
void end_operation(FlowState& flow, Direction direction) {
  std::lock_guard lock(flow.flags_mutex);
  (direction == Direction::Read ? flow.read_pending : flow.write_pending) = false;
}

// The work raced against the flow's cancellation, which answers 8.
template <typename T>
asio::awaitable<T> unless_cancelled(FlowState& flow, asio::awaitable<T> work, T cancelled) {
  // The || operator resumes when one side finishes and cancels the other; index 0 means that the
  // work finished first.
  auto stop = flow.token.cancelled();
  auto raced = co_await (std::move(work) || std::move(stop));
  // A cancel that came first wins even when its wake-up came second (the
  // session it closed may have ended the work meanwhile).
  if (raced.index() == 0 && !flow.token.is_cancelled()) co_return std::move(std::get<0>(raced));
  co_return cancelled;
}

// A successful result has either data or `eof`, not both: read_tcp skips empty chunks, so success
// without data means the end of the stream.
struct TcpRead {
  std::uint32_t status = kStatusSuccess;
  std::vector<std::uint8_t> data;
  bool eof = false;
};

// Hands out at most `max` bytes of the chunk and remembers the rest. With 1000 bytes pending and a
// max of 600, the first call gives 600 and sets pending_at to 600; the second gives min(600, 400)
// = 400, reaches the end and resets both fields.
void take_pending(TcpHostSide& side, std::size_t max, std::vector<std::uint8_t>& out) {
  std::size_t n = std::min(max, side.pending.size() - side.pending_at);
  out.assign(side.pending.begin() + std::ptrdiff_t(side.pending_at),
             side.pending.begin() + std::ptrdiff_t(side.pending_at + n));
  side.pending_at += n;
  // Handed to the host: the engine's download counts them now.
  side.from_engine->deliver_bytes(n);
  if (side.pending_at == side.pending.size()) {
    side.pending.clear();
    side.pending_at = 0;
  }
}

// Serves what is left of the last chunk without waiting, and asks the engine for another only when
// nothing is left. The end of the stream is thus reported only after all received bytes have been
// handed over.
asio::awaitable<TcpRead> read_tcp(std::shared_ptr<TcpHostSide> side, std::size_t max) {
  TcpRead out;
  if (side->pending_at < side->pending.size()) {
    take_pending(*side, max, out.data);
    co_return out;
  }
  for (;;) {
    if (side->eof) {
      out.eof = true;
      co_return out;
    }
    auto got = co_await side->from_engine->receive();
    if (got.ec == asio::error::eof) {
      // Remembered in the side, so later reads answer end of stream again without calling
      // receive() on a finished channel.
      side->eof = true;
      continue;
    }
    if (got.ec) co_return TcpRead{kStatusCancelled};
    if (got.value->empty()) continue;
    side->pending = std::move(*got.value);
    side->pending_at = 0;
    take_pending(*side, max, out.data);
    co_return out;
  }
}

asio::awaitable<void> tcp_read_task(std::shared_ptr<FlowState> flow, std::shared_ptr<TcpHostSide> side,
                                    std::size_t max, void* context, SkarnFlowTcpReadCallback callback,
                                    std::uint64_t tag) {
  auto work = read_tcp(side, max);
  TcpRead cancelled{kStatusCancelled};
  TcpRead result = co_await unless_cancelled(*flow, std::move(work), std::move(cancelled));
  end_operation(*flow, Direction::Read);
  {
    CallbackScope scope;
    if (result.status != kStatusSuccess) {
      callback(context, result.status, nullptr, 0, false, tag);
    } else {
      // The bytes belong to this coroutine's `result`, so the pointer is valid only during the
      // callback and the host must copy what it keeps.
      callback(context, 0, result.data.empty() ? nullptr : result.data.data(), result.data.size(), result.eof, tag);
    }
  }
  flow->tracker.leave();
}

asio::awaitable<std::uint32_t> write_tcp(std::shared_ptr<TcpHostSide> side, std::vector<std::uint8_t> data) {
  // The entry point has already bounded the length by kMaxTransfer; this is the engine's own chunk
  // limit. Exceeding it is reported through the callback, as the call itself has returned by now.
  if (data.size() > side->max_chunk) co_return kStatusLimitExceeded;
  if (!side->to_engine) co_return kStatusClosed;
  bool sent = co_await side->to_engine->send(std::move(data));
  co_return sent ? kStatusSuccess : kStatusClosed;
}

// Takes the sender out of the side before waiting, so even while the finish is still queued no
// later write can find it. The reset makes sure the side tests empty whatever the move left
// behind; later writes and a second finish then answer closed.
asio::awaitable<std::uint32_t> finish_tcp(std::shared_ptr<TcpHostSide> side) {
  auto sender = std::move(side->to_engine);
  side->to_engine.reset();
  if (!sender) co_return kStatusClosed;
  bool queued = co_await sender->finish();
  co_return queued ? kStatusSuccess : kStatusClosed;
}

// Shared by TCP writes, the TCP finish and UDP writes, which differ only in `work`. An awaitable
// starts when it is awaited, so `work` does nothing until the race begins; its data lives in its
// own coroutine frame.
asio::awaitable<void> write_task(std::shared_ptr<FlowState> flow, asio::awaitable<std::uint32_t> work, void* context,
                                 SkarnFlowWriteCallback callback, std::uint64_t tag) {
  std::uint32_t status = co_await unless_cancelled(*flow, std::move(work), std::uint32_t(kStatusCancelled));
  end_operation(*flow, Direction::Write);
  {
    CallbackScope scope;
    callback(context, status, tag);
  }
  flow->tracker.leave();
}

// `eof` comes with a success status and no datagram. A datagram with an empty payload is a normal
// result and leaves `eof` false.
struct UdpRead {
  std::uint32_t status = kStatusSuccess;
  std::vector<std::uint8_t> payload;
  Blob endpoint;
  bool eof = false;
};

asio::awaitable<UdpRead> read_udp(std::shared_ptr<UdpHostSide> side, std::size_t max_bytes) {
  auto got = co_await side->from_engine->receive();
  if (got.ec == asio::error::eof) co_return UdpRead{kStatusSuccess, {}, {}, true};
  if (got.ec) co_return UdpRead{kStatusCancelled};
  // The datagram has already left the channel here, so one above max_bytes is answered with limit
  // exceeded and not offered to a later read.
  if (got.value->payload.size() > max_bytes) co_return UdpRead{kStatusLimitExceeded};
  auto endpoint = encode_flow_endpoint(got.value->peer, FlowTransport::Udp);
  if (!endpoint) co_return UdpRead{kStatusInvalidArgument};
  co_return UdpRead{kStatusSuccess, std::move(got.value->payload), std::move(*endpoint), false};
}

asio::awaitable<void> udp_read_task(std::shared_ptr<FlowState> flow, std::shared_ptr<UdpHostSide> side,
                                    std::size_t max_bytes, void* context, SkarnFlowUdpReadCallback callback,
                                    std::uint64_t tag) {
  auto work = read_udp(side, max_bytes);
  UdpRead cancelled{kStatusCancelled};
  UdpRead result = co_await unless_cancelled(*flow, std::move(work), std::move(cancelled));
  end_operation(*flow, Direction::Read);
  {
    CallbackScope scope;
    if (result.status != kStatusSuccess || result.eof) {
      callback(context, result.status, nullptr, 0, result.status == kStatusSuccess && result.eof, tag);
    } else {
      // The record points into `result` and lives only for the callback. An empty datagram arrives
      // as one record with a null payload, whereas end of stream arrives as no record at all.
      SkarnFlowDatagram record{result.payload.empty() ? nullptr : result.payload.data(), result.payload.size(),
                               result.endpoint.data(), result.endpoint.size()};
      callback(context, 0, &record, 1, false, tag);
    }
  }
  flow->tracker.leave();
}

// Sends in order and stops at the first failure, with one status for the whole batch. If the third
// of three records is too large, the first two have already been sent although the host is told
// limit exceeded.
asio::awaitable<std::uint32_t> write_udp(std::shared_ptr<UdpHostSide> side, std::vector<ef::FlowDatagram> records) {
  for (auto& record : records) {
    if (record.payload.size() > side->max_payload) co_return kStatusLimitExceeded;
    bool sent = co_await side->to_engine->send(std::move(record));
    if (!sent) co_return kStatusClosed;
  }
  co_return kStatusSuccess;
}

// ---- cancel and destroy ----

std::shared_ptr<ef::TaskDone> start_cancel_task(FlowState& flow, FlowEngineHandle& handle) {
  std::uint64_t session_id = 0;
  {
    std::lock_guard lock(flow.activation_mutex);
    if (!flow.activated) return nullptr;
    session_id = flow.session_id;
  }
  // Held until the task is stored, so two cancels racing each other start one close and share its
  // event.
  std::lock_guard lock(flow.cancel_mutex);
  if (flow.cancel_task) return flow.cancel_task;
  auto done = std::make_shared<ef::TaskDone>(handle.ioc.get_executor());
  auto core = handle.engine;
  auto task = [core, session_id, done]() -> asio::awaitable<void> {
    co_await core->close_session(session_id);
    done->set();
  };
  spawn(handle, std::move(task));
  flow.cancel_task = done;
  return done;
}

std::uint32_t destroy(SkarnFlow* cell) {
  if (cell == nullptr) return kStatusSuccess;
  // A callback runs inside an operation that leaves the tracker only after the callback returns,
  // so waiting for it from there would never end. The flow is not freed on this answer and the
  // host still has to destroy it later.
  if (inside_callback()) return kStatusInvalidState;
  auto flow = cell->state;
  // Comes first so that reads and writes in flight lose their race and finish; the tracker wait
  // below depends on that.
  flow->mark_cancelled();
  auto handle = flow->engine.lock();
  if (handle && !handle->shutting_down.load(std::memory_order_acquire)) {
    HostCall call(*handle);
    std::shared_ptr<ef::TaskDone> cancel_task;
    {
      std::lock_guard lock(flow->cancel_mutex);
      cancel_task = std::move(flow->cancel_task);
    }
    if (cancel_task) {
      // A cancel is already closing this session, so its completion is awaited instead of asking
      // for a second close.
      block_on(*handle, cancel_task->wait());
    } else {
      std::optional<std::uint64_t> session_id;
      {
        std::lock_guard lock(flow->activation_mutex);
        if (flow->activated) session_id = flow->session_id;
      }
      if (session_id) block_on(*handle, handle->engine->close_session(*session_id));
    }
    // Has to follow the close, since the end report of a socket flow completes only with its
    // session. Once it returns no task is using the channels, and the phase can be closed.
    flow->tracker.wait();
    flow->close_phase();
    std::lock_guard lock(handle->registry_mutex);
    handle->registry.erase(flow->id);
  } else {
    // The engine's destroy closes the flow's session and waits for its
    // operations; what is left here is to free it.
    flow->tracker.wait();
    flow->close_phase();
  }
  delete cell;
  return kStatusSuccess;
}

}  // namespace

}  // namespace skarn::ffi::flow

using namespace skarn::ffi;
using namespace skarn::ffi::flow;

extern "C" {

// The same as the v2 form with an empty source application record.
uint32_t skarn_flow_tcp_create(SkarnFlowEngine* engine, const uint8_t* local, size_t local_len, const uint8_t* remote,
                               size_t remote_len, SkarnFlow** out_flow) {
  return guarded([&] { return create_tcp(engine, local, local_len, remote, remote_len, nullptr, 0, out_flow); });
}

uint32_t skarn_flow_tcp_create_v2(SkarnFlowEngine* engine, const uint8_t* local, size_t local_len,
                                  const uint8_t* remote, size_t remote_len, const uint8_t* source_app,
                                  size_t source_app_len, SkarnFlow** out_flow) {
  return guarded([&] {
    return create_tcp(engine, local, local_len, remote, remote_len, source_app, source_app_len, out_flow);
  });
}

uint32_t skarn_flow_udp_create(SkarnFlowEngine* engine, const uint8_t* local, size_t local_len, SkarnFlow** out_flow) {
  return guarded([&] { return create_udp(engine, local, local_len, nullptr, 0, out_flow); });
}

uint32_t skarn_flow_udp_create_v2(SkarnFlowEngine* engine, const uint8_t* local, size_t local_len,
                                  const uint8_t* source_app, size_t source_app_len, SkarnFlow** out_flow) {
  return guarded([&] { return create_udp(engine, local, local_len, source_app, source_app_len, out_flow); });
}

uint32_t skarn_flow_activate(SkarnFlow* flow) {
  return guarded([&] { return activate(flow); });
}

uint32_t skarn_flow_tcp_activate_socket_v1(SkarnFlow* flow, int socket_fd, void* context,
                                           SkarnFlowWriteCallback ended, uint64_t tag) {
  return guarded([&] { return activate_socket(flow, socket_fd, context, ended, tag); });
}

// A refusal is returned at once and `callback` is not called. After a success the outcome, a
// cancellation included, comes through `callback` with the caller's `tag`.
uint32_t skarn_flow_tcp_read(SkarnFlow* flow, size_t max_bytes, void* context, SkarnFlowTcpReadCallback callback,
                             uint64_t tag) {
  return guarded([&]() -> uint32_t {
    if (callback == nullptr || flow == nullptr || max_bytes < 1 || max_bytes > kMaxTransfer) {
      return kStatusInvalidArgument;
    }
    auto started = begin_operation(*flow->state, FlowKind::Tcp, Direction::Read);
    if (started.status != kStatusSuccess) return started.status;
    spawn(*started.handle, tcp_read_task(flow->state, started.tcp, max_bytes, context, callback, tag));
    return kStatusSuccess;
  });
}

uint32_t skarn_flow_tcp_write(SkarnFlow* flow, const uint8_t* data, size_t length, void* context,
                              SkarnFlowWriteCallback callback, uint64_t tag) {
  return guarded([&]() -> uint32_t {
    if (callback == nullptr || flow == nullptr || data == nullptr || length < 1 || length > kMaxTransfer) {
      return kStatusInvalidArgument;
    }
    // Copied so the host may reuse its buffer as soon as the call returns, and before
    // begin_operation so that a failed allocation cannot leave the write marked pending.
    std::vector<std::uint8_t> copy(data, data + length);
    auto started = begin_operation(*flow->state, FlowKind::Tcp, Direction::Write);
    if (started.status != kStatusSuccess) return started.status;
    spawn(*started.handle,
          write_task(flow->state, write_tcp(started.tcp, std::move(copy)), context, callback, tag));
    return kStatusSuccess;
  });
}

uint32_t skarn_flow_tcp_finish_write(SkarnFlow* flow, void* context, SkarnFlowWriteCallback callback, uint64_t tag) {
  return guarded([&]() -> uint32_t {
    if (callback == nullptr || flow == nullptr) return kStatusInvalidArgument;
    // Finishing counts as a write, so it answers pending while one is in flight and cannot
    // overtake it. The host waits for that write's callback first.
    auto started = begin_operation(*flow->state, FlowKind::Tcp, Direction::Write);
    if (started.status != kStatusSuccess) return started.status;
    spawn(*started.handle, write_task(flow->state, finish_tcp(started.tcp), context, callback, tag));
    return kStatusSuccess;
  });
}

// max_datagrams is checked for range but does not go further: a read delivers at most one
// datagram.
uint32_t skarn_flow_udp_read(SkarnFlow* flow, size_t max_datagrams, size_t max_bytes, void* context,
                             SkarnFlowUdpReadCallback callback, uint64_t tag) {
  return guarded([&]() -> uint32_t {
    if (callback == nullptr || flow == nullptr || max_datagrams < 1 || max_datagrams > kMaxDatagrams ||
        max_bytes < 1 || max_bytes > kMaxTransfer) {
      return kStatusInvalidArgument;
    }
    auto started = begin_operation(*flow->state, FlowKind::Udp, Direction::Read);
    if (started.status != kStatusSuccess) return started.status;
    spawn(*started.handle, udp_read_task(flow->state, started.udp, max_bytes, context, callback, tag));
    return kStatusSuccess;
  });
}

uint32_t skarn_flow_udp_write(SkarnFlow* flow, const SkarnFlowDatagram* datagrams, size_t count, void* context,
                              SkarnFlowWriteCallback callback, uint64_t tag) {
  return guarded([&]() -> uint32_t {
    if (callback == nullptr || flow == nullptr || datagrams == nullptr || count < 1 || count > kMaxDatagrams) {
      return kStatusInvalidArgument;
    }
    // The whole batch is checked and copied before the operation starts, so one bad record refuses
    // the call with nothing sent.
    std::vector<ef::FlowDatagram> records;
    records.reserve(count);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& d = datagrams[i];
      if (d.payload_len > ef::FlowLimits::kMaxUdpPayload) return kStatusLimitExceeded;
      total += d.payload_len;
      // Tested inside the loop, so copying stops as soon as the batch is too large. Where the
      // limit per datagram allows 20000 bytes, 52 of them make 1040000 and pass, and the 53rd
      // brings 1060000, over 1048576.
      if (total > kMaxTransfer) return kStatusLimitExceeded;
      if (d.payload == nullptr && d.payload_len != 0) return kStatusInvalidArgument;
      auto endpoint = d.endpoint ? decode_flow_endpoint(d.endpoint, d.endpoint_len) : std::nullopt;
      if (!endpoint || endpoint->transport != FlowTransport::Udp) return kStatusInvalidArgument;
      std::vector<std::uint8_t> payload;
      if (d.payload_len != 0) payload.assign(d.payload, d.payload + d.payload_len);
      records.push_back(ef::FlowDatagram{std::move(payload), std::move(endpoint->address)});
    }
    auto started = begin_operation(*flow->state, FlowKind::Udp, Direction::Write);
    if (started.status != kStatusSuccess) return started.status;
    spawn(*started.handle,
          write_task(flow->state, write_udp(started.udp, std::move(records)), context, callback, tag));
    return kStatusSuccess;
  });
}

// Answers success in all cases, null and a repeated cancel included, and does not wait for the
// session to close. The flow remains allocated until skarn_flow_destroy.
uint32_t skarn_flow_cancel(SkarnFlow* flow) {
  try {
    if (flow == nullptr) return kStatusSuccess;
    auto& state = *flow->state;
    state.mark_cancelled();
    auto handle = state.engine.lock();
    // Left out during shutdown, when no new task should be put on the engine; the flow has been
    // marked cancelled by then anyway.
    if (handle && !handle->shutting_down.load(std::memory_order_acquire)) start_cancel_task(state, *handle);
  } catch (...) {
  }
  return kStatusSuccess;
}

uint32_t skarn_flow_destroy(SkarnFlow* flow) {
  return guarded([&] { return destroy(flow); });
}

}  // extern "C"
