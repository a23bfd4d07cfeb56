/*
 * Runs one session with a provider process over its channel socket and turns the frames it sends
 * into status changes and callbacks. Incoming data goes from the socket notifier through
 * readable() and handle() to setStatus(), which tells observers. A start goes straight out when a
 * provider listens; otherwise it is queued while a launched program is polled until attach()
 * succeeds. A channel found closed or failing while frames are read goes through lost(), which
 * drops all per-channel state before reporting disconnected. Callbacks may destroy the session, so
 * code that continues after one checks a shared alive flag first.
 */
#include "desktop/model/provider/channel_provider_connection.h"

#include <csignal>

#include "kit/core/app_log.h"

namespace app {
namespace {

const kit::Logger& log() {
  static const kit::Logger logger = kit::AppLog::logger(kit::LogCategory::appRuntime);
  return logger;
}

kit::Error provider_exited() {
  return kit::make_error("providerExited", "The network extension stopped unexpectedly.");
}

}  // namespace

ChannelProviderConnection::ChannelProviderConnection(Scheduler& scheduler, kit::ProviderKind kind,
                                                     std::filesystem::path channelPath, ProviderLauncher* launcher)
    : scheduler_(scheduler), kind_(kind), path_(std::move(channelPath)), launcher_(launcher) {}

// Pending retries and a readable() still on the stack see this flag and leave the destroyed object
// alone.
ChannelProviderConnection::~ChannelProviderConnection() { *alive_ = false; }

std::optional<pid_t> ChannelProviderConnection::providerPid() const {
  if (!channel_) return std::nullopt;
  return channel_->peer_pid();
}

bool ChannelProviderConnection::attach() {
  if (channel_) return true;
  auto connected = kit::ChannelConnection::connect(path_);
  if (!connected.ok()) return false;
  channel_.emplace(std::move(*connected));
  notifier_ = std::make_unique<QSocketNotifier>(channel_->fd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readable(); });
  log().info("stage=providerChannel attached kind=" + std::string(kit::provider_socket_name(kind_)) +
             " pid=" + std::to_string(channel_->peer_pid()));
  if (queuedStart_) {
    auto frame = std::move(*queuedStart_);
    queuedStart_.reset();
    // Set before the send, because lost() has to be able to clear it when the send fails.
    awaitingStartAcknowledgement_ = true;
    if (!channel_->send(frame).ok()) lost();
  }
  return true;
}

void ChannelProviderConnection::setStatus(ProviderStatus status, std::optional<kit::Date> connectedDate) {
  // An unchanged status and date fire nothing, so a repeated status frame does not wake observers.
  if (status == status_ && connectedDate == connectedDate_) return;
  status_ = status;
  connectedDate_ = connectedDate;
  statusChanged.fire();
}

void ChannelProviderConnection::retire() {
  retiring_ = true;
  endIfRetired();
}

void ChannelProviderConnection::endIfRetired() {
  if (!retiring_ || !channel_ || !statusReported_ || !provider_stopped(status_)) return;
  // With a start queued or unacknowledged, a stopped status dates from before that start and must
  // not end the program.
  if (queuedStart_ || awaitingStartAcknowledgement_) return;
  // Cleared first so one retirement sends one signal.
  retiring_ = false;
  const pid_t pid = channel_->peer_pid();
  log().info("stage=providerChannel retire kind=" + std::string(kit::provider_socket_name(kind_)) +
             " pid=" + std::to_string(pid));
  // The program takes SIGTERM as its own stop and exits; the channel then
  // closes and reads as lost.
  if (pid > 0) ::kill(pid, SIGTERM);
}

void ChannelProviderConnection::readable() {
  if (!channel_) return;
  // This copy keeps the flag readable even when a handler destroys the session inside the loop.
  auto alive = alive_;
  auto drained = channel_->drain();
  if (!drained.ok()) {
    lost();
    return;
  }
  for (const auto& frame : drained->frames) {
    handle(frame);
    if (!*alive || !channel_) return;
  }
  // Handled after the frames, so last words count: a final disconnected frame followed by the
  // close leaves wasUp false, and no providerExited is recorded.
  if (drained->closed) lost();
}

void ChannelProviderConnection::handle(const kit::ChannelFrame& frame) {
  using T = kit::ChannelFrameType;
  switch (frame.type) {
    case T::status: {
      auto status = kit::ChannelPayloadCodec::decodeStatus(frame.payload);
      if (!status.ok()) break;
      const bool down = status->status == ProviderStatus::disconnected || status->status == ProviderStatus::invalid;
      // Example: a freshly launched provider greets with disconnected, which is skipped, then
      // sends connecting, which clears the flag; a later disconnected is then taken as real.
      if (awaitingStartAcknowledgement_ && down) break;
      awaitingStartAcknowledgement_ = false;
      statusReported_ = true;
      auto alive = alive_;
      setStatus(status->status, status->connectedDate);
      // Only the program's own report ends a retired one.
      if (*alive) endIfRetired();
      break;
    }
    case T::reply: {
      auto it = replies_.find(frame.id);
      if (it == replies_.end()) break;
      // Moved out and erased before the call, since the handler may send another message or
      // destroy the session.
      auto handler = std::move(it->second);
      replies_.erase(it);
      auto reply = kit::ChannelPayloadCodec::decodeReply(frame.payload);
      handler(reply.ok() ? reply->bytes : std::nullopt);
      break;
    }
    case T::disconnectError: {
      auto decoded = kit::ChannelPayloadCodec::decodeDisconnectError(frame.payload);
      std::optional<kit::Error> error = decoded.ok() ? decoded->error : std::nullopt;
      // nextID() skips 0 even when it wraps, so id 0 can't match a query and marks an error the
      // provider pushed by itself.
      if (frame.id == 0) {
        // A start that failed before it began: the next status counts.
        awaitingStartAcknowledgement_ = false;
        lastDisconnectError_ = error;
        break;
      }
      auto it = errorQueries_.find(frame.id);
      if (it == errorQueries_.end()) break;
      auto done = std::move(it->second);
      errorQueries_.erase(it);
      done(error);
      break;
    }
    default:
      break;  // frames only the provider takes
  }
}

