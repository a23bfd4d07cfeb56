#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <memory>

class QLocalServer;

namespace app {

// One running application per user: the first launch listens on a
// socket in the user's runtime folder (0700, the peer's uid checked);
// a later launch hands its requests to it and ends. Requests are lines:
// "open <url>", "show", "quit".
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `socketPath`: $XDG_RUNTIME_DIR/corvane/app.sock by default.
  explicit SingleInstance(std::filesystem::path socketPath = standardPath(), QObject* parent = nullptr);
  ~SingleInstance() override;
  static std::filesystem::path standardPath();

  // Hands `requests` to a running instance; true when one took them.
  bool forward(const QStringList& requests) const;
  // Starts listening; false when another instance already answers (or
  // the socket cannot be made). A socket left by a crashed launch is
  // replaced.
  bool listen();

 signals:
  void openRequested(const QString& url);
  void showRequested();
  void quitRequested();

 private:
  void handle(const QString& line);

  std::filesystem::path socketPath_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace app
