#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

// Test support: drives a loop until a condition holds, within a bound.
namespace skarn::app::remote::testing {

// Runs `ioc` until `done` holds or `limit` passes; true when it held. The
// limit only bounds a test that fails: a loaded machine may take seconds.
inline bool run_until(boost::asio::io_context& ioc, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ioc.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace skarn::app::remote::testing
