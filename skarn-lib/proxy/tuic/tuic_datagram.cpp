// The UDP side of the TUIC outbound: one association per datagram session,
// its sender task, the two receivers and the reassembly clean-up of a
// connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>

#include <fmt/format.h>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/channel_close.h"
#include "skarn-lib/common/runtime/channel.h"
#include "skarn-lib/proxy/chained_stream.h"
#include "skarn-lib/proxy/tuic/tuic_codec.h"
#include "skarn-lib/proxy/tuic/tuic_outbound.h"
#include "skarn-lib/session/udp_packet.h"
#include "skarn-lib/proxy/stream_carried_datagram.h"

namespace skarn::proxy::tuic {

namespace {

constexpr std::string_view kTuicUdpLog = "skarn_lib::proxy::tuic";
// Counts packets, separately for each direction of an association. A full outgoing channel makes
// send_to wait; a full incoming one makes new packets drop.
constexpr std::size_t kTuicChannelCapacity = 64;
// A unidirectional stream holds one command: at most 1 MiB of payload and its header.
constexpr std::size_t kTuicUniStreamLimit = (1 << 20) + 512;

using TuicPacketChannel = runtime::Channel<session::UdpPacket>;

}  // namespace

// One entry of a connection's association table, reached under the table's mutex. The incoming
// channel is shared with the session's TuicDatagram, so a packet can be handed over after the lock
// is released.
struct TuicAssociation {
  std::shared_ptr<TuicPacketChannel> incoming;
  // Becomes the destination of packets that come back from the server.
  session::SocksAddr session_source;
  // Collects the fragments of packets that are not complete yet; tuic_clean_up drops those older
  // than lifetime.
  TuicReassembly reassembly;
  std::chrono::milliseconds lifetime;
};

namespace {

// The datagram a UDP session gets: the two channel ends of its association.
class TuicDatagram final : public ProxyDatagram {
 public:
  TuicDatagram(std::shared_ptr<TuicPacketChannel> incoming, std::shared_ptr<TuicPacketChannel> outgoing,
               std::shared_ptr<bool> finished, session::SocksAddr source)
      : incoming_(std::move(incoming)),
        outgoing_(std::move(outgoing)),
        finished_(std::move(finished)),
        source_(std::move(source)) {}

  // The sender task sends what is still queued, then sees the end,
  // dissociates and ends. A close would drop the queued packets (the last
  // ones a session sent before it let its socket go), so the channel is
  // closed here only when it is empty; otherwise the sender stops once it
  // has emptied it.
  ~TuicDatagram() override {
    *finished_ = true;
    if (!outgoing_->ready()) outgoing_->close();
  }

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override {
    auto packet = co_await runtime::receive<session::UdpPacket>(*incoming_);
    // No packet means the channel has ended, for example because tuic_dissociate closed it; the
    // session sees that as end of file.
    if (!packet) co_return IoResult{asio::error::eof, 0};
    from = packet->src_addr;
    co_return deliver_packet(packet->data, buffer);
  }

  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override {
    const auto* data = static_cast<const uint8_t*>(payload.data());
    // The payload is copied because the sender task reads it later, when the caller's buffer may
    // be gone.
    session::UdpPacket packet{std::vector<uint8_t>(data, data + payload.size()), source_, to};
    // Waits while the channel is full. Success means queued, not sent: if the sender fails later,
    // this call has already reported the full size.
    const bool queued = co_await runtime::send(*outgoing_, std::move(packet));
    if (!queued) co_return IoResult{asio::experimental::error::channel_closed, 0};
    co_return IoResult{{}, payload.size()};
  }

  // Only interrupts the channel operations. The association stays in the table until the sender
  // task ends and dissociates.
  void cancel() override {
    incoming_->cancel();
    outgoing_->cancel();
  }

