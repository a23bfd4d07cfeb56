// The host's hold on the engine's log: its level and where the lines go.
#include <memory>
#include <mutex>

#include "skarn-ffi/include/skarn.h"
#include "skarn-lib/common/host_log_level.h"

namespace {

namespace log = skarn::log;

class HostSink final : public log::Sink {
 public:
  HostSink(SkarnLogSink sink, void* context) : sink_(sink), context_(context) {}
  void write(const log::Record& r) override {
    // An exception thrown by the host's function is dropped here, so it cannot unwind into the
    // engine code that wrote the line.
    try {
      sink_(static_cast<uint32_t>(r.level), r.target.data(), r.target.size(), r.message.data(), r.message.size(),
            context_);
    } catch (...) {
    }
  }

 private:
  SkarnLogSink sink_;
  void* context_;
};

std::mutex host_sink_mutex;
std::shared_ptr<log::Sink>& host_sink() {
  // Allocated once and never freed, so no destructor takes it away at process exit while another
  // thread may still use it.
  static auto* sink = new std::shared_ptr<log::Sink>();
  return *sink;
}

}  // namespace

extern "C" {

void skarn_set_host_log_level_v1(uint32_t level) {
  try {
    // Level 5 (off) is still a level; 6 or more passes nullopt, which lifts the host's level.
    log::set_host_level(level <= static_cast<uint32_t>(log::Level::Off)
                            ? std::optional<log::Level>(static_cast<log::Level>(level))
                            : std::nullopt);
  } catch (...) {
  }
}

void skarn_set_log_sink_v1(SkarnLogSink sink, void* context) {
  try {
    std::lock_guard lock(host_sink_mutex);
    // The old sink is unregistered while its pointer is still at hand; the reset then drops this
    // reference.
    if (host_sink()) log::remove_sink(host_sink());
    host_sink().reset();
    if (sink) {
      host_sink() = std::make_shared<HostSink>(sink, context);
      log::add_sink(host_sink());
    }
    log::set_console(!sink);
  } catch (...) {
  }
}

}  // extern "C"