void ChannelProviderConnection::lost() {
  awaitingStartAcknowledgement_ = false;
  // Usually called from the notifier's own signal: it goes once that
  // signal has returned.
  if (notifier_) {
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
  }
  channel_.reset();
  statusReported_ = false;
  // Replies that will never come are ended by the callers' time limits.
  replies_.clear();
  // Taken out of the member so that a callback asking again can't change the map being walked.
  auto queries = std::move(errorQueries_);
  errorQueries_.clear();
  // Connecting counts as up too. When the session was already down, the earlier error stays as the
  // reason.
  const bool wasUp = status_ != ProviderStatus::disconnected && status_ != ProviderStatus::invalid;
  if (wasUp) lastDisconnectError_ = provider_exited();
  log().info(std::string("stage=providerChannel lost kind=") + std::string(kit::provider_socket_name(kind_)) +
             " wasUp=" + (wasUp ? "1" : "0"));
  for (auto& [id, done] : queries) done(lastDisconnectError_);
  setStatus(ProviderStatus::disconnected, std::nullopt);
}

void ChannelProviderConnection::failLaunch(kit::Error error) {
  queuedStart_.reset();
  // Stored before the status changes, so an observer that asks for the reason at once gets this
  // one.
  lastDisconnectError_ = std::move(error);
  setStatus(ProviderStatus::disconnected, std::nullopt);
}

void ChannelProviderConnection::retryConnect(Duration deadline) {
  std::weak_ptr<bool> alive = alive_;
  scheduler_.schedule(kConnectRetry, [this, alive, deadline] {
    if (auto a = alive.lock(); !a || !*a) return;
    // A start cancelled by stopTunnel() ends the polling here without attaching. Connecting is
    // tried before the deadline check, so a provider that listens by the last tick is still used.
    if (!queuedStart_ || attach()) return;
    if (scheduler_.now() >= deadline || (launcher_ && launcher_->launchedProgramEnded(kind_))) {
      failLaunch(kit::make_error("providerUnavailable", "The network extension could not be started."));
      return;
    }
    retryConnect(deadline);
  });
}

kit::Result<void> ChannelProviderConnection::startTunnel(const kit::StartOptions& options,
                                                         const std::optional<kit::Bytes>& providerConfiguration) {
  auto frame = kit::start_frame(nextID(), kit::ChannelStart{options, providerConfiguration});
  lastDisconnectError_.reset();
  retiring_ = false;
  if (attach()) {
    auto sent = channel_->send(frame);
    if (!sent.ok()) lost();
    return sent;
  }
  if (!launcher_) return kit::make_error("channelUnavailable", "The network extension is not running.");
  auto launched = launcher_->launch(kind_);
  if (!launched.ok()) return launched;
  // Queued only after the launch succeeded; a failed launch returns its error and leaves the
  // status untouched.
  queuedStart_ = std::move(frame);
  setStatus(ProviderStatus::connecting, std::nullopt);
  retryConnect(scheduler_.now() + kLaunchWait);
  return kit::ok();
}

void ChannelProviderConnection::stopTunnel() {
  awaitingStartAcknowledgement_ = false;
  if (queuedStart_) {
    // Dropping the frame is the whole cancellation; the launched program itself is not signalled.
    queuedStart_.reset();
    setStatus(ProviderStatus::disconnected, std::nullopt);
    return;
  }
  if (!channel_) return;
  if (!channel_->send(kit::stop_frame(nextID(), kit::ChannelStop{1})).ok()) lost();
}

kit::Result<void> ChannelProviderConnection::sendProviderMessage(const kit::Bytes& message, ReplyHandler handler) {
  if (!channel_) return kit::make_error("channelUnavailable", "The network extension is not running.");
  auto id = nextID();
  auto sent = channel_->send(kit::message_frame(id, message));
  if (!sent.ok()) return sent;
  // Replies are dispatched only from readable(), so registering after the send misses none. A
  // failed send returns the error and never calls the handler.
  replies_.emplace(id, std::move(handler));
  return kit::ok();
}

void ChannelProviderConnection::fetchLastDisconnectError(std::function<void(std::optional<kit::Error>)> done) {
  if (channel_) {
    auto id = nextID();
    if (channel_->send(kit::disconnect_error_query(id)).ok()) {
      errorQueries_.emplace(id, std::move(done));
      return;
    }
  }
  // Without a usable channel the locally kept error answers, copied now and posted so that done
  // does not run inside this call.
  scheduler_.post([done = std::move(done), error = lastDisconnectError_] { done(error); });
}

}  // namespace app
