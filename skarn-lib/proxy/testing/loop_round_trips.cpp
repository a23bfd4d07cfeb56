/*
 * Drives many streams of one outbound handler and checks what comes back, either at once from
 * several connection loops or one after another on a single context. An exchange built by one of
 * the two factories runs over a connected stream and yields true or false. In the concurrent run
 * the sessions share a tally, whose promise wakes the calling thread when the last one ends. The
 * engine loop must be running before sessions start, and it stops only after the handler's
 * background tasks have been told to.
 */
#include "skarn-lib/proxy/testing/loop_round_trips.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::testing {
namespace {

struct LoopTally {
  std::atomic<int> good{0};
  std::atomic<int> finished{0};
  int total = 0;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::promise<void> all_done;
  LoopExchange exchange;

  // `good` is raised before `finished`, so it is complete once the promise is set. fetch_add
  // returns the old value, so with a total of 32 only the caller that sees 31 sets the promise,
  // which may be set just once. `total` must therefore be in place before the first session
  // starts.
  void finish(bool intact) {
    if (intact) good.fetch_add(1);
    if (finished.fetch_add(1) + 1 == total) all_done.set_value();
  }
};

asio::awaitable<void> loop_echo_writer(ProxyStream& stream, std::shared_ptr<const std::vector<uint8_t>> data) {
  co_await write_all(stream, asio::buffer(*data));
  co_await stream.shutdown();
}

// The writer runs beside the reader; the stream outlives it since the
// reader only ends once the echo has ended, after the writer's shutdown.
asio::awaitable<bool> loop_echo(std::size_t size, ProxyStream& stream, int index) {
  // Shared with the detached writer, which may still be sending when a failed read ends this
  // coroutine. The bytes depend on the index, so streams that got crossed are noticed: at k = 40,
  // index 1 gives 281, stored as 25.
  auto data = std::make_shared<std::vector<uint8_t>>(size);
  for (std::size_t k = 0; k < size; ++k) (*data)[k] = uint8_t(k * 7 + index);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, loop_echo_writer(stream, data), asio::detached);
  std::vector<uint8_t> back(size);
  auto r = co_await read_exact(stream, asio::buffer(back));
  if (!r.ok() || back != *data) co_return false;
  // One more read has to give eof, which shows that the echo added nothing and that the half-close
  // went through and came back.
  std::array<uint8_t, 1> more{};
  auto end = co_await stream.read_some(asio::buffer(more));
  co_return end.ec == asio::error::eof;
}

asio::awaitable<bool> loop_http_get(std::string expected, ProxyStream& stream, int) {
  const std::string request = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
  auto wrote = co_await write_all(stream, asio::buffer(request));
  if (!wrote.ok()) co_return false;
  std::string answer;
  std::array<char, 4096> buf{};
  for (;;) {
    auto r = co_await stream.read_some(asio::buffer(buf));
    // Appended before the status check, so bytes that arrive together with an error still count.
    // HTTP/1.0 lets the server mark the end of the answer by closing, which ends this loop.
    answer.append(buf.data(), r.n);
    if (!r.ok()) break;
  }
  co_return answer.find(expected) != std::string::npos;
}

asio::awaitable<void> loop_round_trip(AnyOutboundHandler handler, session::SocksAddr destination, int index,
                                      std::shared_ptr<LoopTally> tally) {
  {
    // Taken before the first co_await, while the session is still on the thread of the loop it was
    // spawned on.
    std::lock_guard lock(tally->mutex);
    tally->threads.insert(std::this_thread::get_id());
  }
  session::Session s;
  s.destination = destination;
  auto resolver = SystemResolver::shared();
  auto connected = co_await handler->connect_stream(s, std::move(resolver));
  bool intact = false;
  if (connected) {
    auto stream = std::move(connected).value();
    intact = co_await tally->exchange(*stream, index);
  }
  // Reached after a failed connect too, so the total can still be met. The stream has already been
  // destroyed by then.
  tally->finish(intact);
}

asio::awaitable<void> loop_stop_handler(AnyOutboundHandler handler) { co_await handler->stop_background_tasks(); }

}  // namespace

LoopExchange echo_exchange(std::size_t size) {
  return [size](ProxyStream& stream, int index) { return loop_echo(size, stream, index); };
}

LoopExchange http_get_exchange(std::string expected) {
  return [expected = std::move(expected)](ProxyStream& stream, int index) {
    return loop_http_get(expected, stream, index);
  };
}

LoopRoundTrips round_trips_from_connection_loops(boost::asio::io_context& engine, AnyOutboundHandler handler,
                                                 const session::SocksAddr& destination, unsigned loop_count,
                                                 int per_loop, LoopExchange exchange) {
  auto work = asio::make_work_guard(engine);
  // Clears the stopped state of an earlier run, without which run() would return at once. The work
  // guard keeps it running while idle.
  engine.restart();
  std::thread engine_thread([&engine] { engine.run(); });
  auto tally = std::make_shared<LoopTally>();
  tally->total = static_cast<int>(loop_count) * per_loop;
  tally->exchange = std::move(exchange);
  auto done = tally->all_done.get_future();
  {
    auto loops = std::make_shared<runtime::ConnectionLoops>(loop_count);
    runtime::InstalledConnectionLoops installed(loops, engine.get_executor());
    for (int i = 0; i < tally->total; ++i) {
      asio::co_spawn(loops->next(), loop_round_trip(handler, destination, i, tally), asio::detached);
    }
    done.wait_for(std::chrono::seconds(60));
    std::promise<void> stopped;
    // Done while the engine thread still runs, since the coroutine needs it. The completion
    // handler is also called if stopping throws, so the wait ends either way.
    asio::co_spawn(engine, loop_stop_handler(handler), [&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait_for(std::chrono::seconds(10));
  }
  work.reset();
  engine.stop();
  engine_thread.join();
  LoopRoundTrips result;
  result.good = tally->good.load();
  result.finished = tally->finished.load();
  std::lock_guard lock(tally->mutex);
  result.loops = tally->threads.size();
  return result;
}

int sessions_in_turn(boost::asio::io_context& ioc, AnyOutboundHandler handler, const session::SocksAddr& destination,
                     int count, LoopExchange exchange) {
  auto run = [&]() -> asio::awaitable<int> {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    int served = 0;
    // The deadline is checked only between sessions, so one already under way is not cut short.
    // The stream dies with its iteration, before the next one opens; if index 3 fails, the result
    // is 3.
    for (int i = 0; i < count && std::chrono::steady_clock::now() < give_up; ++i) {
      session::Session s;
      s.destination = destination;
      auto connected = co_await handler->connect_stream(s, SystemResolver::shared());
      if (!connected) break;
      auto stream = std::move(connected).value();
      const bool echoed = co_await exchange(*stream, i);
      if (!echoed) break;
      ++served;
    }
    co_return served;
  };
  return runtime::sync_wait(ioc, run());
}

}  // namespace skarn::proxy::testing
