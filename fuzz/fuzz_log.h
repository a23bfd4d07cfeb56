#pragma once

#include "skarn-lib/common/log.h"

namespace skarn::fuzz {

// The modules log what they refuse; at millions of inputs that output only
// slows the fuzzer down.
inline void quiet_logs() {
  static const bool done = [] {
    log::set_console(false);
    return true;
  }();
  (void)done;
}

}  // namespace skarn::fuzz
