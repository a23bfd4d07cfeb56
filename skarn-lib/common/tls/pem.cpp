#include "skarn-lib/common/tls/pem.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "skarn-lib/common/encoding/base64.h"

namespace skarn::tls {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

}  // namespace

std::vector<PemSection> pem_sections(std::string_view text) {
  std::vector<PemSection> out;
  size_t pos = 0;
  while (true) {
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    size_t label_start = begin + kBegin.size();
    size_t label_end = text.find(kDashes, label_start);
    size_t line_end = text.find('\n', label_start);
    if (label_end == std::string_view::npos ||
        (line_end != std::string_view::npos && label_end > line_end)) {
      out.push_back({"", SkarnError::other("malformed BEGIN line")});
      break;
    }
    std::string label(text.substr(label_start, label_end - label_start));
    size_t body_start = label_end + kDashes.size();
    std::string end_marker = fmt::format("{}{}{}", kEnd, label, kDashes);
    size_t end = text.find(kEnd, body_start);
    if (end == std::string_view::npos) {
      out.push_back({label, SkarnError::other(fmt::format("missing END line for {}", label))});
      break;
    }
    if (text.substr(end, end_marker.size()) != end_marker) {
      out.push_back({label, SkarnError::other(fmt::format("mismatched END line for {}", label))});
      pos = end + kEnd.size();
      continue;
    }
    std::string body;
    for (char c : text.substr(body_start, end - body_start)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    }
    auto der = encoding::decode_base64(body);
    if (der.ok()) {
      out.push_back({label, std::move(der).value()});
    } else {
      out.push_back({label, SkarnError::other(fmt::format("invalid base64 in {} section: {}",
                                                          label, der.error().display()))});
    }
    pos = end + end_marker.size();
  }
  return out;
}

Result<std::string> read_text_file(const std::string& path) {
  auto os_error = [](int err) {
    return SkarnError::io(std::error_code(err, std::generic_category()),
                          fmt::format("{} (os error {})", std::strerror(err), err));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace skarn::tls
