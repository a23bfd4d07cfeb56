/*
 * Builds and reads raw DHCP datagrams byte by byte, with no socket and no state kept between
 * calls. A hardware address parsed from text can go straight into the encoder, which lays out a
 * zeroed fixed header, the cookie and a list of options. The reader expects the same layout and
 * checks length, cookie and transaction id before it walks the options. The caller must use one
 * xid for both directions, as it ties an offer to its discover.
 */
#include "skarn-lib/app/dns/dhcp_message.h"

#include "skarn-lib/common/utils/hex.h"

namespace skarn::dns::dhcp {

namespace {

constexpr std::size_t kFixedLength = 236;  // op .. file
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr uint8_t kOptionPad = 0, kOptionDns = 6, kOptionMessageType = 53, kOptionEnd = 255;
constexpr uint8_t kDiscover = 1, kOffer = 2;

}  // namespace

std::vector<uint8_t> encode_discover(uint32_t xid, std::span<const uint8_t> hardware_address) {
  std::vector<uint8_t> m(kFixedLength, 0);
  // The address field has 16 bytes starting at byte 28, so the cap keeps the copy from running
  // into the fields at 44 and after.
  std::size_t hlen = std::min<std::size_t>(hardware_address.size(), 16);
  m[0] = 1;  // BOOTREQUEST
  m[1] = 1;  // Ethernet
  m[2] = static_cast<uint8_t>(hlen);
  // Most significant byte first: 0x01020304 becomes 1, 2, 3, 4, the order offered_nameservers puts
  // together again.
  m[4] = static_cast<uint8_t>(xid >> 24);
  m[5] = static_cast<uint8_t>(xid >> 16);
  m[6] = static_cast<uint8_t>(xid >> 8);
  m[7] = static_cast<uint8_t>(xid);
  m[10] = 0x80;  // broadcast: the client has no address to be answered at
  std::copy_n(hardware_address.begin(), hlen, m.begin() + 28);
  m.insert(m.end(), std::begin(kCookie), std::end(kCookie));
  // Each option is a code, a length and its value; the 4 after 55 counts the requested codes that
  // follow and must change with them.
  const uint8_t options[] = {kOptionMessageType, 1, kDiscover, 55, 4, 1, 3, 6, 15, kOptionEnd};
  m.insert(m.end(), std::begin(options), std::end(options));
  return m;
}

Result<std::vector<uint8_t>> parse_mac(std::string_view text) {
  std::vector<uint8_t> out;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    std::string_view part = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // The size limit keeps a part at 255 or less ("ff"), so the cast below loses nothing; the
    // empty check also catches a trailing colon.
    if (part.empty() || part.size() > 2) return SkarnError::other("malformed MAC addr");
    int value = 0;
    for (char c : part) {
      int digit = utils::hex_digit_value(c);
      if (digit < 0) return SkarnError::other("malformed MAC addr");
      value = value * 16 + digit;
    }
    out.push_back(static_cast<uint8_t>(value));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

std::optional<std::vector<boost::asio::ip::address_v4>> offered_nameservers(std::span<const uint8_t> d,
                                                                           uint32_t xid) {
  if (d.size() < kFixedLength + 4) return std::nullopt;
  if (!std::equal(std::begin(kCookie), std::end(kCookie), d.begin() + kFixedLength)) return std::nullopt;
  uint32_t got = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
  if (got != xid) return std::nullopt;
  std::optional<uint8_t> type;
  std::optional<std::vector<boost::asio::ip::address_v4>> servers;
  for (std::size_t i = kFixedLength + 4; i < d.size();) {
    uint8_t code = d[i++];
    // A pad has no length byte, so it must be skipped before one is read.
    if (code == kOptionPad) continue;
    if (code == kOptionEnd) break;
    if (i >= d.size()) return std::nullopt;
    std::size_t len = d[i++];
    if (i + len > d.size()) return std::nullopt;
    auto value = d.subspan(i, len);
    i += len;
    if (code == kOptionMessageType && len == 1) type = value[0];
    if (code == kOptionDns) {
      if (len % 4 != 0) return std::nullopt;
      servers.emplace();
      for (std::size_t j = 0; j < len; j += 4)
        servers->push_back(boost::asio::ip::address_v4({value[j], value[j + 1], value[j + 2], value[j + 3]}));
    }
  }
  // Checked after the walk because options may come in any order; a missing type compares unequal
  // to kOffer.
  if (type != kOffer || !servers) return std::nullopt;
  return servers;
}

}  // namespace skarn::dns::dhcp
