/*
 * Lets the first launch own a local socket and later launches send it text lines. A launch calls
 * forward() to reach a running instance, or listen() to become that instance; listen() probes the
 * path before it takes it over. Accepted connections are checked for the user id, split into lines
 * and passed to handle(), which turns each known line into a signal. Receiving needs a running Qt
 * event loop, while forward() blocks with its own timeouts.
 */
#include "desktop/ui/shell/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kit/core/app_log.h"

namespace app {
namespace {

namespace fs = std::filesystem;

const kit::Logger& instance_log() {
  static const kit::Logger logger = kit::AppLog::logger(kit::LogCategory::appLifecycle);
  return logger;
}

// Only this user's launches may hand requests over.
bool peer_is_this_user(qintptr descriptor) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel supplies the peer's credentials, so the sender cannot choose them; a failed lookup
  // counts as a foreign peer.
  if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::getuid();
}

constexpr qsizetype kMaximumRequestBytes = 64 * 1024;

}  // namespace

SingleInstance::SingleInstance(fs::path socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

// Defined here because the unique_ptr member needs the complete QLocalServer type to delete it.
SingleInstance::~SingleInstance() = default;

fs::path SingleInstance::standardPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or unset runtime folder is passed over. With user id 1000 and /tmp as the temporary
  // folder, the path becomes /tmp/corvane-1000/corvane/app.sock.
  const fs::path base = runtime && runtime[0] == '/' ? fs::path(runtime)
                                                     : fs::temp_directory_path() / ("corvane-" + std::to_string(::getuid()));
  return base / "corvane" / "app.sock";
}

bool SingleInstance::forward(const QStringList& requests) const {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socketPath_.string()));
  if (!socket.waitForConnected(1000)) return false;
  for (const auto& request : requests) socket.write(request.toUtf8() + '\n');
  // True from here on means that the bytes were written, not that the other instance has acted on
  // them.
  if (!socket.waitForBytesWritten(2000)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
  instance_log().info("stage=singleInstance forwarded requests=" + std::to_string(requests.size()));
  return true;
}

bool SingleInstance::listen() {
  std::error_code ec;
  fs::create_directories(socketPath_.parent_path(), ec);
  ::chmod(socketPath_.parent_path().c_str(), 0700);
  // Somebody answers: another instance runs. Nobody: whatever is at the
  // path is a stale socket (listening would replace it either way, so
  // ask first).
  const QString name = QString::fromStdString(socketPath_.string());
  {
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(500)) return false;
  }
  // Must follow the probe, since removing the file first would cut a running instance off from
  // later launches.
  QLocalServer::removeServer(name);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name)) {
    instance_log().error("stage=singleInstance listen failed error=" + server_->errorString().toStdString());
    server_.reset();
    return false;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      // Connected before the user check so that a refused socket is deleted too.
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      if (!peer_is_this_user(socket->socketDescriptor())) {
        instance_log().warning("stage=singleInstance refused reason=foreignPeer");
        socket->abort();
        continue;
      }
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        while (socket->canReadLine()) handle(QString::fromUtf8(socket->readLine()).trimmed());
        // Complete lines have been taken out by now, so this limits a single unfinished line to
        // 65536 bytes.
        if (socket->bytesAvailable() > kMaximumRequestBytes) socket->abort();
      });
    }
  });
  instance_log().info("stage=singleInstance listening");
  return true;
}

void SingleInstance::handle(const QString& line) {
  if (line.startsWith(QLatin1String("open "))) {
    emit openRequested(line.mid(5));
  } else if (line == QLatin1String("show")) {
    emit showRequested();
  } else if (line == QLatin1String("quit")) {
    emit quitRequested();
  }
}

}  // namespace app