 private:
  std::shared_ptr<TuicPacketChannel> incoming_;
  std::shared_ptr<TuicPacketChannel> outgoing_;
  std::shared_ptr<bool> finished_;  // the datagram is gone; shared with its sender task
  session::SocksAddr source_;
};

// Sends the commands one after another and gives up at the first error, leaving the remaining
// fragments unsent. The commands are taken by value so that their bytes live in the coroutine
// across each wait; the connection is a reference the caller has to keep alive.
asio::awaitable<Result<void>> tuic_send_fragments(const TuicConnection& connection, UdpRelayMode mode,
                                                  std::vector<std::vector<uint8_t>> commands) {
  for (auto& command : commands) {
    if (mode == UdpRelayMode::Native) {
      auto sent = co_await connection.quic->send_datagram(command);
      if (!sent) co_return std::move(sent).error();
      continue;
    }
    auto stream = co_await tuic_open_uni(connection, "TUIC UDP stream open timed out");
    if (!stream) co_return std::move(stream).error();
    // The stream has to be finished, since the end of the stream is what marks the end of the
    // command in this mode.
    auto wrote = co_await tuic_write_and_finish(**stream, command);
    if (!wrote) co_return std::move(wrote).error();
  }
  co_return ok();
}

// Ends an association on both sides: first the local entry, then the command to the server. A
// failure to tell the server is only logged, as the local side is already gone by then.
asio::awaitable<void> tuic_dissociate(std::shared_ptr<TuicConnection> connection, uint16_t id) {
  {
    // The lock covers only the table change. Holding it while the stream opens would stall the
    // receivers, which need the table for each packet.
    auto guard = co_await connection->table->mutex.lock();
    auto& table = connection->table->associations;
    if (auto it = table.find(id); it != table.end()) {
      // Closed before the entry goes, so a recv_from that is waiting wakes up and reports the end.
      it->second->incoming->close();
      table.erase(it);
    }
  }
  auto stream = co_await tuic_open_uni(*connection, "TUIC dissociate stream timed out");
  Result<void> done = ok();
  if (!stream) {
    done = std::move(stream).error();
  } else {
    auto command = encode_tuic_dissociate(id);
    done = co_await tuic_write_and_finish(**stream, command);
  }
  if (!done) log::debug(kTuicUdpLog, "TUIC dissociate failed during close: {}", done.error().display());
}

// Sends the association's packets in channel order, each split at the
// packet size limit; stops at the first error, then dissociates.
asio::awaitable<void> tuic_sender(std::shared_ptr<TuicConnection> connection, uint16_t id,
                                  std::shared_ptr<TuicPacketChannel> outgoing, std::shared_ptr<bool> finished,
                                  UdpRelayMode mode, std::size_t max_packet_size) {
  // Numbered per association from 0 and wraps to 0 after 65535; the fragments of one packet share
  // the number.
  uint16_t packet_id = 0;
  for (;;) {
    auto packet = co_await runtime::receive<session::UdpPacket>(*outgoing);
    if (!packet) break;
    std::size_t limit = max_packet_size;
    // Asked again for each packet, as the path's limit can change. With 1200 configured and a path
    // limit of 1150, fragments are cut for 1150; without a path limit the configured value stands.
    if (mode == UdpRelayMode::Native)
      if (auto path = connection->quic->max_datagram_size()) limit = std::min(limit, *path);
    auto commands = tuic_fragment_packet(id, packet_id, packet->dst_addr, packet->data, limit);
    Result<void> sent = ok();
    if (!commands)
      sent = std::move(commands).error();
    else
      sent = co_await tuic_send_fragments(*connection, mode, std::move(commands).value());
    ++packet_id;
    if (!sent) {
      log::warn(kTuicUdpLog, "TUIC UDP sender stopped: {}", sent.error().display());
      break;
    }
    // Needed because the destructor leaves a channel with queued packets open, and the next
    // receive would then wait for a close that does not come. With three packets left, the loop
    // goes on after the first two and ends after the third.
    if (*finished && !outgoing->ready()) break;  // the datagram's last packet is out
  }
  // A send that waits for room fails now.
  runtime::close(*outgoing);
  // Reached from each way out of the loop, so the server is told even after a failed send.
  co_await tuic_dissociate(std::move(connection), id);
}

// One received command: decoded, reassembled under the table's lock, and
// offered to its association without waiting.
asio::awaitable<void> tuic_handle_command(const TuicConnection& connection, std::vector<uint8_t> bytes) {
  // The decoded packet shares this buffer, so its payload view stays valid through reassembly.
  auto decoded = TuicPacket::decode(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
  if (!decoded) {
    log::debug(kTuicUdpLog, "ignoring invalid TUIC UDP command: {}", decoded.error().display());
    co_return;
  }
  // Declared outside the locked block so that the finished packet is handed over after the mutex
  // is free.
  std::shared_ptr<TuicPacketChannel> incoming;
  std::optional<session::UdpPacket> packet;
  {
    auto guard = co_await connection.table->mutex.lock();
    auto& table = connection.table->associations;
    auto it = table.find(decoded->association_id);
    // Packets for an unknown id are dropped without a log line; they can still arrive after the
    // association was removed.
    if (it == table.end()) co_return;
    auto& association = *it->second;
    // Three outcomes: an error drops the command, an empty value means more fragments are needed,
    // and a value is the whole packet.
    auto whole = association.reassembly.accept(*decoded, connection.clock->steady_now(), association.lifetime);
    if (!whole) {
      log::debug(kTuicUdpLog, "dropping invalid TUIC fragmented packet: {}", whole.error().display());
      co_return;
    }
    if (!whole->has_value()) co_return;
    // The address from the command is the remote sender, so it becomes the source, and the
    // session's own address the destination.
    packet = session::UdpPacket{std::move((*whole)->payload), std::move((*whole)->address), association.session_source};
    incoming = association.incoming;
  }
  // Waiting for room here would hold up the receive loop, and with it the other associations on
  // the connection, because one session reads slowly.
  if (!runtime::try_send(*incoming, std::move(*packet)))
    log::debug(kTuicUdpLog, "dropping TUIC UDP packet due to local backpressure: {}",
               incoming->is_open() ? "channel full" : "channel closed");
}

}  // namespace

// Handles one command completely before taking the next. A bad command does not end the loop; only
// a failed receive does.
asio::awaitable<void> tuic_receive_datagrams(std::shared_ptr<TuicConnection> connection) {
  for (;;) {
    auto datagram = co_await connection->quic->receive_datagram();
    if (!datagram) {
      log::debug(kTuicUdpLog, "TUIC datagram receiver stopped: {}", datagram.error().display());
      co_return;
    }
    co_await tuic_handle_command(*connection, std::move(datagram).value());
  }
}

// Reads streams one at a time, collecting each to its end before the next is accepted, because
// decode needs the whole command at once.
asio::awaitable<void> tuic_receive_uni_streams(std::shared_ptr<TuicConnection> connection) {
  // One read buffer serves all streams, which works because their reads never overlap.
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto accepted = co_await connection->quic->accept_uni_stream();
    if (!accepted) {
      log::debug(kTuicUdpLog, "TUIC unidirectional receiver stopped: {}", accepted.error().display());
      co_return;
    }
    auto stream = std::move(accepted).value();
    std::vector<uint8_t> content;
    std::optional<std::string> failure;
    for (;;) {
      auto r = co_await stream->read_some(asio::buffer(buf));
      if (r.ec == asio::error::eof) break;
      if (!r.ok()) {
        failure = r.ec.message();
        break;
      }
      // Checked before the bytes are appended, so content never grows past 1048576 + 512 = 1049088
      // bytes.
      if (content.size() + r.n > kTuicUniStreamLimit) {
        failure = fmt::format("stream exceeds {} bytes", kTuicUniStreamLimit);
        break;
      }
      content.insert(content.end(), buf.begin(), buf.begin() + std::ptrdiff_t(r.n));
    }
    if (failure) {
      log::debug(kTuicUdpLog, "TUIC UDP stream read failed: {}", *failure);
      // Gives up on this stream and its partial content only; the next stream is still accepted.
      continue;
    }
    co_await tuic_handle_command(*connection, std::move(content));
  }
}

// Drops unfinished fragmented packets whose remaining fragments did not come. It runs until the
// connection has a close reason or tuic_tick reports that it is no longer open.
asio::awaitable<void> tuic_clean_up(std::shared_ptr<TuicConnection> connection) {
  for (;;) {
    if (connection->quic->close_reason()) co_return;
    {
      auto guard = co_await connection->table->mutex.lock();
      const auto now = connection->clock->steady_now();
      // Associations themselves stay, however idle. With a lifetime of 15 s and an interval of 3
      // s, a stale packet can remain for about 18 s.
      for (auto& [id, association] : connection->table->associations)
        association->reassembly.drop_stale(now, association->lifetime);
    }
    // Waits outside the locked block, so the table stays usable between passes.
    const bool open = co_await tuic_tick(*connection, connection->gc_interval);
    if (!open) co_return;
  }
}

// Registers a new association on the connection, starts its sender task and returns the datagram
// holding the other channel ends. The entry is in the table before the sender runs, so an early
// reply already finds its association.
asio::awaitable<Result<ProxyDatagramPtr>> VeskTuicV5::open_datagram(std::shared_ptr<TuicConnection> connection,
                                                                    const session::Session& session) {
  auto executor = co_await asio::this_coro::executor;
  auto incoming = std::make_shared<TuicPacketChannel>(executor, kTuicChannelCapacity);
  auto outgoing = std::make_shared<TuicPacketChannel>(executor, kTuicChannelCapacity);
  uint16_t id = 0;
  {
    auto guard = co_await connection->table->mutex.lock();
    auto& table = connection->table->associations;
    // The counter is cut to 16 bits, so 65536 gives id 0 again, and the loop below skips ids still
    // in use on this connection. Choosing and inserting happen under one lock, so two sessions
    // cannot take the same id.
    id = uint16_t(next_association_.fetch_add(1));
    while (table.count(id)) id = uint16_t(next_association_.fetch_add(1));
    auto association = std::make_shared<TuicAssociation>();
    association->incoming = incoming;
    association->session_source = session.source;
    association->lifetime = std::chrono::milliseconds(opts_.gc_lifetime_ms);
    if (auto old = table.find(id); old != table.end()) old->second->incoming->close();
    table[id] = std::move(association);
  }
  log::debug(kTuicUdpLog, "TUIC UDP association {:#06x} for {}", id, session.to_string());
  // Shared by the datagram, which sets it on destruction, and the sender, which reads it after
  // each packet.
  auto finished = std::make_shared<bool>(false);
  // Runs detached with its own shared pointers, so it can outlive the datagram and still send the
  // queued packets and the Dissociate command.
  asio::co_spawn(executor,
                 tuic_sender(connection, id, outgoing, finished, opts_.udp_relay_mode, opts_.max_udp_relay_packet_size),
                 asio::detached);
  // The channels are moved only here, after the sender and the table entry have taken their
  // copies.
  ProxyDatagramPtr datagram =
      std::make_unique<TuicDatagram>(std::move(incoming), std::move(outgoing), std::move(finished), session.source);
  co_return datagram;
}

}  // namespace skarn::proxy::tuic
