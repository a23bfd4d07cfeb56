/*
 * Carries channel frames over Unix sockets that keep message boundaries, between processes of the
 * same user or root. A listener prepares the directory and path, and both accepted and outgoing
 * sockets pass through adopt, which checks who is at the other end before a connection exists.
 * send cuts a frame into datagrams that each repeat the header, and take_datagram joins them again
 * in partial_, for receive and drain alike. Sending is guarded by a mutex, but the reading state
 * is not, so only one thread at a time may read a connection.
 */
#include "kit/channel/channel_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "kit/core/app_log.h"
#include "kit/core/tagged.h"

namespace kit {
namespace {

// One byte of type and four of id, the id with its highest byte first.
constexpr std::size_t kHeaderBytes = 5;
// Set in the type byte on every fragment but the last. Types stay below 0x80 so the two never
// collide: a message (4) with more to come is sent as 0x84.
constexpr std::uint8_t kMoreFragments = 0x80;

Error sys_error(std::string code, std::string what, int err) {
  return make_error(std::move(code), what + ": " + std::strerror(err) + ".");
}
Error closed_error() { return make_error("channelClosed", "The provider channel is closed."); }

Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The test is >= so that a terminating zero still fits after the text; addr starts zeroed and
  // supplies it. With Linux's 108-byte sun_path the longest path is 107 bytes.
  if (text.empty() || text.size() >= sizeof(addr.sun_path))
    return make_error("invalidChannelPath", "The channel path \"" + text + "\" is empty or too long.");
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// Asks the kernel for the user and process at the other end, as recorded when the connection was
// set up; nothing the peer sends plays a part.
Result<std::pair<uid_t, pid_t>> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return sys_error("peerRefused", "The channel peer's credentials cannot be read", errno);
  return std::pair{cred.uid, cred.pid};
}

// Mirrors the range of ChannelFrameType; a new type has to be admitted here too, or take_datagram
// refuses its frames.
bool is_frame_type(std::uint8_t raw) { return raw >= 1 && raw <= 6; }

// Creates the socket's directory 0700, or checks an existing one.
Result<void> prepare_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error code is not looked at, because the lstat below judges the result whether the
  // directory was made now or earlier.
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the directory's place fails the directory
  // test even if its target would pass.
  if (::lstat(dir.c_str(), &st) != 0) return sys_error("channelDirectoryRefused", "The channel directory " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return make_error("channelDirectoryRefused",
                      "The channel directory " + dir.string() + " is not a directory of this user.");
  // Only permissions for group or others call for a change: 0755 & 077 is 055, so the mode becomes
  // 0700, while a directory already at 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return sys_error("channelDirectoryRefused", "The channel directory " + dir.string() + " cannot be made private", errno);
  return ok();
}

}  // namespace

// Accepts the process's real user and root, for callers and for the provider a client connects to.
bool channel_peer_allowed(uid_t peer) { return peer == ::getuid() || peer == 0; }

Result<std::filesystem::path> default_channel_path(ProviderKind kind) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is refused because the path would then depend on the working directory, and
  // the two sides could look in different places.
  if (!runtime || runtime[0] != '/')
    return make_error("runtimeDirectoryUnavailable", "XDG_RUNTIME_DIR is not set to an absolute directory.");
  return std::filesystem::path(runtime) / "corvane" / std::string(provider_socket_name(kind));
}

// ---------------------------------------------------------------------------
// ChannelConnection

Result<ChannelConnection> ChannelConnection::connect(const std::filesystem::path& path) {
  KIT_TRY(auto addr, unix_address(path));
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys_error("channelUnavailable", "No channel socket", errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is saved first, since close may overwrite it before the message is built.
    int err = errno;
    ::close(fd);
    return sys_error("channelUnavailable", "The provider at " + path.string() + " does not answer", err);
  }
  return adopt(fd);
}

// Takes ownership of fd whatever the outcome: it ends up in the returned connection or is closed
// here, so callers must not close it themselves.
Result<ChannelConnection> ChannelConnection::adopt(int fd) {
  auto cred = peer_credentials(fd);
  if (!cred.ok()) {
    ::close(fd);
    return std::move(cred).error();
  }
  auto [uid, pid] = *cred;
  if (!channel_peer_allowed(uid)) {
    ::close(fd);
    return make_error("peerRefused", "The channel peer runs as user " + std::to_string(uid) + ", not as this user.");
  }
  return ChannelConnection(fd, uid, pid);
}

