#include "skarn-lib/app/engine/engine_control.h"

#include <openssl/ssl.h>

#include <atomic>

#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/shared_handler.h"

namespace skarn::app::engine {

void engine_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL 3 initialises itself on first use; asking explicitly makes the
    // first start pay for it instead of the first TLS connection.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // The DIRECT handler that shared handlers and the HTTP client fall back to.
    proxy::set_fallback_direct_factory(&proxy::direct::DirectHandler::create);
  });
}

EngineControlGuard lock_engine_control() {
  static std::mutex mutex;
  static SelectorControl control;
  return EngineControlGuard{std::unique_lock<std::mutex>(mutex), control, false};
}

std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1);
}

}  // namespace skarn::app::engine
