#include "skarn-ffi/start.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "skarn-lib/app/engine/engine_control.h"
#include "skarn-lib/app/engine/run_engine.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/config/log_level.h"
#include "skarn-lib/proxy/tun/packet_flow.h"

namespace skarn::ffi {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "skarn::ffi";
// The multi-threaded runtime's workers (the runtime kind other than 0).
constexpr unsigned kPacketFlowWorkers = 1;
// Loops for the tunnel's TCP relays: a few cores at most, since the provider
// shares the machine with what it carries. On a busy machine 8 or 16 loops
// carried 8 and 16 connections no faster than 4, so more would only take
// cores from the machine's other work.
constexpr unsigned kPacketFlowConnectionLoops = 4;

// Every run's token; skarn_shutdown cancels and removes them all.
struct ShutdownTokens {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::vector<std::pair<std::uint64_t, runtime::CancellationToken>> tokens;
};
ShutdownTokens& shutdown_tokens() {
  static ShutdownTokens tokens;
  return tokens;
}

// Invalid UTF-8 reads as the empty text.
std::string decode_utf8(const char* text) {
  std::string s(text);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {};
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return {};
      cp = (cp << 6) | (cc & 0x3f);
    }
    bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {};
    i += n;
  }
  return s;
}

// Drives one run to its end and returns its result. With `threads` 0 every
// task runs on the calling thread; otherwise worker threads run them on one
// strand while the calling thread waits. `connections` (the host's) are
// stopped and dropped once the run has ended, while its loop still stands.
Result<void> drive(app::engine::EngineOptions options, unsigned threads,
                   std::shared_ptr<runtime::ConnectionLoops> connections = nullptr) {
  asio::io_context ioc(threads == 0 ? 1 : static_cast<int>(threads));
  std::promise<Result<void>> promise;
  auto future = promise.get_future();
  std::atomic<bool> done{false};
  auto strand = asio::make_strand(ioc);
  // The connection loops hand the components that must stay on one loop
  // (shared outbound connections, the resolver) to this one.
  std::optional<runtime::InstalledConnectionLoops> installed;
  if (connections) installed.emplace(connections, strand);
  asio::co_spawn(strand, app::engine::run_engine(std::move(options)),
                 [&](std::exception_ptr failure, Result<void> result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       result = SkarnError::other(std::string("engine failed: ") + e.what());
                     } catch (...) {
                       result = SkarnError::other("engine failed");
                     }
                   }
                   promise.set_value(std::move(result));
                   done = true;
                 });
  if (threads == 0) {
    while (!done && ioc.run_one() != 0) {
    }
    // Let the tasks that are closing finish their lines and sockets.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(50));
  } else {
    auto work = asio::make_work_guard(ioc);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&] { ioc.run(); });
    future.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work.reset();
    ioc.stop();
    for (auto& t : workers) t.join();
  }
  installed.reset();
  connections.reset();
  ioc.stop();
  return future.get();
}

struct Registered {
  std::uint64_t id;
  runtime::CancellationToken token;
};

Registered register_run() {
  auto& list = shutdown_tokens();
  std::lock_guard lock(list.mutex);
  Registered r{list.next_id++, runtime::CancellationToken()};
  list.tokens.emplace_back(r.id, r.token);
  return r;
}

// A run that ended on its own (SIGINT, failure) leaves no token behind, so a
// later skarn_shutdown does not report a run that is gone.
void unregister_run(std::uint64_t id) {
  auto& list = shutdown_tokens();
  std::lock_guard lock(list.mutex);
  std::erase_if(list.tokens, [&](const auto& entry) { return entry.first == id; });
}

}  // namespace

std::optional<std::uint8_t> internal_routing_mode(std::uint32_t external) {
  if (external > 2) return std::nullopt;
  return static_cast<std::uint8_t>((0x20001u >> (8 * external)) & 0xff);
}

