#include "skarn-lib/common/runtime/blocking.h"

#include <algorithm>
#include <thread>

namespace skarn::runtime {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 4));
  return pool;
}

}  // namespace skarn::runtime