// The source is left with fd -1, which its destructor skips, so the descriptor is closed once. A
// half-received frame moves along and can be completed by the new object.
ChannelConnection::ChannelConnection(ChannelConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      peer_uid_(other.peer_uid_),
      peer_pid_(other.peer_pid_),
      send_mutex_(std::move(other.send_mutex_)),
      partial_(std::move(other.partial_)),
      datagram_(std::move(other.datagram_)) {}

ChannelConnection& ChannelConnection::operator=(ChannelConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    peer_uid_ = other.peer_uid_;
    peer_pid_ = other.peer_pid_;
    send_mutex_ = std::move(other.send_mutex_);
    partial_ = std::move(other.partial_);
    datagram_ = std::move(other.datagram_);
  }
  return *this;
}

ChannelConnection::~ChannelConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Ends traffic both ways but keeps the descriptor open until destruction. A thread blocked in
// receive wakes and sees the channel closed, and the number cannot be reused under it.
void ChannelConnection::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<void> ChannelConnection::send(const ChannelFrame& frame) {
  if (frame.payload.size() > kMaximumFrameBytes)
    return make_error("frameTooLarge", "A channel frame of " + std::to_string(frame.payload.size()) + " bytes is too large.");
  // Held for the whole frame: the receiver refuses a fragment of another frame between two of this
  // one, so concurrent senders must not interleave.
  std::lock_guard lock(*send_mutex_);
  std::size_t offset = 0;
  // The body runs at least once, so an empty payload still goes out as a bare header. A payload of
  // two and a half fragments makes three datagrams, the first two flagged; exactly two fragments
  // make two, with no empty one after them.
  do {
    const std::size_t chunk = std::min(kFragmentBytes, frame.payload.size() - offset);
    const bool more = offset + chunk < frame.payload.size();
    std::uint8_t header[kHeaderBytes] = {
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(frame.type) | (more ? kMoreFragments : 0)),
        static_cast<std::uint8_t>(frame.id >> 24), static_cast<std::uint8_t>(frame.id >> 16),
        static_cast<std::uint8_t>(frame.id >> 8), static_cast<std::uint8_t>(frame.id)};
    iovec parts[2] = {{header, kHeaderBytes},
                      {const_cast<std::uint8_t*>(frame.payload.data()) + offset, chunk}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = chunk ? 2 : 1;
    ssize_t n;
    do {
      // MSG_NOSIGNAL turns a vanished peer into EPIPE, reported below as a closed channel, instead
      // of a SIGPIPE that would by default end the process.
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return closed_error();
      return sys_error("channelFailed", "A channel frame could not be sent", errno);
    }
    offset += chunk;
  } while (offset < frame.payload.size());
  return ok();
}

// Reads one datagram. An empty result has three meanings: would_block is set when nothing was
// waiting, closed when the peer is gone, and neither when a fragment was stored and its frame is
// still incomplete.
Result<std::optional<ChannelFrame>> ChannelConnection::take_datagram(int flags, bool& would_block, bool& closed) {
  datagram_.resize(kHeaderBytes + kFragmentBytes);
  ssize_t n;
  do {
    // With MSG_TRUNC recv returns the datagram's real length even when the buffer was too small,
    // which is how the check below notices one that was cut.
    n = ::recv(fd_, datagram_.data(), datagram_.size(), flags | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      would_block = true;
      return std::optional<ChannelFrame>{};
    }
    if (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE) {
      closed = true;
      return std::optional<ChannelFrame>{};
    }
    return sys_error("channelFailed", "A channel frame could not be read", errno);
  }
  if (n == 0) {
    closed = true;
    return std::optional<ChannelFrame>{};
  }
  if (static_cast<std::size_t>(n) > datagram_.size()) return malformed("channel datagram larger than a fragment");
  if (static_cast<std::size_t>(n) < kHeaderBytes) return malformed("channel datagram shorter than its header");
  const std::uint8_t raw_type = datagram_[0] & ~kMoreFragments;
  const bool more = (datagram_[0] & kMoreFragments) != 0;
  const std::uint32_t id = (std::uint32_t{datagram_[1]} << 24) | (std::uint32_t{datagram_[2]} << 16) |
                           (std::uint32_t{datagram_[3]} << 8) | std::uint32_t{datagram_[4]};
  if (!is_frame_type(raw_type)) return malformed("channel frame type");
  // The first fragment fixes the type and id, and later ones must repeat both. On a mismatch the
  // partial frame is dropped, so the next datagram starts a new one.
  if (!partial_) {
    partial_ = ChannelFrame{static_cast<ChannelFrameType>(raw_type), id, {}};
  } else if (static_cast<std::uint8_t>(partial_->type) != raw_type || partial_->id != id) {
    partial_.reset();
    return malformed("channel fragment of another frame");
  }
  // Checked before the bytes are added, so a peer that keeps sending flagged fragments cannot grow
  // the buffer past the limit.
  if (partial_->payload.size() + (n - kHeaderBytes) > kMaximumFrameBytes) {
    partial_.reset();
    return malformed("channel frame above its limit");
  }
  partial_->payload.insert(partial_->payload.end(), datagram_.begin() + kHeaderBytes, datagram_.begin() + n);
  if (more) return std::optional<ChannelFrame>{};
  auto frame = std::move(*partial_);
  partial_.reset();
  return std::optional<ChannelFrame>(std::move(frame));
}

