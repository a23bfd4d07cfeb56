#include "skarn-lib/app/dispatcher/copy_bidirectional.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "skarn-lib/proxy/peeked_stream.h"
#include "skarn-lib/app/dispatcher/relay_buffers.h"
#include "skarn-lib/proxy/inbound/granted_stream.h"
#include "skarn-lib/proxy/pipe_stream.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::app::dispatcher {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by both directions and the deadline timer; everything runs on one
// executor, so no locking.
struct CopyState : std::enable_shared_from_this<CopyState> {
  CopyState(asio::any_io_executor ex, proxy::ProxyStream& l, proxy::ProxyStream& r)
      : timer(ex), delivery_timer(ex), local(&l), remote(&r) {}

  asio::steady_timer timer;
  // The delivery watcher's wait (its own: the state outlives the watcher's
  // frame, which an engine that shuts down may drop unfinished).
  asio::steady_timer delivery_timer;
  proxy::ProxyStream* local;
  proxy::ProxyStream* remote;
  bool finished = false;
  std::optional<std::chrono::milliseconds> idle;
  Clock::time_point last_activity = Clock::now();
  std::array<std::optional<Clock::time_point>, 2> half_close_deadline;
  std::array<bool, 2> stopped{false, false};
  std::array<bool, 2> done{false, false};
  bool aborted = false;  // a failure that ends both directions
  // Set while the delivery watcher waits with nothing outstanding; news (a
  // write, an end, a stop) ends that wait.
  bool delivery_idle = false;
  void kick_delivery() {
    if (!delivery_idle) return;
    delivery_idle = false;
    delivery_timer.cancel();
  }

  proxy::ProxyStream& reader(int dir) { return dir == 0 ? *local : *remote; }

  void stop(int dir) {
    if (done[dir] || stopped[dir]) return;
    stopped[dir] = true;
    kick_delivery();
    reader(dir).cancel();
    // This direction's writer is the other one's reader: abort a blocked
    // write too once nothing else uses that stream.
    if (done[1 - dir] || stopped[1 - dir]) reader(1 - dir).cancel();
  }

  // Only the idle time-out reads the last activity; whoever arms it later
  // touches first.
  void touch() {
    if (idle) last_activity = Clock::now();
  }

  // Re-arms the timer for the nearest deadline; none once both directions
  // are done (the relay is over).
  void arm() {
    if (finished) return;
    if (done[0] && done[1]) {
      timer.cancel();
      return;
    }
    std::optional<Clock::time_point> next;
    auto consider = [&](std::optional<Clock::time_point> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (idle) consider(last_activity + *idle);
    for (int d = 0; d < 2; ++d) {
      if (!done[d] && !stopped[d]) consider(half_close_deadline[d]);
    }
    if (!next) {
      timer.cancel();
      return;
    }
    timer.expires_at(*next);
    timer.async_wait([self = shared_from_this()](const proxy::ErrorCode& ec) {
      if (ec || self->finished) return;
      self->on_timer();
    });
  }

  void on_timer() {
    const auto now = Clock::now();
    if (idle && now >= last_activity + *idle) {
      stop(0);
      stop(1);
      return;
    }
    for (int d = 0; d < 2; ++d) {
      if (half_close_deadline[d] && now >= *half_close_deadline[d]) stop(d);
    }
    arm();
  }
};

// How long the other direction goes on after a direction's writer failed.
constexpr std::chrono::seconds kDrainAfterWriteFailure{10};

// One direction's failure: the first one is the outcome. A failure to read
// (or of the relay itself) ends both directions; a failure to write ends
// this one only, for the other may still hold what the peer sent before it
// went away (an answer, then a reset): it goes on to its own end, for at
// most kDrainAfterWriteFailure.
struct Failer {
  std::shared_ptr<CopyState> st;
  CopyOutcome& outcome;
  CopyOutcome::Side side;
  int dir;

