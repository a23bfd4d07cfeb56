#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kit/core/error.h"

namespace app {

// The HTTP session of the connection quality probe: plain-HTTP GETs with
// nothing cached and no cookies, each request failing at once when no
// route exists. One session serves every probe of the process; `reset`
// drops it for a fresh one and cancels what runs on it, and
// `cancelRunning` interrupts the running requests while keeping it.
//
// `get` blocks its calling thread (the model calls it through
// runDetached); every other call is safe from any thread.
//
// Errors, by code: "badURL", "dnsLookupFailed", "cannotConnectToHost",
// "timedOut", "networkConnectionLost", "notConnectedToInternet",
// "cancelled", "badServerResponse".
class QualityProbeSession {
 public:
  // The session of the process; `reset` replaces it first.
  static std::shared_ptr<QualityProbeSession> shared(bool reset);

  // The HTTP status of the answer to a GET of `url` (http://host[:port]/path?query).
  kit::Result<int> get(const std::string& url, std::chrono::milliseconds timeout);
  // Interrupts every running request; they fail with "cancelled".
  void cancelRunning();
  // Cancels the running requests and refuses new ones.
  void invalidateAndCancel();
  std::uint64_t requestsSent() const;

 private:
  mutable std::mutex mutex_;
  std::set<int> running_;
  std::set<int> cancelled_;
  bool invalidated_ = false;
  std::uint64_t sent_ = 0;
};

}  // namespace app
