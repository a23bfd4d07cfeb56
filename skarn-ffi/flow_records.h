#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "skarn-ffi/blob_writer.h"
#include "skarn-lib/session/session.h"

// The two input records of the flow family: the endpoint record and the
// "QSA1" source-application record. Every decoder answers none for any
// malformed record (status 1).
namespace skarn::ffi {

enum class FlowTransport : std::uint8_t { Tcp = 1, Udp = 2 };

struct FlowEndpoint {
  FlowTransport transport = FlowTransport::Tcp;
  session::SocksAddr address;  // an IP socket address or a lower-case domain
};

std::optional<FlowEndpoint> decode_flow_endpoint(const std::uint8_t* data, std::size_t size);
// Version 1 with the given transport; none for a domain that breaks the
// record's rules.
std::optional<Blob> encode_flow_endpoint(const session::SocksAddr& address, FlowTransport transport);

// A record of length 0 is no source application (an engaged optional
// holding none); a malformed one is none.
std::optional<std::optional<session::SourceApp>> decode_source_app(const std::uint8_t* data, std::size_t size);

}  // namespace skarn::ffi
