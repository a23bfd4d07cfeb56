#include "skarn-lib/common/runtime/blocking.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <iterator>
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

SkarnError blocking_job_dropped() {
  return SkarnError::io(std::make_error_code(std::errc::operation_canceled), "the engine is shutting down");
}

std::size_t BlockingJobs::drop_queued() {
  std::vector<std::shared_ptr<Queued>> taken;
  {
    // Taken out under the lock: from then on no pool thread starts them.
    std::lock_guard lock(state_->mutex);
    auto& queued = state_->queued;
    auto kept = std::stable_partition(queued.begin(), queued.end(), [](const auto& job) { return !job->carries_error(); });
    taken.assign(std::make_move_iterator(kept), std::make_move_iterator(queued.end()));
    queued.erase(kept, queued.end());
  }
  for (auto& job : taken) job->end_dropped();
  return taken.size();
}

void BlockingJobs::shutdown() {
  std::vector<std::shared_ptr<Queued>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  dropped.swap(state_->queued);
  lock.unlock();
  // The callers of jobs that never started go with the loop, here, while
  // its services still stand (a pool thread must not destroy them later).
  for (auto& job : dropped) job->discard();
  dropped.clear();
  lock.lock();
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

std::size_t drop_queued_blocking_jobs(const asio::any_io_executor& executor) {
  return asio::use_service<BlockingJobs>(asio::query(executor, asio::execution::context)).drop_queued();
}

}  // namespace skarn::runtime
