/*
 * Builds a log sink that writes a record to the systemd journal, when support is compiled in and
 * the socket is there, and then hands it on to the next sink or to stderr. Both happen on the
 * logging call itself.
 */
#include "desktop/platform/journald_log_sink.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#ifdef CORVANE_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

namespace app {
namespace {

int journal_priority(kit::LogLevel level) {
  switch (level) {
    case kit::LogLevel::debug:
      return LOG_DEBUG;
    case kit::LogLevel::info:
      return LOG_INFO;
    case kit::LogLevel::notice:
      return LOG_NOTICE;
    case kit::LogLevel::warning:
      return LOG_WARNING;
    case kit::LogLevel::error:
      return LOG_ERR;
  }
  return LOG_INFO;
}

}  // namespace

bool journald_available() { return ::access("/run/systemd/journal/socket", W_OK) == 0; }

kit::LogSink journald_log_sink(kit::LogSink next) {
  // Checked once, when the sink is built; a journal that appears later is not picked up by this
  // sink.
  const bool available = journald_available();
  return [next = std::move(next), available](const kit::LogRecord& record) {
#ifdef CORVANE_HAVE_SYSTEMD
    if (available) {
      const std::string category(kit::category_name(record.category));
      // The message is an argument of "%s" and not the format, so percent signs in it stay text.
      // The nullptr ends the list of fields.
      sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=%d", journal_priority(record.level),
                      "SYSLOG_IDENTIFIER=corvane", "CORVANE_CATEGORY=%s", category.c_str(), nullptr);
    }
#else
    (void)available;
    (void)journal_priority;
#endif
    if (next) {
      next(record);
      return;
    }
    std::fprintf(stderr, "corvane[%s] %s: %s\n", std::string(kit::category_name(record.category)).c_str(),
                 std::string(kit::log_level_name(record.level)).c_str(), record.message.c_str());
  };
}

}  // namespace app
