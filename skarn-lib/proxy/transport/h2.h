#pragma once

#include <boost/asio/awaitable.hpp>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::transport {

// The HTTP/2 transport: an HTTP/2 connection of its own per stream, one GET
// request to https://<host><path> (host picked at random from the options'
// list on every connection) whose body carries the writes and whose
// response body, whatever its status, carries the reads. A response body
// that ends, also by a reset, ends the stream. Connection failures after
// the connect are logged as "h2 error: <error>".
asio::awaitable<Result<ProxyStreamPtr>> h2_proxy_stream(const H2Options& options, ProxyStreamPtr stream);

}  // namespace skarn::proxy::transport
