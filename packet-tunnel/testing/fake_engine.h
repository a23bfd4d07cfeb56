/*
 * Supplies an EngineInterface whose functions capture nothing and work on static members, so tests
 * can steer the engine and look at what it was asked to do. The state belongs to the whole
 * process: tests that share it call clear() between runs. A start blocks on the condition variable
 * until shutdown or crash sets the stop flag, then takes that flag back and returns the chosen
 * result. Packet callbacks are only stored, for the test to call.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "packet-tunnel/engine_interface.h"

namespace corvane::tunnel::testing {

// A stand-in for the engine's packet family, for cases a real engine cannot
// be made to show. Its start blocks until shutdown, then returns `result`.
struct FakeEngine {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool running = false;
  static inline bool stop_requested = false;
  static inline std::atomic<bool> ready{false};
  static inline std::atomic<bool> install_ok{true};
  static inline std::atomic<int> installs{0};
  static inline std::atomic<int> inputs{0};
  static inline std::atomic<int> verified_inputs{0};  // of `inputs`
  // An empty string makes start return an empty text, while nullopt makes it return a null
  // pointer.
  static inline std::optional<std::string> result = std::string();
  static inline SkarnPacketCallback callback = nullptr;
  static inline SkarnPacketOffloadCallback offload_callback = nullptr;
  static inline SkarnPacketPartsCallback parts_callback = nullptr;
  static inline std::size_t largest_offloaded = 0;  // what the parts install said
  static inline void* context = nullptr;
  static inline std::function<std::uint32_t(std::uint8_t*, std::size_t, std::size_t*)> snapshot;
  static inline std::function<std::uint32_t(const std::string&, const std::string&)> select;
  static inline std::function<std::uint32_t(std::uint32_t)> reset;
  // The host's log level (none: never set) and log sink.
  static inline std::atomic<int> host_log_level{-1};
  static inline SkarnLogSink log_sink = nullptr;
  static inline void* log_context = nullptr;

  // Call it only when no start is blocked: it drops `running` and a pending stop without waking a
  // waiter.
  static void clear() {
    std::lock_guard lock(mutex);
    running = stop_requested = false;
    ready = false;
    install_ok = true;
    installs = 0;
    inputs = 0;
    verified_inputs = 0;
    result = std::string();
    callback = nullptr;
    offload_callback = nullptr;
    context = nullptr;
    snapshot = nullptr;
    select = nullptr;
    reset = nullptr;
    host_log_level = -1;
    log_sink = nullptr;
    log_context = nullptr;
  }
  // A line the engine writes at `level` (2 info, 1 debug ...), as the
  // real one does when its level lets it through.
  static void write_log(std::uint32_t level, const std::string& message) {
    // With the host level at 2, levels 2 to 4 reach the sink and 1 is dropped. Level 5 and above
    // never pass, and neither does anything while the host level is still -1.
    if (log_sink && host_log_level >= 0 && level >= static_cast<std::uint32_t>(host_log_level.load()) && level < 5)
      log_sink(level, "skarn::test", 11, message.data(), message.size(), log_context);
  }

  // Ends a running start as if the engine failed by itself.
  static void crash(std::optional<std::string> text) {
    // Result and stop flag change under one lock, so the woken start sees both. With no start
    // running the flag stays set, and the next start returns at once.
    std::lock_guard lock(mutex);
    result = std::move(text);
    stop_requested = true;
    changed.notify_all();
  }
  // Returns false if the state isn't reached within ten seconds.
  static bool wait_running(bool wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == wanted; });
  }

  static EngineInterface interface() {
    EngineInterface e;
    e.install_packet_flow = [](SkarnPacketCallback cb, void* ctx) -> bool {
      // Counted before the refusal, so failed attempts show up in `installs` too; a refused
      // install leaves the stored callback and context as they were.
      ++installs;
      if (!install_ok) return false;
      callback = cb;
      context = ctx;
      return true;
    };
    e.install_packet_flow_parts = [](SkarnPacketOffloadCallback cb, SkarnPacketPartsCallback parts,
                                     std::size_t largest, void* ctx) -> bool {
      ++installs;
      if (!install_ok) return false;
      offload_callback = cb;
      parts_callback = parts;
      largest_offloaded = largest;
      context = ctx;
      return true;
    };
    e.uninstall_packet_flow = [] {
      callback = nullptr;
      offload_callback = nullptr;
      parts_callback = nullptr;
      context = nullptr;
      ready = false;
    };
    // The bytes are ignored; only the call is counted.
    e.packet_input = [](const std::uint8_t*, std::size_t) -> bool {
      ++inputs;
      return true;
    };
    e.packet_input_verified = [](const std::uint8_t*, std::size_t) -> bool {
      ++inputs;
      ++verified_inputs;
      return true;
    };
    e.packet_input_batch = [](const SkarnInputPacket* packets, std::size_t count) -> std::size_t {
      for (std::size_t i = 0; i < count; ++i) {
        ++inputs;
        if (packets[i].verified) ++verified_inputs;
      }
      // The whole batch is reported as taken.
      return count;
    };
    // Nothing in the fake turns this on: the test sets it, while uninstalling, clearing or a
    // returning start turns it off.
    e.packet_flow_ready = []() -> bool { return ready.load(); };
    e.start = [](const char*, const char*, const char*, std::uint32_t, std::uint32_t, const SkarnDnsPolicy*,
                 const SkarnLocalProxy*, const std::uint8_t*, std::size_t, std::uint32_t) -> char* {
      std::unique_lock lock(mutex);
      running = true;
      changed.notify_all();
      // Waiting releases the mutex, which lets shutdown and crash in. The predicate also covers a
      // stop requested before this point.
      changed.wait(lock, [] { return stop_requested; });
      // Taken back so that the next start blocks again.
      stop_requested = false;
      running = false;
      changed.notify_all();
      ready = false;
      // The copy comes from malloc, so the caller must give it back through free_string, which
      // uses free.
      return result ? ::strdup(result->c_str()) : nullptr;
    };
    e.shutdown = []() -> bool {
      std::lock_guard lock(mutex);
      stop_requested = true;
      callback = nullptr;
      changed.notify_all();
      // Tells whether a start was in progress; it is still true here, since that start can't clear
      // it until this lock is released.
      return running;
    };
    e.free_string = [](char* text) { std::free(text); };
    e.selector_snapshot = [](const char*, std::size_t, std::uint8_t* dst, std::size_t capacity,
                             std::size_t* out_len) -> std::uint32_t {
      if (!snapshot) return 4;
      // A zero capacity reaches the handler as a null destination, so it can tell a size query
      // from a real read.
      return snapshot(capacity ? dst : nullptr, capacity, out_len);
    };
    e.selector_select = [](const char* g, std::size_t gl, const char* m, std::size_t ml) -> std::uint32_t {
      if (!select) return 1;  // no such group: a restore skips it
      // Names arrive as pointer and length, so they are copied by length and need no terminating
      // zero.
      return select(std::string(g, gl), std::string(m, ml));
    };
    e.reset_on_interface = [](std::uint32_t index) -> std::uint32_t { return reset ? reset(index) : 0; };
    e.set_host_log_level = [](std::uint32_t level) { host_log_level = static_cast<int>(level); };
    e.set_log_sink = [](SkarnLogSink sink, void* ctx) {
      log_sink = sink;
      log_context = ctx;
    };
    return e;
  }
};

}  // namespace corvane::tunnel::testing
