#include "desktop/model/runtime/run_detached.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>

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
// pool exists: exit handlers run newest first, so the wait for the last
// jobs runs before OpenSSL's clean-up.
struct OpenSslStarted {
  OpenSslStarted() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }
};

// The pool's threads are never ended. Destroying a QThreadPool deletes
// each thread once it reports finished, while the thread is still in its
// own exit handlers, which free its Qt thread data: a process that ends
// right then loses that block (and a leak check reports it). So at exit
// only the jobs are waited for, and the parked threads end with the
// process; they never expire either, which would be the same race at any
// time. The pool is the model's own: Qt's global pool goes with the
// QCoreApplication, and a test may run work after one has gone.
struct ModelPool {
  OpenSslStarted openssl;  // first: made, and so registered for exit, before the wait

  struct Shared {
    QThreadPool threads;
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t jobs = 0;  // queued or running
  };
  Shared* shared = new Shared;  // lives until the process ends, for the parked threads

  ModelPool() { shared->threads.setExpiryTimeout(-1); }
  ~ModelPool() {
    std::unique_lock lock(shared->mutex);
    shared->idle.wait(lock, [this] { return shared->jobs == 0; });
  }
};

}  // namespace

void start_on_pool(std::function<void()> work) {
  static ModelPool pool;
  auto* shared = pool.shared;
  {
    std::lock_guard lock(shared->mutex);
    ++shared->jobs;
  }
  shared->threads.start([shared, work = std::move(work)]() mutable {
    auto job = std::move(work);
    job();
    job = nullptr;  // what the job holds goes before the job counts as done
    OPENSSL_thread_stop();
    std::lock_guard lock(shared->mutex);
    if (--shared->jobs == 0) shared->idle.notify_all();
  });
}

std::atomic<std::size_t>& pool_work_in_flight() {
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace app
