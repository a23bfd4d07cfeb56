#include "skarn-lib/common/runtime/blocking.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

namespace skarn::runtime {

namespace {

// Jobs on the pool call into OpenSSL (random bytes, digests). OpenSSL frees
// a thread's own state (its error queue, its random generators) when that
// thread ends, but only while OpenSSL is still up: its clean-up at exit
// forgets every thread still running. Exit handlers run newest first, so
// OpenSSL is started before the pool exists; the pool's threads are then
// joined, and their state freed, before OpenSSL's clean-up runs. (A call
// with no options returns at once without starting anything: the
// configuration is what OpenSSL's own first use loads too.)
asio::thread_pool make_blocking_pool() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return asio::thread_pool(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 4));
}

}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool = make_blocking_pool();
  return pool;
}

}  // namespace skarn::runtime
