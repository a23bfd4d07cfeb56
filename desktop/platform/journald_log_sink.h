#pragma once

#include "kit/core/app_log.h"

namespace app {

// Sends the application's log lines to the systemd journal, one entry per
// line with its priority, the identifier "corvane" and the category in
// CORVANE_CATEGORY (`journalctl --user -t corvane`); every line is also
// given to `next` (a test's), or written to stderr as the standard sink
// does when there is none.
kit::LogSink journald_log_sink(kit::LogSink next);
// Whether a journal is there to take entries (its socket exists).
bool journald_available();

}  // namespace app
