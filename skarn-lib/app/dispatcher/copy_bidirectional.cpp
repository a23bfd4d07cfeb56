#include "skarn-lib/app/dispatcher/copy_bidirectional.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <new>
#include <vector>

namespace skarn::app::dispatcher {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by both directions and the deadline timer; everything runs on one
// executor, so no locking.
struct CopyState : std::enable_shared_from_this<CopyState> {
  CopyState(asio::any_io_executor ex, proxy::ProxyStream& l, proxy::ProxyStream& r)
      : timer(ex), local(&l), remote(&r) {}

  asio::steady_timer timer;
  proxy::ProxyStream* local;
  proxy::ProxyStream* remote;
  bool finished = false;
  std::optional<std::chrono::milliseconds> idle;
  Clock::time_point last_activity = Clock::now();
  std::array<std::optional<Clock::time_point>, 2> half_close_deadline;
  std::array<bool, 2> stopped{false, false};
  std::array<bool, 2> done{false, false};

  proxy::ProxyStream& reader(int dir) { return dir == 0 ? *local : *remote; }

  void stop(int dir) {
    if (done[dir] || stopped[dir]) return;
    stopped[dir] = true;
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

  // Re-arms the timer for the nearest deadline.
  void arm() {
    if (finished) return;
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

asio::awaitable<void> copy_direction(std::shared_ptr<CopyState> st, int dir,
                                     proxy::ProxyStream& reader, proxy::ProxyStream& writer,
                                     std::vector<std::uint8_t>& buf, std::uint64_t& count,
                                     CopyOutcome& outcome, const CopyTimeouts& timeouts) {
  const auto side = dir == 0 ? CopyOutcome::Side::LocalToRemote : CopyOutcome::Side::RemoteToLocal;
  auto fail = [&](proxy::ErrorCode ec, std::string text) {
    if (outcome.failed == CopyOutcome::Side::None) {
      outcome.failed = side;
      outcome.ec = ec;
      outcome.error = text.empty() ? ec.message() : std::move(text);
    }
    st->stop(0);
    st->stop(1);
  };
  while (!st->stopped[dir] && outcome.failed == CopyOutcome::Side::None) {
    auto r = co_await reader.read_some(asio::buffer(buf));
    if (st->stopped[dir] || outcome.failed != CopyOutcome::Side::None) break;
    if (r.ec == asio::error::eof) break;
    if (r.ec) {
      fail(r.ec, {});
      co_return;
    }
    st->touch();
    std::size_t at = 0;
    while (at < r.n) {
      auto w = co_await writer.write_some(asio::buffer(buf.data() + at, r.n - at));
      if (w.ec) {
        if (st->stopped[dir] && w.ec == asio::error::operation_aborted) break;
        fail(w.ec, {});
        co_return;
      }
      if (w.n == 0) {
        fail(asio::error::broken_pipe, "write zero byte into writer");
        co_return;
      }
      at += w.n;
      count += w.n;
      st->touch();
    }
    if (auto ec = co_await writer.flush(); ec) {
      fail(ec, {});
      co_return;
    }
  }
  if (outcome.failed != CopyOutcome::Side::None) co_return;
  if (auto ec = co_await writer.shutdown();
      ec && ec != asio::error::not_connected && outcome.failed == CopyOutcome::Side::None) {
    fail(ec, {});
    co_return;
  }
  st->done[dir] = true;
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

}  // namespace

asio::awaitable<CopyOutcome> copy_bidirectional(proxy::ProxyStream& local, proxy::ProxyStream& remote,
                                                std::size_t buffer_size, CopyTimeouts timeouts) {
  CopyOutcome outcome;
  std::vector<std::uint8_t> up, down;
  try {
    up.resize(buffer_size);
    down.resize(buffer_size);
  } catch (const std::bad_alloc& e) {
    outcome.failed = CopyOutcome::Side::BeforeCopy;
    outcome.error = std::string("new buffer failed: ") + e.what();
    co_return outcome;
  }
  auto executor = co_await asio::this_coro::executor;
  auto st = std::make_shared<CopyState>(executor, local, remote);
  st->idle = timeouts.idle;
  st->arm();
  co_await (copy_direction(st, 0, local, remote, up, outcome.local_to_remote, outcome, timeouts) &&
            copy_direction(st, 1, remote, local, down, outcome.remote_to_local, outcome, timeouts));
  st->finished = true;
  st->timer.cancel();
  co_return outcome;
}

}  // namespace skarn::app::dispatcher
