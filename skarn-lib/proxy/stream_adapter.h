/*
 * Lets callback-style Asio code drive a coroutine-based stream. Reads and writes each pick one
 * buffer and wrap the stream's call in a coroutine, and start() runs it and passes the result to
 * the completion handler on that handler's executor. The adapter shares ownership of the stream
 * with every operation under way.
 */
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

#include "skarn-lib/proxy/proxy_stream.h"

// Presents an engine stream (coroutine based) as an Asio AsyncReadStream and
// AsyncWriteStream, so Beast and asio::ssl can run over any outbound.
namespace skarn::proxy {

class ProxyStreamAdapter {
 public:
  using executor_type = boost::asio::any_io_executor;
  // asio::ssl::stream asks its next layer for these.
  using lowest_layer_type = ProxyStreamAdapter;
  // The adapter names itself as the bottom layer, so callers reaching down through an SSL stream
  // stop here.
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  ProxyStreamAdapter(std::shared_ptr<proxy::ProxyStream> stream, executor_type executor)
      : stream_(std::move(stream)), executor_(std::move(executor)) {}

  executor_type get_executor() const { return executor_; }
  proxy::ProxyStream& stream() { return *stream_; }

  // Fills only the first non-empty buffer, which a read_some may do since it can transfer less
  // than asked. With buffers of 0, 10 and 20 bytes it reads at most 10.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          // The lambda is handed over uncalled: its captures live in the lambda object, not in the
          // coroutine frame, and co_spawn keeps that object until the coroutine ends.
          start(std::move(handler),
                [stream = stream_, buffer]() -> boost::asio::awaitable<proxy::IoResult> {
                  co_return co_await stream->read_some(buffer);
                },
                buffer.size());
        },
        token, first_non_empty<boost::asio::mutable_buffer>(buffers));
  }

  // One call may leave later buffers unwritten; a composed asio::async_write calls again with what
  // remains.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          start(std::move(handler),
                [stream = stream_, buffer]() -> boost::asio::awaitable<proxy::IoResult> {
                  co_return co_await stream->write_some(buffer);
                },
                buffer.size());
        },
        token, first_non_empty<boost::asio::const_buffer>(buffers));
  }

 private:
  template <typename Buffer, typename Buffers>
  static Buffer first_non_empty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    // With nothing to transfer the buffer has size 0, which start() completes without touching the
    // stream.
    return Buffer();
  }

  template <typename Handler, typename Op>
  void start(Handler handler, Op op, std::size_t size) {
    // Looked up before the handler is moved from; a handler without an executor of its own gets
    // the adapter's.
    auto ex = boost::asio::get_associated_executor(handler, executor_);
    // Posted rather than called, because a handler must not run inside the function that starts
    // the operation.
    if (size == 0) {
      boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code(), 0); });
      return;
    }
    // The operation owns a reference to the stream until it completes.
    boost::asio::co_spawn(executor_, std::move(op),
                          [h = std::move(handler), ex](std::exception_ptr e, proxy::IoResult r) mutable {
                            boost::system::error_code ec(r.ec);
                            // After an exception co_spawn passes a default-made result, so the
                            // error has to be set here for the handler to see one.
                            if (e) ec = boost::asio::error::operation_aborted;
                            // The coroutine ran on the adapter's executor, while the handler may
                            // belong to another; dispatch runs it at once when already there.
                            boost::asio::dispatch(ex, [h = std::move(h), ec, n = r.n]() mutable {
                              std::move(h)(ec, n);
                            });
                          });
  }

  std::shared_ptr<proxy::ProxyStream> stream_;
  executor_type executor_;
};

}  // namespace skarn::proxy