// Waits for one whole frame. Without a timeout it waits indefinitely; with one, an empty result
// means the time ran out, and fragments received so far stay in partial_ for the next call.
Result<std::optional<ChannelFrame>> ChannelConnection::receive(std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      // The wait is worked out anew from a fixed deadline, so signals and fragments do not extend
      // it: with 500 ms and a first fragment after 200, the next poll waits at most 300. Past the
      // deadline it is 0, which still picks up data already queued.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return sys_error("channelFailed", "The channel cannot be polled", errno);
    }
    if (ready == 0) return std::optional<ChannelFrame>{};
    bool would_block = false, closed = false;
    KIT_TRY(auto frame, take_datagram(MSG_DONTWAIT, would_block, closed));
    if (closed) return closed_error();
    if (frame) return frame;
  }
}

// Takes everything already queued without waiting. Frames that arrived before the peer closed are
// returned together with closed set, so a caller should handle them before acting on the close.
Result<ChannelConnection::Drained> ChannelConnection::drain() {
  Drained out;
  for (;;) {
    bool would_block = false;
    KIT_TRY(auto frame, take_datagram(MSG_DONTWAIT, would_block, out.closed));
    if (would_block || out.closed) return out;
    if (frame) out.frames.push_back(std::move(*frame));
  }
}

// ---------------------------------------------------------------------------
// ChannelListener

Result<ChannelListener> ChannelListener::listen(const std::filesystem::path& path) {
  KIT_TRY(auto addr, unix_address(path));
  KIT_TRY_VOID(prepare_directory(path.parent_path()));
  struct stat st {};
  // bind fails on an existing path, so a socket left by a provider that has ended must be removed
  // first. Anything other than a socket is left untouched and reported.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return make_error("channelPathOccupied", path.string() + " exists and is not a socket.");
    // A socket that still answers belongs to a running provider.
    if (auto live = ChannelConnection::connect(path); live.ok())
      return make_error("channelInUse", "Another provider already listens on " + path.string() + ".");
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys_error("channelUnavailable", "No channel socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return sys_error("channelUnavailable", "The channel cannot be bound at " + path.string(), err);
  }
  ::chmod(path.c_str(), 0600);
  // No ChannelListener owns the path yet, so this branch has to remove the socket file that bind
  // created as well as close the descriptor.
  if (::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return sys_error("channelUnavailable", "The channel cannot listen", err);
  }
  return ChannelListener(fd, path);
}

ChannelListener::ChannelListener(ChannelListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  // A moved-from path has no guaranteed content. Clearing it keeps the source's destructor from
  // unlinking the socket file that now belongs to this object.
  other.path_.clear();
}

ChannelListener& ChannelListener::operator=(ChannelListener&& other) noexcept {
  if (this != &other) {
    this->~ChannelListener();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

ChannelListener::~ChannelListener() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

// Shutting down instead of closing wakes a thread blocked in accept, which then reports the
// channel closed. The descriptor and the socket file remain until the destructor.
void ChannelListener::close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<ChannelConnection> ChannelListener::accept() {
  static const Logger log = AppLog::logger(LogCategory::tunnelRuntime);
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a client that gave up while queued concerns one attempt only, so accepting
      // goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // After close() Linux fails accept4 with EINVAL; mapping it to channelClosed lets
      // ChannelServer::run end without logging an error.
      if (errno == EINVAL || errno == EBADF) return closed_error();
      return sys_error("channelFailed", "The channel cannot accept", errno);
    }
    auto connection = ChannelConnection::adopt(fd);
    if (connection.ok()) return connection;
    // A refused peer is logged and skipped, its descriptor already closed by adopt, so a foreign
    // user's connection does not end the accept loop.
    log.warning("stage=channel peerRefused error=" + connection.error().description);
  }
}

}  // namespace kit
