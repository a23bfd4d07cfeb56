#include "desktop/model/runtime/run_detached.h"

#include <openssl/crypto.h>

#include <QThreadPool>

namespace app {

namespace {

// The model's blocking work (stores, the key store, HTTPS through curl)
// calls into OpenSSL, which keeps state for each thread (its random
// generators, its error queue) and frees it from the thread's exit
// handlers. A pool thread's exit handlers may still be running after
// the pool has seen the thread finish, and OpenSSL's clean-up at exit
// forgets every thread it still knows, so each job frees its thread's
// state itself before it counts as done. OpenSSL is started before the
// pool exists: exit handlers run newest first, so the pool waits for its
// last jobs before OpenSSL's clean-up runs. The pool is the model's own:
// Qt's global pool goes with the QCoreApplication, and a test may run
// work after one has gone.
struct OpenSslStarted {
  OpenSslStarted() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }
};

struct ModelPool {
  OpenSslStarted openssl;  // first: made, and so registered for exit, before the threads
  QThreadPool threads;
};

}  // namespace

void start_on_pool(std::function<void()> work) {
  static ModelPool pool;
  pool.threads.start([work = std::move(work)] {
    work();
    OPENSSL_thread_stop();
  });
}

std::atomic<std::size_t>& pool_work_in_flight() {
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace app