Result<std::optional<DnsPolicy>> parse_dns_policy(const SkarnDnsPolicy* record) {
  if (!record) return std::optional<DnsPolicy>{};
  if (record->size != sizeof(SkarnDnsPolicy)) return SkarnError::other("invalid DNS policy structure size");
  auto tri = [](std::int32_t v) { return v >= -1 && v <= 1; };
  if (record->resolution_mode < -1 || record->resolution_mode > 2 || !tri(record->ipv6) ||
      !tri(record->respect_rules)) {
    return SkarnError::other("invalid DNS policy value");
  }
  return std::optional<DnsPolicy>(DnsPolicy{record->resolution_mode, record->ipv6, record->respect_rules});
}

Result<std::optional<LocalProxy>> parse_local_proxy(const SkarnLocalProxy* record) {
  if (!record) return std::optional<LocalProxy>{};
  if (record->size != sizeof(SkarnLocalProxy)) return SkarnError::other("invalid local proxy structure size");
  if (record->enabled > 1) return SkarnError::other("invalid local proxy enabled value");
  if (record->enabled == 0) {
    if (record->mixed_port != 0 || record->socks_port != 0) {
      return SkarnError::other("disabled local proxy must use zero ports");
    }
    return std::optional<LocalProxy>{};
  }
  auto in_range = [](std::uint32_t p) { return p >= 1024 && p <= 65535; };
  if (!in_range(record->mixed_port) || !in_range(record->socks_port)) {
    return SkarnError::other("local proxy port is outside the supported range");
  }
  if (record->mixed_port == record->socks_port) return SkarnError::other("local proxy ports must be distinct");
  return std::optional<LocalProxy>(LocalProxy{static_cast<std::uint16_t>(record->mixed_port),
                                              static_cast<std::uint16_t>(record->socks_port)});
}

std::string start_packet_flow(const PacketFlowStart& start) {
  if (!start.profile || !start.second || !start.runtime_dir) return "Error: null startup argument";
  if (start.mtu < 1280 || start.mtu > 9000) return "Error: MTU is outside the supported range";
  std::string profile = decode_utf8(start.profile);
  std::string runtime_dir = decode_utf8(start.runtime_dir);

  auto heap = app::engine::start_heap_for_profile(profile.size());
  auto loaded = config::load_config(config::ConfigSource::text(std::move(profile)));
  if (!loaded) return "Error: " + loaded.error().display();
  config::InternalConfig config = std::move(loaded).value();
  auto valid = validate_embedded_profile(config, false);
  if (!valid) return "Error: invalid embedded profile: " + valid.error().display();
  reshape_for_packet_flow(config, EmbeddedReshape{start.mtu, start.internal_mode, start.dns_policy,
                                                  start.local_proxy});
  // The encrypted fake-IP cache: "fake-ip-cache.v1" under the runtime
  // directory, sealed with the host's key.
  config.dns.fake_ip_cache_key = start.fake_ip_cache_key;

  log::set_level(config::to_log_level(config.general.log_level));
  app::engine::EngineOptions options;
  options.config = std::move(config);
  options.start_heap = std::move(heap);
  options.working_dir = runtime_dir.empty() ? std::filesystem::path(".") : std::filesystem::path(runtime_dir);
  options.quiet = true;
  auto run = register_run();
  options.shutdown = run.token;
  // Every engine task runs on the one strand, so more workers than one only
  // pass that strand between threads: each post from the host's packet
  // reader, each completion, woke an idle worker to run the next step
  // elsewhere, a futex wake and a migration per step for no parallel work.
  unsigned threads = start.runtime_kind == 0 ? 0 : kPacketFlowWorkers;
  // The tunnel's TCP relays (the far-side sockets, the copies in and out of
  // the streams' rings) run on loops of their own, as the engine's own TUN
  // runner does: the strand is left with the packets and the stack, and a
  // busy connection takes two cores instead of sharing one.
  auto connections = std::make_shared<runtime::ConnectionLoops>(
      std::clamp(std::thread::hardware_concurrency(), 1u, kPacketFlowConnectionLoops));
  std::weak_ptr<runtime::ConnectionLoops> weak_connections = connections;
  auto stop_connections = run.token.on_cancel([weak_connections] {
    if (auto loops = weak_connections.lock()) loops->stop();
  });
  Result<void> result = drive(std::move(options), threads, std::move(connections));
  unregister_run(run.id);
  if (!result) return "Error: " + result.error().display();
  return "";
}

