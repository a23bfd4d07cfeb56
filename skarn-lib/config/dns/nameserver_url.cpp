/*
 * Turns nameserver text into scheme, host, port, query and fragment, returning nothing at the
 * first fault. parse_nameserver_url strips the text, cuts off the scheme, then splits authority
 * from tail, working on views into one cleaned string and copying what it stores. Whether the
 * scheme is special is settled early and steers slash handling, host reading and query encoding.
 * Outside brackets, a special host goes through percent-decoding, ASCII conversion, a character
 * check and the IPv4 test, in that order; any other host is just checked and escaped.
 */
#include "skarn-lib/config/dns/nameserver_url.h"

#include "skarn-lib/common/utils/hex.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace skarn::config {

namespace asio_ip = boost::asio::ip;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
std::string clean_input(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (text[i] == '\t' || text[i] == '\n' || text[i] == '\r') continue;
    out.push_back(text[i]);
  }
  return out;
}

bool forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it stays as written, as in "a%2"; in an ASCII host,
    // forbidden_domain_char then refuses it.
    if (s[i] == '%' && i + 2 < s.size() && utils::hex_digit_value(s[i + 1]) >= 0 && utils::hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(utils::hex_digit_value(s[i + 1]) * 16 + utils::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<asio_ip::address_v6> parse_ipv6(std::string_view text) {
  std::string owned(text);
  if (owned.empty() || owned.find('%') != std::string::npos) return std::nullopt;
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, owned.c_str(), b.data()) != 1) return std::nullopt;
  return asio_ip::address_v6(b);
}

// One part of a special-scheme IPv4 host: decimal, 0x hex or leading-zero octal.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" has nothing left after its prefix and counts as zero.
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int digit = utils::hex_digit_value(c);
    // The digit reader also takes hex digits, so the base has to be checked: "09" is octal and
    // fails on the 9.
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked after each digit, this keeps value below about 2^40 before the next multiplication,
    // so a long run of digits cannot wrap uint64_t into a small, valid-looking number.
    if (value > 0xffffffffull * 256) return std::nullopt;  // far beyond any valid part
  }
  return value;
}

// Returns at least one part, even for empty input, which lets callers use back() unchecked. "1.2."
// gives "1", "2" and "". The parts are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The host ends in a number when its last label (ignoring one trailing dot)
// is all digits or a 0x number; such a host must be an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // Digits alone decide here: "a.09" counts as numeric although 09 is bad octal, so the host is
  // refused later and not taken for a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<asio_ip::address_v4> parse_special_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the earlier ones leave. "10.1.2" has three numbers, so the
  // limit is 1 << 16 and the 2 may use two bytes; a single number may use all 32 bits, hence the
  // 64-bit shift.
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  // Earlier parts go in from the top byte down: "10.1.2" is 2 + (10 << 24) + (1 << 16), that is
  // 10.1.0.2.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return asio_ip::address_v4(static_cast<uint32_t>(ipv4));
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out = domain;
    for (char& c : out) c = lower(c);
    return out;
  }
  char* converted = nullptr;
  // Nontransitional processing keeps letters such as "ß" instead of mapping them to "ss". The
  // library allocates the result, so it is copied and then released with idn2_free.
  int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || converted == nullptr) return std::nullopt;
  std::string out(converted);
  idn2_free(converted);
  return out;
}

using Host = std::variant<asio_ip::address, std::string>;

std::optional<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    // A lone "[" has already failed the closing bracket check, so the text has at least two
    // characters and size() - 2 cannot wrap.
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return Host(asio_ip::address(*v6));
  }
  if (!special) {
    // Opaque host: C0 controls and non-ASCII bytes are percent-encoded.
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : input) {
      if (forbidden_host_char(c)) return std::nullopt;
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7f) {
        out.push_back('%');
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0xf]);
      } else {
        out.push_back(c);
      }
    }
    return Host(std::move(out));
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  // Has to follow the decoding: "a%2Fb" becomes "a/b" only there, and its slash is caught here.
  for (char c : *ascii) {
    if (forbidden_domain_char(c)) return std::nullopt;
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_special_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host(asio_ip::address(*v4));
  }
  return Host(std::move(*ascii));
}

// The query percent-encode set (and "'" for special schemes); other bytes
// stay as written, so existing escapes are kept.
std::string encode_query(std::string_view query, bool special) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : query) {
    auto u = static_cast<unsigned char>(c);
    bool encode = u < 0x21 || u > 0x7e || c == '"' || c == '#' || c == '<' || c == '>' ||
                  (special && c == '\'');
    if (encode) {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<NameserverUrl> parse_nameserver_url(std::string_view text) {
  std::string input = clean_input(text);

  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
  NameserverUrl url;
  for (size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(lower(c));
  }
  bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  if (special) {
    // Special schemes always have an authority; extra slashes are skipped.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
  } else {
    // "udp:x": a URL with an opaque path and no host.
    size_t q = rest.find('?');
    size_t h = rest.find('#');
    if (q != std::string_view::npos && (h == std::string_view::npos || q < h)) {
      size_t qend = h == std::string_view::npos ? rest.size() : h;
      url.query = encode_query(rest.substr(q + 1, qend - q - 1), special);
    }
    return url;
  }

  size_t authority_end = 0;
  while (authority_end < rest.size() && !is_slash(rest[authority_end]) &&
         rest[authority_end] != '?' && rest[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = rest.substr(authority_end);

  // The last '@' ends the user information, so "u:p@q@h" leaves "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;  // credentials without a host
  }

  // Host up to the first ':' outside brackets.
  size_t host_end = 0;
  bool in_brackets = false;
  // Colons inside brackets belong to the address: for "[::1]:53" the loop stops at index 5,
  // leaving "[::1]" as host and "53" as port.
  for (; host_end < authority.size(); ++host_end) {
    char c = authority[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
  }
  std::string_view host_text = authority.substr(0, host_end);
  if (host_end < authority.size()) {
    if (host_text.empty()) return std::nullopt;
    std::string_view port_text = authority.substr(host_end + 1);
    if (!port_text.empty()) {
      uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit means port never exceeds 655359, so no run of digits overflows
        // it.
        if (port > 65535) return std::nullopt;
      }
      if (default_port(url.scheme) != static_cast<uint16_t>(port)) url.port = static_cast<uint16_t>(port);
    }
  }
  if (host_text.empty()) {
    if (special) return std::nullopt;
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
  }

  // The fragment is cut off first so that a '?' inside it does not start a query: "/p?a#b?c" gives
  // query "a" and fragment "b?c".
  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) url.fragment = std::string(tail.substr(hash + 1));
  std::string_view before_fragment = tail.substr(0, hash);
  if (size_t q = before_fragment.find('?'); q != std::string_view::npos) {
    url.query = encode_query(before_fragment.substr(q + 1), special);
  }
  return url;
}

}  // namespace skarn::config
