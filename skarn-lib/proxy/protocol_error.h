#pragma once

#include <cstdint>
#include <string_view>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy {

// An error code whose message is a protocol's own fixed text, so stream and
// datagram layers can end a connection with "invalid response - chunk size
// too large" rather than a bare system code. `text` must be a string
// literal (it is kept by address); at most 255 distinct texts exist in a
// process. When `value` is given, it is appended to the text (its message
// reads "invalid VLESS response version: 1"), or put in place of a "{}"
// in the text; values use the low 24 bits.
ErrorCode protocol_error(const char* text);
ErrorCode protocol_error(const char* text, std::uint32_t value);

}  // namespace skarn::proxy
