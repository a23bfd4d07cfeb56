#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/channel/channel_frame.h"
#include "kit/channel/provider_status.h"
#include "kit/core/error.h"

namespace kit {

// "$XDG_RUNTIME_DIR/corvane/<kind>.sock"; "runtimeDirectoryUnavailable"
// when XDG_RUNTIME_DIR is unset or not absolute.
Result<std::filesystem::path> default_channel_path(ProviderKind kind);

// Whether a peer may use the channel: the same user, or the superuser.
bool channel_peer_allowed(uid_t peer);

// One end of the channel over a connected AF_UNIX SOCK_SEQPACKET socket.
// Frames larger than one datagram travel as fragments: each datagram is
// {u8 type, u32 id big-endian, chunk}, where bit 0x80 of the type says that
// more fragments of the same frame follow.
//
// `send` may be called from several threads; `receive` and `drain` belong
// to one reader at a time. The peer's uid is checked once, when the
// connection is made ("peerRefused").
class ChannelConnection {
 public:
  static constexpr std::size_t kFragmentBytes = 60 * 1024;
  static constexpr std::size_t kMaximumFrameBytes = 320u * 1024 * 1024;

  // Connects to a provider's socket.
  static Result<ChannelConnection> connect(const std::filesystem::path& path);
  // Takes an already connected socket (accepted, or one end of a
  // socketpair) and checks its peer.
  static Result<ChannelConnection> adopt(int fd);

  ChannelConnection(ChannelConnection&& other) noexcept;
  ChannelConnection& operator=(ChannelConnection&& other) noexcept;
  ChannelConnection(const ChannelConnection&) = delete;
  ChannelConnection& operator=(const ChannelConnection&) = delete;
  ~ChannelConnection();

  int fd() const { return fd_; }
  uid_t peer_uid() const { return peer_uid_; }
  pid_t peer_pid() const { return peer_pid_; }

  // "channelClosed" once the peer is gone; "frameTooLarge" above the limit.
  Result<void> send(const ChannelFrame& frame);
  // The next whole frame; none when `timeout` passes first (no timeout
  // waits for ever). "channelClosed" when the peer closed the socket,
  // "malformed" for a datagram that breaks the framing.
  Result<std::optional<ChannelFrame>> receive(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // For event loops: reads every datagram available now without waiting
  // and returns the frames they complete; `closed` when the peer is gone.
  struct Drained {
    std::vector<ChannelFrame> frames;
    bool closed = false;
  };
  Result<Drained> drain();

  // Ends both directions so a receive blocked in another thread returns.
  void shutdown();

 private:
  ChannelConnection(int fd, uid_t uid, pid_t pid) : fd_(fd), peer_uid_(uid), peer_pid_(pid) {}
  // One datagram: a frame when it completes one, none otherwise.
  Result<std::optional<ChannelFrame>> take_datagram(int flags, bool& would_block, bool& closed);

  int fd_ = -1;
  uid_t peer_uid_ = 0;
  pid_t peer_pid_ = 0;
  std::unique_ptr<std::mutex> send_mutex_ = std::make_unique<std::mutex>();
  std::optional<ChannelFrame> partial_;
  std::vector<std::uint8_t> datagram_;
};

// The provider's listening socket. The directory is created 0700 (and must
// belong to this user), a stale socket left by a dead provider is replaced,
// and a live one answers "channelInUse". The socket file is removed again
// when the listener goes.
class ChannelListener {
 public:
  static Result<ChannelListener> listen(const std::filesystem::path& path);

  ChannelListener(ChannelListener&& other) noexcept;
  ChannelListener& operator=(ChannelListener&& other) noexcept;
  ChannelListener(const ChannelListener&) = delete;
  ChannelListener& operator=(const ChannelListener&) = delete;
  ~ChannelListener();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // The next connection of an allowed peer; other peers are closed at once
  // and logged. "channelClosed" after `close`.
  Result<ChannelConnection> accept();
  // Wakes a blocked accept and stops listening.
  void close();

 private:
  ChannelListener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace kit
