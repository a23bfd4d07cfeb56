#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "skarn-lib/app/embedded_flow/flow_pipe.h"
#include "skarn-lib/proxy/inbound/inbound_datagram.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/session.h"

// The engine's side of a host flow: a TCP flow looks like an inbound byte
// stream to the dispatcher, a UDP flow like an inbound datagram socket.
namespace skarn::app::embedded_flow {

using Chunk = std::vector<std::uint8_t>;
using ChunkPipe = FlowPipe<Chunk>;

// A datagram between the host and the engine with its far endpoint: the
// destination on the way in, the source on the way out.
struct FlowDatagram {
  std::vector<std::uint8_t> payload;
  session::SocksAddr peer;
};
using DatagramPipe = FlowPipe<FlowDatagram>;

// Error codes whose messages are this engine's texts: "Apple flow write
// side is closed" (compares equal to broken_pipe) and "Apple datagram
// exceeds configured payload limit" (compares equal to invalid_argument).
proxy::ErrorCode flow_write_closed_error();
proxy::ErrorCode datagram_too_large_error();

// The engine side of a TCP flow. Reads take the host's chunks (what does not
// fit is kept for the next read); each write hands the host at most one
// chunk of max_chunk bytes; shutdown queues the host's end of stream after
// the chunks already queued. Dropping the stream ends both directions.
class AppleFlowStream final : public proxy::ProxyStream {
 public:
  AppleFlowStream(std::shared_ptr<ChunkPipe> from_host, std::shared_ptr<ChunkPipe> to_host, std::size_t max_chunk)
      : from_host_(std::move(from_host)), to_host_(std::move(to_host)), max_chunk_(max_chunk) {}
  ~AppleFlowStream() override;

  asio::awaitable<proxy::IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<proxy::IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<proxy::ErrorCode> shutdown() override;
  // Aborts this stream's own pending waits; the host's side is untouched.
  void cancel() override;
  // What the host has not read yet of the bytes written.
  std::size_t unsent() override { return to_host_->undelivered_bytes(); }

 private:
  // Completes when cancel() is called (each pending operation races it).
  asio::awaitable<void> cancelled();

  std::optional<asio::steady_timer> cancel_timer_;
  std::shared_ptr<ChunkPipe> from_host_;
  std::shared_ptr<ChunkPipe> to_host_;
  std::size_t max_chunk_;
  Chunk reading_;
  std::size_t reading_at_ = 0;
  bool eof_ = false;
  bool write_closed_ = false;
};

// The engine side of a UDP flow: the host's datagrams come in addressed to
// their destinations; replies go out with their sources, refused (never
// truncated) above max_payload bytes.
class AppleFlowDatagramSession final : public proxy::inbound::InboundDatagram {
 public:
  AppleFlowDatagramSession(std::shared_ptr<DatagramPipe> from_host, std::shared_ptr<DatagramPipe> to_host,
                           std::size_t max_payload, session::SocketAddr local)
      : from_host_(std::move(from_host)), to_host_(std::move(to_host)), max_payload_(max_payload), local_(local) {}
  ~AppleFlowDatagramSession() override;

  asio::awaitable<std::optional<session::UdpPacket>> recv() override;
  asio::awaitable<proxy::ErrorCode> send(session::UdpPacket packet) override;

  std::optional<session::SocksAddr> destination;
  std::optional<std::uint32_t> packet_mark;
  std::optional<session::SourceApp> source_app;

 private:
  std::shared_ptr<DatagramPipe> from_host_;
  std::shared_ptr<DatagramPipe> to_host_;
  std::size_t max_payload_;
  session::SocketAddr local_;
};

}  // namespace skarn::app::embedded_flow
