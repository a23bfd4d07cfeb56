/*
 * Carries SIGTERM from the signal handler into the Qt event loop: the handler writes one byte to a
 * pipe, and a notifier on the other end runs the callback, where ordinary code is allowed.
 */
#include "desktop/ui/shell/termination_signal_source.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace app {
namespace {

int termination_pipe[2] = {-1, -1};

void on_termination_signal(int) {
  // The write may change errno, which the interrupted code might be about to read.
  const int saved = errno;
  const char byte = 1;
  (void)!::write(termination_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignalSource::TerminationSignalSource(std::function<void()> received, QObject* parent)
    : QObject(parent), received_(std::move(received)) {
  // The pipe is made once per process and reused; if that fails, no handler is installed.
  if (termination_pipe[0] < 0 && ::pipe2(termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(termination_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    // Empties the pipe, so signals that piled up give one callback; being non-blocking, the last
    // read fails and ends the loop.
    while (::read(termination_pipe[0], bytes, sizeof bytes) > 0) {
    }
    if (received_) received_();
  });
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

TerminationSignalSource::~TerminationSignalSource() {
  if (!notifier_) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace app
