// Hostile bytes from a VMess or VLESS server. The first byte picks the
// decoder:
// - 0 to 5: the VMess body reader, security (aes-128-gcm, chacha20-poly1305,
//   none) and header form (AEAD, legacy) by the value; the second byte's
//   bit 0 chooses whether the rest is the wire as it arrives (mostly refused
//   headers) or records of a two-byte length and that many bytes, sent as
//   chunks behind a valid response header. When every record is whole and
//   non-empty, the reader must return them exactly and then a clean end.
// - 6: the VLESS response header in front of a stream.
// - 7, 8: VLESS UDP packets, plain and XUDP; what decodes must stay inside
//   the input and, for plain packets, encode back the same.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/socks/memory_stream.h"
#include "skarn-lib/proxy/vless/vless_datagram.h"
#include "skarn-lib/proxy/vless/vless_stream.h"
#include "skarn-lib/proxy/vmess/testing/response_writer.h"
#include "skarn-lib/proxy/vmess/vmess_stream.h"

namespace vmess = skarn::proxy::vmess;
namespace vless = skarn::proxy::vless;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using skarn::proxy::socks::testing::MemoryStream;

namespace {

struct Read {
  Bytes data;
  skarn::proxy::ErrorCode ec;
};

Read read_all(skarn::proxy::ProxyStream& stream, std::size_t buffer) {
  asio::io_context ioc;
  Read out;
  Bytes buf(buffer);
  for (;;) {
    auto r = skarn::runtime::sync_wait(ioc, stream.read_some(asio::buffer(buf)));
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.ec) {
      out.ec = r.ec;
      return out;
    }
  }
}

const vmess::ConnectionKeys& keys_for(int which) {
  static const auto all = [] {
    std::vector<vmess::ConnectionKeys> keys;
    const vmess::Security securities[] = {vmess::Security::Aes128Gcm, vmess::Security::Chacha20Poly1305,
                                          vmess::Security::None};
    vmess::RequestChoices c;
    for (int i = 0; i < 33; ++i) c.material[i] = static_cast<std::uint8_t>(i * 5);
    for (const auto security : securities) {
      for (const std::uint16_t alter_id : {0, 1}) {
        keys.push_back(vmess::build_request("b831381d-6324-4d53-ad4f-8cda48b30811", alter_id, security,
                                            *skarn::session::SocksAddr::domain("a", 80), vmess::kCommandTcp, c)
                           ->keys);
      }
    }
    return keys;
  }();
  return all[static_cast<std::size_t>(which)];
}

void fuzz_vmess(int which, std::span<const std::uint8_t> in) {
  if (in.empty()) return;
  const auto& keys = keys_for(which);
  const bool structured = in[0] & 1;
  const std::size_t buffer = (in[0] >> 1) % 2 ? 7 : 40000;
  in = in.subspan(1);
  if (!structured) {
    vmess::VmessStream stream(std::make_unique<MemoryStream>(Bytes(in.begin(), in.end())), keys);
    (void)read_all(stream, buffer);
    return;
  }
  vmess::testing::ResponseWriter server(keys);
  server.good_header();
  Bytes expected;
  bool whole = true;
  const std::size_t limit = vmess::max_chunk_payload(keys.security);
  std::size_t at = 0;
  while (at + 2 <= in.size()) {
    const std::size_t declared = (std::size_t(in[at]) << 8) | in[at + 1];
    at += 2;
    const std::size_t taken = std::min({declared, in.size() - at, limit});
    if (taken != declared || taken == 0) whole = false;
    server.chunk(in.subspan(at, taken));
    if (whole) expected.insert(expected.end(), in.begin() + at, in.begin() + at + taken);
    at += taken;
  }
  vmess::VmessStream stream(std::make_unique<MemoryStream>(server.wire), keys);
  const auto read = read_all(stream, buffer);
  if (whole && (read.data != expected || read.ec != asio::error::eof)) std::abort();
}

void fuzz_vless_response(std::span<const std::uint8_t> in) {
  asio::io_context ioc;
  vless::VlessStream stream(std::make_unique<MemoryStream>(Bytes(in.begin(), in.end())), {},
                            *skarn::session::SocksAddr::domain("a", 80), std::nullopt, vless::VlessCommand::Tcp);
  (void)skarn::runtime::sync_wait(ioc, stream.write_some(asio::buffer("x", 1)));
  (void)read_all(stream, 64);
}

void fuzz_vless_udp(bool xudp, std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    auto [ec, d] = vless::decode_vless_udp(in, xudp);
    if (ec || d.consumed == 0) return;
    if (d.consumed > in.size() || d.payload.size() > vless::kMaxVlessUdpPayload) std::abort();
    if (!xudp) {
      Bytes again;
      vless::encode_vless_udp(d.payload, *skarn::session::SocksAddr::domain("a", 1), false, false, again);
      if (!std::equal(again.begin(), again.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(d.consumed)))
        std::abort();
    }
    in = in.subspan(d.consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  if (size < 1) return 0;
  const int which = data[0] % 9;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (which < 6) {
    fuzz_vmess(which, rest);
  } else if (which == 6) {
    fuzz_vless_response(rest);
  } else {
    fuzz_vless_udp(which == 8, rest);
  }
  return 0;
}