  // This direction is over.
  bool failed() const { return st->aborted || (st->done[dir] && outcome.failed != CopyOutcome::Side::None); }
  void record(proxy::ErrorCode ec, std::string text) const {
    if (outcome.failed != CopyOutcome::Side::None) return;
    outcome.failed = side;
    outcome.ec = ec;
    outcome.error = text.empty() ? ec.message() : std::move(text);
  }
  void operator()(proxy::ErrorCode ec, std::string text = {}) const {
    record(ec, std::move(text));
    st->aborted = true;
    st->stop(0);
    st->stop(1);
  }
  void write_failed(proxy::ErrorCode ec, std::string text = {}) const {
    record(ec, std::move(text));
    st->done[dir] = true;
    st->kick_delivery();
    const int other = 1 - dir;
    if (st->done[other] || st->stopped[other]) return;
    const auto until = Clock::now() + kDrainAfterWriteFailure;
    auto& deadline = st->half_close_deadline[other];
    if (!deadline || *deadline > until) deadline = until;
    st->arm();
  }
};

Failer failer_for(const std::shared_ptr<CopyState>& st, int dir, CopyOutcome& outcome) {
  return Failer{st, outcome, dir == 0 ? CopyOutcome::Side::LocalToRemote : CopyOutcome::Side::RemoteToLocal, dir};
}

// A relay its caller cancels (an engine that stops races it against its
// stop) ends as one that failed: the first of its coroutines the
// cancellation reaches stops both directions, which also wakes waits that
// take no cancellation. Plain pointers: the filter stays in the coroutine's
// cancellation state, which the state and the outcome outlive (and the
// state keeps two copies of it, the second moved from the first).
struct StopOnCancel {
  CopyState* st;
  CopyOutcome* outcome;
  int dir;

  asio::cancellation_type operator()(asio::cancellation_type type) const {
    const auto passed = type & asio::cancellation_type::terminal;
    if (passed == asio::cancellation_type::none) return passed;
    failer_for(st->shared_from_this(), dir, *outcome)(asio::error::operation_aborted);
    return passed;
  }
};

// Each of a relay's coroutines calls this first: a cancellation stops the
// relay as above, and none of them throws at its next wait (a throw
// unwound its frame while the others ran on, and the relay ended with an
// exception instead of its outcome).
asio::awaitable<void> stop_relay_on_cancel(const Failer& fail) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(StopOnCancel{fail.st.get(), &fail.outcome, fail.dir});
}

// The end of one direction that ran out of bytes (or was stopped): shut
// the writer down, then arm the time-outs the first end starts.
asio::awaitable<void> finish_direction(std::shared_ptr<CopyState> st, int dir, proxy::ProxyStream& writer,
                                       CopyOutcome& outcome, const CopyTimeouts& timeouts) {
  const Failer fail = failer_for(st, dir, outcome);
  if (fail.failed()) co_return;
  if (auto ec = co_await writer.shutdown(); ec && ec != asio::error::not_connected && !fail.failed()) {
    fail(ec);
    co_return;
  }
  st->done[dir] = true;
  st->kick_delivery();
  const int other = 1 - dir;
  if (!st->idle && timeouts.idle_after_first_end) {
    st->idle = timeouts.idle_after_first_end;
    st->touch();
  }
  const auto& half = other == 0 ? timeouts.half_close_local_to_remote
                                : timeouts.half_close_remote_to_local;
  if (half && !st->done[other]) st->half_close_deadline[other] = Clock::now() + *half;
  st->arm();
}

// Counts the bytes a direction wrote as delivered once the writer's peer
// has taken them (the writer's queue at this end let them go), so what an
// application received is what counts, not what was read ahead for it.
struct DeliveryMeter {
  std::function<void(std::uint64_t)> delivered;  // empty: nothing is counted here
  std::uint64_t reported = 0;

  // Reports what the peer took of the `written` bytes; true once it took all.
  bool report(proxy::ProxyStream& writer, std::uint64_t written) {
    if (!delivered) return true;
    const std::uint64_t taken = written - std::min<std::uint64_t>(writer.unsent(), written);
    if (taken > reported) {
      delivered(taken - reported);
      reported = taken;
    }
    return reported == written;
  }
};

// How often the bytes handed to a writer are looked at for what its peer
// has taken since, while some are on their way. Once all arrived the
// watcher waits for news instead (every write, end and stop kicks it), so
// an idle connection costs no wake-up at all.
constexpr auto kDeliveryPoll = std::chrono::milliseconds(50);

