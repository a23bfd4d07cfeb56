#include "skarn-lib/app/dispatcher/tls_sniffer.h"

namespace skarn::app::dispatcher {

namespace {

std::size_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::size_t{d[at]} << 8) | d[at + 1];
}

SniffResult bad() { return {SniffResult::Kind::NoName, {}}; }

bool host_name_char(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

SniffResult parse_client_hello(std::span<const std::uint8_t> data) {
  if (data.size() < 5) return {};
  if (data[0] != 22 || data[1] != 3) return bad();
  const std::size_t record_len = be16(data, 3);
  if (record_len < 4 || record_len > 16379) return bad();
  if (data.size() < record_len + 5) return {};
  const auto h = data.subspan(5, record_len);
  const std::size_t l = record_len;

  if (h[0] != 1) return bad();
  const std::size_t hs_len = (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
  if (hs_len + 4 > l || l < 39) return bad();

  const std::size_t session_id_len = h[38];
  if (l < 41 + session_id_len) return bad();
  const std::size_t cipher_len = be16(h, 39 + session_id_len);
  const std::size_t compression_at = 41 + session_id_len + cipher_len;
  if (compression_at >= l) return bad();
  const std::size_t ext_len_at = compression_at + 1 + h[compression_at];
  if (ext_len_at + 2 > l) return bad();
  const std::size_t ext_len = be16(h, ext_len_at);
  const std::size_t first = ext_len_at + 2;
  const std::size_t end = first + ext_len;
  if (first > l || end > l) return bad();

  std::size_t at = first;
  while (true) {
    if (end - at < 4) return bad();
    const std::size_t type = be16(h, at);
    const std::size_t len = be16(h, at + 2);
    const std::size_t body = at + 4;
    if (body + len > end) return bad();
    at = body + len;
    if (type != 0 || len < 5) continue;
    // server_name: list length, name type, name length, name.
    if (h[body + 2] != 0) return bad();
    const std::size_t name_len = be16(h, body + 3);
    if (name_len < 1 || name_len > 253 || len < name_len + 5) return bad();
    std::string name;
    name.reserve(name_len);
    for (std::size_t i = 0; i < name_len; ++i) {
      const std::uint8_t c = h[body + 5 + i];
      if (!host_name_char(c)) return bad();  // ASCII only, hence valid UTF-8
      name.push_back(static_cast<char>(c));
    }
    return {SniffResult::Kind::Name, std::move(name)};
  }
}

}  // namespace skarn::app::dispatcher
