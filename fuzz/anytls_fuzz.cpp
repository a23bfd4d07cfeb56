// The AnyTLS readers of peer bytes over an in-memory stream: the server's
// reading of a client's opening (padding, frames up to the first PSH) and
// then the stream relay over the rest (TCP or UDP-over-TCP records), or the
// client's stream reading a server's frames. The first byte picks the side.
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/anytls/anytls_frame.h"
#include "skarn-lib/proxy/anytls/anytls_stream.h"
#include "skarn-lib/proxy/anytls/inbound/client_opening.h"
#include "skarn-lib/proxy/anytls/udp_over_tcp.h"
#include "skarn-lib/proxy/socks/memory_stream.h"

namespace anytls = skarn::proxy::anytls;
namespace asio = boost::asio;
using skarn::proxy::socks::testing::MemoryStream;

namespace {

// Reads until a read is not ok, the one way out of the loop. A successful read has to report 1 to
// 1000 bytes: zero would let the loop spin without progress, and more than the buffer holds cannot
// be a true count.
asio::awaitable<void> drain(skarn::proxy::ProxyStream& stream) {
  std::array<std::uint8_t, 1000> buffer{};
  for (;;) {
    auto r = co_await stream.read_some(asio::buffer(buffer));
    if (!r.ok()) co_return;
    if (r.n == 0 || r.n > buffer.size()) std::abort();
  }
}

asio::awaitable<void> serve(std::vector<std::uint8_t> input, bool udp) {
  auto memory = std::make_unique<MemoryStream>(std::move(input));
  // Padding precedes the first frame on the same stream, so it has to be consumed before the
  // opening is parsed; a refusal at either step just ends the input.
  const bool padded = co_await anytls::skip_preamble_padding(*memory, "fuzz");
  if (!padded) co_return;
  auto opening = co_await anytls::read_stream_opening(*memory, "fuzz");
  if (!opening) co_return;
  const anytls::StreamRole role{udp ? anytls::StreamRole::kServerUdp : anytls::StreamRole::kServer, "fuzz"};
  // The relay takes ownership of the memory stream where the opening stopped reading, so memory
  // must not be used after this.
  auto stream = anytls::make_anytls_stream(std::move(memory), opening->stream_id, role,
                                           std::move(opening->early_data));
  if (!udp) {
    co_await drain(*stream);
    co_return;
  }
  anytls::UotRecordReader reader;
  std::vector<std::uint8_t> payload;
  for (;;) {
    auto r = co_await reader.read(*stream, payload);
    if (!r.ok()) co_return;
    // payload is reused between records: if a 4-byte record followed a 10-byte one and the old
    // size stayed, 4 against 10 would abort here. An empty record reported as success aborts too.
    if (r.n == 0 || payload.size() != r.n) std::abort();
  }
}

asio::awaitable<void> client(std::vector<std::uint8_t> input) {
  auto stream = anytls::make_anytls_stream(std::make_unique<MemoryStream>(std::move(input)),
                                           anytls::kClientStreamId, {anytls::StreamRole::kClient, "fuzz"});
  co_await drain(*stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  if (size == 0) return 0;
  std::vector<std::uint8_t> input(data + 1, data + size);
  asio::io_context io;
  // A first byte of 6 runs the TCP server side, 7 the UDP one and 8 the client.
  switch (data[0] % 3) {
    case 0:
      skarn::runtime::sync_wait(io, serve(std::move(input), false));
      break;
    case 1:
      skarn::runtime::sync_wait(io, serve(std::move(input), true));
      break;
    default:
      skarn::runtime::sync_wait(io, client(std::move(input)));
      break;
  }
  return 0;
}