// Beside a direction that counts its bytes at delivery: reports what the
// writer's peer has taken while the direction runs (a writer that waits for
// room writes nothing to report at), then, once the direction has written
// its last byte, until the peer took every one, so a download counts as
// the application receives it. A stop or a failure ends it (what was not
// taken is not counted), and so does a peer that takes nothing for the
// idle time (30 s without one).
asio::awaitable<void> watch_delivery(std::shared_ptr<CopyState> st, int dir, CopyOutcome& outcome,
                                     DeliveryMeter& meter, proxy::ProxyStream& writer, const std::uint64_t& written) {
  if (!meter.delivered) co_return;
  const Failer fail = failer_for(st, dir, outcome);
  co_await stop_relay_on_cancel(fail);
  const auto patience = st->idle.value_or(std::chrono::seconds(30));
  auto& tick = st->delivery_timer;
  auto progressed = Clock::now();
  for (auto before = meter.reported;;) {
    const bool all = meter.report(writer, written);
    if (st->stopped[0] || st->stopped[1] || fail.failed() || (all && st->done[dir])) break;
    if (meter.reported != before) {
      before = meter.reported;
      progressed = Clock::now();
      st->touch();
    } else if (st->done[dir] && Clock::now() - progressed > patience) {
      break;
    }
    if (all) {
      tick.expires_at(asio::steady_timer::time_point::max());
    } else {
      tick.expires_after(kDeliveryPoll);
    }
    st->delivery_idle = all;
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  st->delivery_idle = false;
}

// Completes once a read would not wait, for a stream over a plain socket;
// at once for the others (their read waits with the buffer taken).
asio::awaitable<proxy::ErrorCode> wait_readable(proxy::ProxyStream& stream) {
  auto* plain = plain_socket_of(stream);
  if (!plain) co_return proxy::ErrorCode{};
  // A tracked stream closed on request answers with its own error at once:
  // the close's abort may have run while this direction was between two
  // waits, and the socket's wait, which passes the stream by, would then
  // outlast the close.
  if (auto* tracked = dynamic_cast<TrackedStream*>(&stream); tracked && tracked->closed_on_request()) {
    co_return asio::error::broken_pipe;
  }
  auto [ec] = co_await plain->socket().async_wait(asio::ip::tcp::socket::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// How many runs of lent bytes one gathered write takes at most: what a
// socket's send takes in one call (its vector's bound), so a reader that
// lends one packet's payload per run hands on up to 64 of them at once.
constexpr std::size_t kGatheredRuns = 64;

// How many of the relay's buffers one read into room a writer lends takes
// at most.
constexpr std::size_t kLentReadBuffers = 4;

// What one write into the writer came to. A failure fails the direction
// (the caller returns); a stop during the write ends it early.
enum class Written { Ok, Stopped, Failed };

Written written_part(CopyState& st, int dir, const Failer& fail, const proxy::IoResult& w) {
  if (w.ec) {
    if (st.stopped[dir] && w.ec == asio::error::operation_aborted) return Written::Stopped;
    fail.write_failed(w.ec);
    return Written::Failed;
  }
  if (w.n == 0) {
    fail.write_failed(asio::error::broken_pipe, "write zero byte into writer");
    return Written::Failed;
  }
  return Written::Ok;
}

// Writes all of `bytes` into the writer, counting them. False when the
// direction failed (the caller returns); a stop during the write ends it
// early with true.
asio::awaitable<bool> write_out(CopyState& st, int dir, const Failer& fail, proxy::ProxyStream& writer,
                                std::span<const std::uint8_t> bytes, std::uint64_t& count) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto w = co_await writer.write_some(asio::buffer(bytes.data() + at, bytes.size() - at));
    if (auto part = written_part(st, dir, fail, w); part != Written::Ok) co_return part == Written::Stopped;
    at += w.n;
    count += w.n;
    st.touch();
  }
  co_return true;
}

// Writes the runs `lender` lent into the writer, gathered into as few
// writes as it takes, and gives each written part back to the lender at
// once. Returns as write_out.
asio::awaitable<bool> write_runs(CopyState& st, int dir, const Failer& fail, proxy::ProxyStream& writer,
                                 proxy::ProxyStream& lender, std::span<const std::span<const std::uint8_t>> runs,
                                 std::uint64_t& count) {
  std::array<asio::const_buffer, kGatheredRuns> buffers;
  std::size_t first = 0;  // the first run not written through
  std::size_t at = 0;     // what of it is written
  while (first < runs.size()) {
    std::size_t n = 0;
    for (std::size_t i = first; i < runs.size(); ++i) {
      const std::size_t skip = i == first ? at : 0;
      buffers[n++] = asio::buffer(runs[i].data() + skip, runs[i].size() - skip);
    }
    auto w = co_await writer.write_some_vectored(std::span(buffers).first(n));
    if (auto part = written_part(st, dir, fail, w); part != Written::Ok) co_return part == Written::Stopped;
    lender.release_read(w.n);
    count += w.n;
    st.touch();
    for (std::size_t left = w.n; left > 0 && first < runs.size();) {
      const std::size_t take = std::min(left, runs[first].size() - at);
      left -= take;
      at += take;
      if (at == runs[first].size()) {
        ++first;
        at = 0;
      }
    }
  }
  co_return true;
}

asio::awaitable<void> copy_direction(std::shared_ptr<CopyState> st, int dir,
                                     proxy::ProxyStream& reader, proxy::ProxyStream& writer,
                                     std::size_t buffer_size, std::uint64_t& count,
                                     CopyOutcome& outcome, const CopyTimeouts& timeouts) {
  const Failer fail = failer_for(st, dir, outcome);
  co_await stop_relay_on_cancel(fail);
  // A stream that lends its memory is read from or written into in place:
  // the relay's own buffer, and the copy through it, is left out.
  const bool read_in_place = reader.lends_memory();
  const bool write_in_place = !read_in_place && writer.lends_memory();
  // A read that filled the buffer most likely left more bytes waiting: the
  // next read then goes first (it tries the socket before it waits) instead
  // of a wait for readiness that would cost a turn of the loop per buffer.
  bool more_waiting = false;
  std::array<std::span<const std::uint8_t>, kGatheredRuns> runs;
  while (!st->stopped[dir] && !fail.failed()) {
    if (read_in_place) {
      auto lent = co_await reader.read_lent(runs);
      if (st->stopped[dir] || fail.failed()) break;
      if (lent.ec == asio::error::eof) break;
      if (lent.ec) {
        fail(lent.ec);
        co_return;
      }
      st->touch();
      const bool written = co_await write_runs(*st, dir, fail, writer, reader,
                                               std::span(runs).first(lent.count), count);
      if (!written) co_return;
    } else {
      // The buffer is taken once bytes wait, and given back when they are
      // written, so an idle relay holds none.
      if (!more_waiting) {
        if (auto ec = co_await wait_readable(reader); ec) {
          if (st->stopped[dir] || fail.failed()) break;
          fail(ec);
          co_return;
        }
      }
      if (st->stopped[dir] || fail.failed()) break;
      // Where the bytes land: room the writer lends, or a buffer of ours.
      RelayBuffer buf;
      std::span<std::uint8_t> into;
      if (write_in_place) {
        auto room = co_await writer.write_lent();
        if (st->stopped[dir] || fail.failed()) break;
        if (room.ec) {
          if (st->stopped[dir] && room.ec == asio::error::operation_aborted) break;
          fail.write_failed(room.ec);
          co_return;
        }
        // At most a few buffers' worth per read: the stream's thread starts
        // on the first bytes while the next ones are read, where one read of
        // the whole room would leave it waiting; a buffer's worth alone cost
        // a system call and a turn of the stream's thread per 64 KB.
        into = room.bytes.first(std::min(room.bytes.size(), kLentReadBuffers * buffer_size));
      } else {
        buf = RelayBuffer::take(buffer_size);
        if (!buf) {
          fail(asio::error::no_buffer_space, "new buffer failed: out of memory");
          co_return;
        }
        into = {buf.data(), buffer_size};
      }
      auto r = co_await reader.read_some(asio::buffer(into.data(), into.size()));
      if (st->stopped[dir] || fail.failed()) break;
      if (r.ec == asio::error::eof) break;
      if (r.ec) {
        fail(r.ec);
        co_return;
      }
      st->touch();
      more_waiting = r.n == into.size();
      if (write_in_place) {
        writer.commit_write(r.n);
        count += r.n;
      } else {
        const bool written = co_await write_out(*st, dir, fail, writer, into.first(r.n), count);
        if (!written) co_return;
      }
    }
    // Whichever way the bytes went, the delivery watcher looks at them.
    st->kick_delivery();
    if (auto ec = co_await writer.flush(); ec) {
      fail.write_failed(ec);
      co_return;
    }
  }
  co_await finish_direction(st, dir, writer, outcome, timeouts);
}

proxy::ErrorCode last_error() { return proxy::ErrorCode(errno, boost::system::system_category()); }

// One direction between two kernel sockets: socket -> pipe -> socket with
// splice(2), the bytes never copied into user space. The pipe is leased
// while bytes are in it.
asio::awaitable<void> splice_direction(std::shared_ptr<CopyState> st, int dir, proxy::SocketStream& from,
                                       proxy::SocketStream& to, proxy::ProxyStream& writer,
                                       TrackedStream& tracked, std::uint64_t& count, CopyOutcome& outcome,
                                       const CopyTimeouts& timeouts) {
  const Failer fail = failer_for(st, dir, outcome);
  co_await stop_relay_on_cancel(fail);
  const int in = from.socket().native_handle();
  const int out = to.socket().native_handle();
  // A close on request shows as the tracked stream's own error.
  auto fail_io = [&](proxy::ErrorCode ec) { fail(tracked.closed_on_request() ? asio::error::broken_pipe : ec); };
  auto fail_write = [&](proxy::ErrorCode ec) {
    if (tracked.closed_on_request()) return fail(asio::error::broken_pipe);
    fail.write_failed(ec);
  };
  RelayPipe pipe;
  bool ended = false;
  while (!ended && !st->stopped[dir] && !fail.failed()) {
    if (tracked.closed_on_request()) {
      fail(asio::error::broken_pipe);
      co_return;
    }
    if (!pipe) {
      pipe = RelayPipe::take();
      if (!pipe) {
        fail(last_error());
        co_return;
      }
    }
    const ssize_t n = ::splice(in, nullptr, pipe.write_end(), nullptr, pipe.capacity(),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        fail_io(last_error());
        co_return;
      }
      pipe = RelayPipe();  // nothing in flight: an idle relay holds no pipe
      auto [ec] = co_await from.socket().async_wait(asio::ip::tcp::socket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
      if (st->stopped[dir] || fail.failed()) break;
      if (ec) {
        fail_io(ec);
        co_return;
      }
      continue;
    }
    st->touch();
    // Until drained, a pipe that is let go is closed, not pooled.
    pipe.set_held(static_cast<std::size_t>(n));
    while (pipe.held() > 0) {
      const ssize_t m = ::splice(pipe.read_end(), nullptr, out, nullptr, pipe.held(),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          fail_write(last_error());
          co_return;
        }
        auto [ec] = co_await to.socket().async_wait(asio::ip::tcp::socket::wait_write,
                                                    asio::as_tuple(asio::use_awaitable));
        if (st->stopped[dir] && ec == asio::error::operation_aborted) {
          ended = true;
          break;
        }
        if (fail.failed()) co_return;
        if (ec) {
          fail_write(ec);
          co_return;
        }
        continue;
      }
      pipe.set_held(pipe.held() - static_cast<std::size_t>(m));
      count += static_cast<std::uint64_t>(m);
      if (dir == 0) tracked.count_upload(static_cast<std::uint64_t>(m));
      st->kick_delivery();
      st->touch();
    }
  }
  pipe = RelayPipe();
  co_await finish_direction(st, dir, writer, outcome, timeouts);
}

