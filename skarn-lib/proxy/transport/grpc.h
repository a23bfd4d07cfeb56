#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::transport {

// The gRPC transport ("gun"): one bidirectional call POST <path>/Tun over
// an HTTP/2 connection of its own (stream and connection windows of
// 2^31 - 1), each write one message whose protobuf field 1 holds the bytes.
// The connect returns without waiting for the response; a failed or
// non-200 response is logged ("grpc resp err: ...", "grpc handshake resp
// err: ...") and the first read fails ("initialization error" in the log).
asio::awaitable<Result<ProxyStreamPtr>> grpc_proxy_stream(const GrpcOptions& options, ProxyStreamPtr stream);

// 0x00, the big-endian u32 length of the rest, 0x0A, the payload length as
// a varint, the payload.
std::vector<std::uint8_t> encode_gun_frame(std::span<const std::uint8_t> payload);

// Where a gun frame's payload starts in `bytes` and how long it is; none
// while the header is incomplete. A varint longer than 10 bytes is refused.
struct GunHeader {
  std::size_t header_size = 0;
  std::uint64_t payload_size = 0;
};
Result<std::optional<GunHeader>> decode_gun_header(std::span<const std::uint8_t> bytes);

}  // namespace skarn::proxy::transport
