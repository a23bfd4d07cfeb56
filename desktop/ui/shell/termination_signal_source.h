#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace app {

// Delivers SIGTERM to the main thread's event loop: the handler only
// writes a byte to a pipe, and a notifier on the pipe's other end calls
// the callback, so no work happens in signal context and any thread may
// take the signal. One per process.
class TerminationSignalSource : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignalSource(std::function<void()> received, QObject* parent = nullptr);
  ~TerminationSignalSource() override;
  bool armed() const { return notifier_ != nullptr; }

 private:
  std::function<void()> received_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace app