// One direction between a socket and a kernel pipe (a memory pipe's end):
// splice(2) straight from one into the other.
template <typename From, typename To>
asio::awaitable<void> pipe_splice_direction(std::shared_ptr<CopyState> st, int dir, From& from, To& to,
                                            proxy::ProxyStream& writer, TrackedStream& tracked, std::uint64_t& count,
                                            CopyOutcome& outcome, const CopyTimeouts& timeouts) {
  const Failer fail = failer_for(st, dir, outcome);
  co_await stop_relay_on_cancel(fail);
  bool last_short = false;
  while (!st->stopped[dir] && !fail.failed()) {
    if (tracked.closed_on_request()) {
      fail(asio::error::broken_pipe);
      co_return;
    }
    auto moved = co_await proxy::splice_some(from, to, RelayPipe::kWantedCapacity, last_short);
    last_short = moved.n < RelayPipe::kWantedCapacity;
    if (st->stopped[dir] || fail.failed()) break;
    if (moved.ec == asio::error::eof) break;
    if (moved.ec) {
      if (tracked.closed_on_request()) {
        fail(asio::error::broken_pipe);
      } else if (moved.sink_failed) {
        fail.write_failed(moved.ec);
      } else {
        fail(moved.ec);
      }
      co_return;
    }
    count += moved.n;
    // Downloads count as the pipe's reader takes them (the watcher).
    if (dir == 0) tracked.count_upload(moved.n);
    st->kick_delivery();
    st->touch();
  }
  co_await finish_direction(st, dir, writer, outcome, timeouts);
}

