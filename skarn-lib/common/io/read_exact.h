#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "skarn-lib/common/result.h"

namespace skarn::io {

enum class ReadState { Ready, Pending };

// The error of a reader that ends before the wanted length arrived.
inline SkarnError unexpected_eof() {
  return SkarnError::io(std::make_error_code(std::errc::connection_aborted), "unexpected eof");
}

// One poll of an inner reader: the bytes read (0 means end of stream), or
// none while nothing is available yet.
using ReadPoll = Result<std::optional<size_t>>;

// Fills `buffer` with exactly `wanted` bytes across as many calls as the
// reader needs. `progress` remembers how much of the buffer is filled between
// calls that return Pending; on Ready it is reset to 0 and the buffer holds
// exactly the wanted bytes. `reader(span)` offers the unfilled part of the
// buffer and answers a ReadPoll. Shared by the stream readers whose frames
// arrive in pieces (VMess, ShadowTLS).
template <typename Reader>
Result<ReadState> read_exact_into_buffer(Reader&& reader, std::vector<uint8_t>& buffer, size_t wanted,
                                         size_t& progress) {
  buffer.resize(wanted);
  while (progress < wanted) {
    ReadPoll polled = reader(std::span<uint8_t>(buffer.data() + progress, wanted - progress));
    if (!polled.ok()) return std::move(polled).error();
    if (!polled->has_value()) return ReadState::Pending;
    if (**polled == 0) return unexpected_eof();
    progress += **polled;
  }
  progress = 0;
  return ReadState::Ready;
}

}  // namespace skarn::io
