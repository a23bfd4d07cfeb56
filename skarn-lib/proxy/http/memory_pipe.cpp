#include "skarn-lib/proxy/http/memory_pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace skarn::proxy::http {

namespace {

// One direction: a ring of bytes, its memory taken on the first write (most
// forwarded requests never fill more than a page of the request side). The
// reader and the writer each sleep on a timer of their own that the other
// side cancels to wake them; everything runs on one executor.
struct Ring {
  Ring(const asio::any_io_executor& executor, std::size_t size) : capacity(size), readable(executor), writable(executor) {
    readable.expires_at(asio::steady_timer::time_point::max());
    writable.expires_at(asio::steady_timer::time_point::max());
  }

  std::size_t capacity;
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t head = 0;  // the first byte not read
  std::size_t held = 0;
  bool ended = false;        // the writer is done: the reader sees eof after what is held
  bool reader_gone = false;  // writes fail from now on
  asio::steady_timer readable;
  asio::steady_timer writable;
  bool reader_waits = false;
  bool writer_waits = false;

  void wake_reader() {
    if (reader_waits) readable.cancel();
  }
  void wake_writer() {
    if (writer_waits) writable.cancel();
  }
};

class PipeEnd final : public ProxyStream {
 public:
  PipeEnd(std::shared_ptr<Ring> in, std::shared_ptr<Ring> out, asio::io_context* context)
      : in_(std::move(in)), out_(std::move(out)), context_(context) {}
  ~PipeEnd() override {
    // Nothing more is read here: the peer's writes fail. What was written
    // here stays readable, and the end follows it.
    in_->reader_gone = true;
    out_->ended = true;
    // While the loop itself is being torn down, the waiters are gone
    // already: nothing to wake.
    if (context_ && context_->stopped()) return;
    in_->wake_writer();
    out_->wake_reader();
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    if (b.size() == 0) co_return IoResult{};
    std::array<std::span<const std::uint8_t>, 2> runs;
    auto lent = co_await read_lent(runs);
    if (lent.ec) co_return IoResult{lent.ec, 0};
    std::size_t n = 0;
    for (std::size_t i = 0; i < lent.count && n < b.size(); ++i) {
      const std::size_t take = std::min(runs[i].size(), b.size() - n);
      std::memcpy(static_cast<std::uint8_t*>(b.data()) + n, runs[i].data(), take);
      n += take;
    }
    release_read(n);
    co_return IoResult{{}, n};
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer b) override {
    if (b.size() == 0) co_return IoResult{};
    auto room = co_await write_lent();
    if (room.ec) co_return IoResult{room.ec, 0};
    const std::size_t n = std::min(room.bytes.size(), b.size());
    std::memcpy(room.bytes.data(), b.data(), n);
    commit_write(n);
    co_return IoResult{{}, n};
  }

  asio::awaitable<ErrorCode> shutdown() override {
    shut_ = true;
    out_->ended = true;
    out_->wake_reader();
    co_return ErrorCode{};
  }

  void cancel() override {
    ++cancels_;
    in_->wake_reader();
    out_->wake_writer();
  }

  bool lends_memory() const override { return true; }

  asio::awaitable<LentRuns> read_lent(std::span<std::span<const std::uint8_t>> runs) override {
    Ring& ring = *in_;
    while (ring.held == 0) {
      if (ring.ended) co_return LentRuns{asio::error::eof, 0};
      if (!co_await sleep(ring.readable, ring.reader_waits)) co_return LentRuns{asio::error::operation_aborted, 0};
    }
    if (runs.empty()) co_return LentRuns{};
    const std::size_t first = std::min(ring.held, ring.capacity - ring.head);
    runs[0] = {ring.data.get() + ring.head, first};
    if (first == ring.held || runs.size() == 1) co_return LentRuns{{}, 1};
    runs[1] = {ring.data.get(), ring.held - first};
    co_return LentRuns{{}, 2};
  }

  void release_read(std::size_t n) override {
    Ring& ring = *in_;
    n = std::min(n, ring.held);
    ring.held -= n;
    // An empty ring starts over at its beginning: the next write gets all
    // of it in one piece.
    ring.head = ring.held == 0 ? 0 : (ring.head + n) % ring.capacity;
    if (n > 0) ring.wake_writer();
  }

  asio::awaitable<LentBytes<std::uint8_t>> write_lent() override {
    Ring& ring = *out_;
    for (;;) {
      if (shut_ || ring.reader_gone) co_return LentBytes<std::uint8_t>{asio::error::broken_pipe, {}};
      if (ring.held < ring.capacity) break;
      if (!co_await sleep(ring.writable, ring.writer_waits))
        co_return LentBytes<std::uint8_t>{asio::error::operation_aborted, {}};
    }
    if (!ring.data) ring.data = std::make_unique_for_overwrite<std::uint8_t[]>(ring.capacity);
    const std::size_t tail = (ring.head + ring.held) % ring.capacity;
    const std::size_t room = tail < ring.head ? ring.head - tail : ring.capacity - tail;
    co_return LentBytes<std::uint8_t>{{}, {ring.data.get() + tail, room}};
  }

  void commit_write(std::size_t n) override {
    Ring& ring = *out_;
    ring.held = std::min(ring.capacity, ring.held + n);
    if (n > 0) ring.wake_reader();
  }

 private:
  // Waits for the other side to wake this one; false when this end's
  // cancel() did.
  asio::awaitable<bool> sleep(asio::steady_timer& timer, bool& waits) {
    const auto cancels = cancels_;
    waits = true;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waits = false;
    co_return cancels == cancels_;
  }

  std::shared_ptr<Ring> in_;
  std::shared_ptr<Ring> out_;
  std::uint64_t cancels_ = 0;
  bool shut_ = false;
  asio::io_context* context_;
};

}  // namespace

std::pair<ProxyStreamPtr, ProxyStreamPtr> make_memory_pipe(const boost::asio::any_io_executor& executor,
                                                           std::size_t capacity) {
  capacity = std::max<std::size_t>(1, capacity);
  auto a_to_b = std::make_shared<Ring>(executor, capacity);
  auto b_to_a = std::make_shared<Ring>(executor, capacity);
  asio::io_context* context = nullptr;
  if (const auto* ex = executor.target<asio::io_context::executor_type>()) context = &ex->context();
  return {std::make_unique<PipeEnd>(b_to_a, a_to_b, context), std::make_unique<PipeEnd>(a_to_b, b_to_a, context)};
}

}  // namespace skarn::proxy::http