// The state a relay's two directions share, its timer armed.
std::shared_ptr<CopyState> start_relay(const asio::any_io_executor& executor, proxy::ProxyStream& local,
                                       proxy::ProxyStream& remote, const CopyTimeouts& timeouts) {
  auto st = std::make_shared<CopyState>(executor, local, remote);
  st->idle = timeouts.idle;
  st->arm();
  return st;
}

void end_relay(CopyState& st) {
  st.finished = true;
  st.timer.cancel();
}

// How many bytes a spliced socket holds that it has not sent yet. Unbound,
// a socket takes what its send buffer (autotuned to megabytes) holds, and
// each window update of its peer then sends the next of them from the
// peer's own processor: a loopback download ran the relay's transmissions
// (and its own receive path for them) in the client's system calls, and
// the client went 10 to 25 % slower than from the server straight. Bound,
// the peer's acknowledgement only frees room and the relay's thread sends
// what follows; a stalled reader also lets less pile up in the socket.
// What is in flight (the congestion window) is not limited by it.
constexpr int kUnsentBound = 32 << 10;

// splice(2) waits on a blocking socket whatever its flags say. A socket
// that already went through an asynchronous operation is non-blocking;
// only the others cost a system call. Each socket's unsent bytes are
// bound as above (a kernel without the option relays unbound). False,
// with the outcome failed before the copy, when one cannot be switched.
bool make_spliceable(std::initializer_list<proxy::SocketStream*> sockets, CopyOutcome& outcome) {
  proxy::ignore_sigpipe_at_default();
  for (auto* s : sockets) {
    ::setsockopt(s->socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBound, sizeof kUnsentBound);
    if (s->socket().native_non_blocking()) continue;
    proxy::ErrorCode ec;
    s->socket().native_non_blocking(true, ec);
    if (ec) {
      outcome.failed = CopyOutcome::Side::BeforeCopy;
      outcome.ec = ec;
      outcome.error = ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace

proxy::SocketStream* plain_socket_of(proxy::ProxyStream& stream) {
  if (auto* socket = dynamic_cast<proxy::SocketStream*>(&stream)) return socket;
  if (auto* tracked = dynamic_cast<TrackedStream*>(&stream)) return plain_socket_of(tracked->inner());
  if (auto* granted = dynamic_cast<proxy::inbound::GrantedStream*>(&stream)) return plain_socket_of(granted->inner());
  if (auto* peeked = dynamic_cast<proxy::PeekedStream*>(&stream)) {
    auto* inner = peeked->replayed_inner();
    return inner ? plain_socket_of(*inner) : nullptr;
  }
  return nullptr;
}

namespace {

// The replaying stream `stream` is or wraps (as plain_socket_of unwraps),
// while it still has bytes to replay, or null.
proxy::PeekedStream* replaying_of(proxy::ProxyStream& stream) {
  if (auto* granted = dynamic_cast<proxy::inbound::GrantedStream*>(&stream)) return replaying_of(granted->inner());
  auto* peeked = dynamic_cast<proxy::PeekedStream*>(&stream);
  return peeked && !peeked->replayed_inner() ? peeked : nullptr;
}

}  // namespace

proxy::SocketStream* socket_behind_replay(proxy::ProxyStream& stream) {
  auto* replaying = replaying_of(stream);
  return replaying ? plain_socket_of(replaying->inner()) : nullptr;
}

asio::awaitable<CopyOutcome> copy_bidirectional(proxy::ProxyStream& local, proxy::ProxyStream& remote,
                                                std::size_t buffer_size, CopyTimeouts timeouts,
                                                std::function<void(std::uint64_t)> delivered_to_local) {
  CopyOutcome outcome;
  auto st = start_relay(co_await asio::this_coro::executor, local, remote, timeouts);
  DeliveryMeter download{std::move(delivered_to_local)};
  co_await (copy_direction(st, 0, local, remote, buffer_size, outcome.local_to_remote, outcome, timeouts) &&
            copy_direction(st, 1, remote, local, buffer_size, outcome.remote_to_local, outcome, timeouts) &&
            watch_delivery(st, 1, outcome, download, local, outcome.remote_to_local));
  end_relay(*st);
  co_return outcome;
}

asio::awaitable<CopyOutcome> splice_bidirectional(proxy::ProxyStream& local, proxy::SocketStream& local_socket,
                                                  TrackedStream& remote, proxy::SocketStream& remote_socket,
                                                  CopyTimeouts timeouts) {
  CopyOutcome outcome;
  if (!make_spliceable({&local_socket, &remote_socket}, outcome)) co_return outcome;
  // What the local side sent before the relay began and is held in memory
  // goes first; the rest stays in the socket, for the splice.
  if (auto* replaying = replaying_of(local)) {
    const auto early = replaying->unreplayed();
    auto sent = co_await proxy::write_all(remote, asio::buffer(early.data(), early.size()));
    outcome.local_to_remote = sent.n;
    if (sent.ec) {
      outcome.failed = CopyOutcome::Side::LocalToRemote;
      outcome.ec = sent.ec;
      outcome.error = sent.ec.message();
      co_return outcome;
    }
    replaying->skip_replay();
  }
  auto st = start_relay(co_await asio::this_coro::executor, local, remote, timeouts);
  // Downloads count as the local peer takes them.
  DeliveryMeter download{[&remote](std::uint64_t n) { remote.count_download(n); }};
  co_await (splice_direction(st, 0, local_socket, remote_socket, remote, remote, outcome.local_to_remote, outcome,
                             timeouts) &&
            splice_direction(st, 1, remote_socket, local_socket, local, remote, outcome.remote_to_local, outcome,
                             timeouts) &&
            watch_delivery(st, 1, outcome, download, local_socket, outcome.remote_to_local));
  end_relay(*st);
  co_return outcome;
}

asio::awaitable<CopyOutcome> splice_bidirectional(proxy::PipeStream& local, TrackedStream& remote,
                                                  proxy::SocketStream& remote_socket, CopyTimeouts timeouts) {
  CopyOutcome outcome;
  if (!make_spliceable({&remote_socket}, outcome)) co_return outcome;
  auto st = start_relay(co_await asio::this_coro::executor, local, remote, timeouts);
  DeliveryMeter download{[&remote](std::uint64_t n) { remote.count_download(n); }};
  co_await (pipe_splice_direction(st, 0, local.read_end(), remote_socket.socket(), remote, remote,
                                  outcome.local_to_remote, outcome, timeouts) &&
            pipe_splice_direction(st, 1, remote_socket.socket(), local.write_end(), local, remote,
                                  outcome.remote_to_local, outcome, timeouts) &&
            watch_delivery(st, 1, outcome, download, local, outcome.remote_to_local));
  end_relay(*st);
  co_return outcome;
}

}  // namespace skarn::app::dispatcher