std::string start_host(const char* profile, const char* runtime_dir) {
  if (!profile || !runtime_dir) return "Error: null startup argument";
  std::string text = decode_utf8(profile);
  std::string dir = decode_utf8(runtime_dir);
  auto heap = app::engine::start_heap_for_profile(text.size());
  auto loaded = config::load_config(config::ConfigSource::text(std::move(text)));
  if (!loaded) return "Error: " + loaded.error().display();
  log::set_level(config::to_log_level(loaded->general.log_level));
  app::engine::EngineOptions options;
  options.config = std::move(loaded).value();
  options.start_heap = std::move(heap);
  options.working_dir = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
  options.quiet = true;
  auto run = register_run();
  options.shutdown = run.token;
  // The host owns the process: its listeners hand each connection to a
  // loop of its own, one per core. Stopping ends them at once.
  auto connections = std::make_shared<runtime::ConnectionLoops>(std::max(1u, std::thread::hardware_concurrency()));
  std::weak_ptr<runtime::ConnectionLoops> weak_connections = connections;
  auto stop_connections = run.token.on_cancel([weak_connections] {
    if (auto loops = weak_connections.lock()) loops->stop();
  });
  Result<void> result = drive(std::move(options), 0, std::move(connections));
  unregister_run(run.id);
  if (!result) return "Error: " + result.error().display();
  return "";
}

bool shutdown_all() {
  bool found = false;
  {
    auto& list = shutdown_tokens();
    std::lock_guard lock(list.mutex);
    found = !list.tokens.empty();
    for (auto& [id, token] : list.tokens) token.cancel();
    list.tokens.clear();
  }
  if (found) {
    log::info(kTarget, "Shutdown signal sent, waiting for shutdown to complete...");
  } else {
    log::info(kTarget, "Shutdown token not initialized, cannot shutdown");
  }
  proxy::tun::packet_flow::uninstall();
  auto guard = app::engine::lock_engine_control();
  if (!guard.poisoned) {
    guard.control.sender.reset();
    guard.control.reload.reset();
  }
  return found;
}

char* to_c_string(const std::string& text, const char* fallback) {
  const std::string& out = text.find('\0') == std::string::npos ? text : std::string(fallback);
  char* copy = static_cast<char*>(std::malloc(out.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, out.c_str(), out.size() + 1);
  return copy;
}

}  // namespace skarn::ffi

// ---- The exported C functions. Nothing may escape them. ----

namespace {

using skarn::ffi::PacketFlowStart;

char* guarded(const std::function<std::string()>& body, const char* fallback) {
  try {
    return skarn::ffi::to_c_string(body(), fallback);
  } catch (...) {
    return skarn::ffi::to_c_string("Error: engine startup failed", fallback);
  }
}

// The records of the version-1 and version-2 forms, checked in order; a
// version-2 failure reads with its fixed text.
std::optional<std::string> check_records(PacketFlowStart& start, std::uint32_t routing_mode,
                                         const SkarnDnsPolicy* policy, const SkarnLocalProxy* local,
                                         bool version2) {
  auto mode = skarn::ffi::internal_routing_mode(routing_mode);
  if (!mode) return std::string("Error: invalid routing mode");
  start.internal_mode = *mode;
  auto p = skarn::ffi::parse_dns_policy(policy);
  if (!p) return version2 ? std::string("Error: invalid DNS policy") : "Error: " + p.error().display();
  start.dns_policy = *p;
  auto l = skarn::ffi::parse_local_proxy(local);
  if (!l) return version2 ? std::string("Error: invalid local proxy") : "Error: " + l.error().display();
  start.local_proxy = *l;
  return std::nullopt;
}

}  // namespace

