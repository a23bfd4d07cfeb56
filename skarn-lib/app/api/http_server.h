#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>

#include "skarn-lib/app/api/pipeline.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/cancellation_token.h"

// HTTP/1.1 over an accepted socket: every request goes through the pipeline
// and its answer is written back; keep-alive as the client asks. HEAD gets
// the headers of the answer and no body. A body over the readers' limit is
// marked, answered and the connection closed.
namespace skarn::app::api {

// Accepts until accepting fails (the error) or the caller stops awaiting;
// every connection is served in its own task until it closes or
// `connections` is cancelled.
boost::asio::awaitable<Result<void>> serve_http(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::shared_ptr<const Pipeline> pipeline,
                                                runtime::CancellationToken connections);
boost::asio::awaitable<Result<void>> serve_http(boost::asio::local::stream_protocol::acceptor& acceptor,
                                                std::shared_ptr<const Pipeline> pipeline,
                                                runtime::CancellationToken connections);

}  // namespace skarn::app::api
