#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy::shadowsocks::testing {

// Everything a stream delivers, read `chunk` bytes at a time, and the error
// that ended it (eof for a clean end).
struct ReadToEnd {
  std::string data;
  ErrorCode ec;
};

inline ReadToEnd read_to_end(ProxyStream& stream, std::size_t chunk) {
  boost::asio::io_context ioc;
  ReadToEnd out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto r = runtime::sync_wait(ioc, stream.read_some(asio::buffer(buf)));
    out.data.append(buf.data(), r.n);
    if (r.ec) {
      out.ec = r.ec;
      return out;
    }
  }
}

}  // namespace skarn::proxy::shadowsocks::testing