extern "C" {

char* skarn_start_packet_flow(const char* profile, const char* second, const char* runtime_dir,
                              uint32_t mtu, uint32_t runtime_kind) {
  return guarded([&] {
    PacketFlowStart s{profile, second, runtime_dir, mtu, runtime_kind};
    return skarn::ffi::start_packet_flow(s);
  }, "Error: engine startup failed");
}

char* skarn_start_packet_flow_with_mode(const char* profile, const char* second, const char* runtime_dir,
                                        uint32_t mtu, uint32_t routing_mode, uint32_t runtime_kind) {
  return guarded([&] {
    PacketFlowStart s{profile, second, runtime_dir, mtu, runtime_kind};
    if (auto e = check_records(s, routing_mode, nullptr, nullptr, false)) return *e;
    return skarn::ffi::start_packet_flow(s);
  }, "Error: engine startup failed");
}

char* skarn_start_packet_flow_with_policy_v1(const char* profile, const char* second,
                                             const char* runtime_dir, uint32_t mtu, uint32_t routing_mode,
                                             const SkarnDnsPolicy* policy, uint32_t runtime_kind) {
  return guarded([&] {
    PacketFlowStart s{profile, second, runtime_dir, mtu, runtime_kind};
    if (auto e = check_records(s, routing_mode, policy, nullptr, false)) return *e;
    return skarn::ffi::start_packet_flow(s);
  }, "Error: engine startup failed");
}

char* skarn_start_packet_flow_with_policy_and_local_proxy_v1(const char* profile, const char* second,
                                                             const char* runtime_dir, uint32_t mtu,
                                                             uint32_t routing_mode,
                                                             const SkarnDnsPolicy* policy,
                                                             const SkarnLocalProxy* local_proxy,
                                                             uint32_t runtime_kind) {
  return guarded([&] {
    PacketFlowStart s{profile, second, runtime_dir, mtu, runtime_kind};
    if (auto e = check_records(s, routing_mode, policy, local_proxy, false)) return *e;
    return skarn::ffi::start_packet_flow(s);
  }, "Error: engine startup failed");
}

char* skarn_start_packet_flow_with_policy_local_proxy_and_cache_v2(
    const char* profile, const char* second, const char* runtime_dir, uint32_t mtu, uint32_t routing_mode,
    const SkarnDnsPolicy* policy, const SkarnLocalProxy* local_proxy, const uint8_t* fake_ip_cache_key,
    size_t fake_ip_cache_key_len, uint32_t runtime_kind) {
  return guarded([&] {
    PacketFlowStart s{profile, second, runtime_dir, mtu, runtime_kind};
    if (auto e = check_records(s, routing_mode, policy, local_proxy, true)) return *e;
    if (!fake_ip_cache_key || fake_ip_cache_key_len != 32) return std::string("Error: invalid Fake-IP cache key");
    std::array<std::uint8_t, 32> key{};
    std::memcpy(key.data(), fake_ip_cache_key, 32);
    s.fake_ip_cache_key = key;
    return skarn::ffi::start_packet_flow(s);
  }, "Error: engine startup failed");
}

char* skarn_start_host_v1(const char* profile, const char* runtime_dir) {
  return guarded([&] { return skarn::ffi::start_host(profile, runtime_dir); }, "Error: engine startup failed");
}

uint32_t skarn_host_reload_v1(const char* profile) {
  try {
    if (!profile) return 1;
    auto guard = skarn::app::engine::lock_engine_control();
    if (guard.poisoned || !guard.control.reload) return 4;
    std::string text(profile);
    bool sent = skarn::runtime::try_send(
        *guard.control.reload,
        skarn::app::control::ReloadRequest::unawaited(skarn::config::ConfigSource::text(std::move(text))));
    return sent ? 0 : 5;
  } catch (...) {
    return 255;
  }
}

char* skarn_start(void) {
  return skarn::ffi::to_c_string("Error: legacy launcher is unavailable in embedded mode", "");
}

bool skarn_shutdown(void) {
  try {
    return skarn::ffi::shutdown_all();
  } catch (...) {
    return false;
  }
}

void skarn_free_string(char* text) { std::free(text); }

}  // extern "C"
