#include "skarn-lib/config/load_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "skarn-lib/config/config_reader.h"
#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"

namespace skarn::config {

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // A profile is nearly all ASCII: eight bytes at a time while they are.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof(word));
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

// The reader's message without the values it quotes from the text (`string
// "..."`, `integer \`5\``, `unknown variant \`x\``): what is left names the
// fault and where it is, and the keys and types involved (a key written
// twice stays named: `duplicate entry with key "ipv6"`).
std::string without_quoted_values(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  auto drop_space = [&out] {
    if (!out.empty() && out.back() == ' ') out.pop_back();
  };
  auto after_value_word = [&out] {
    for (std::string_view word : {"integer ", "boolean ", "point ", "variant ", "value ", "character "}) {
      if (out.size() >= word.size() && std::string_view(out).substr(out.size() - word.size()) == word) return true;
    }
    return false;
  };
  while (i < message.size()) {
    char c = message[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < message.size() && message[j] != '"') j += message[j] == '\\' ? 2 : 1;
      const bool key = out.ends_with("key ");
      if (key) {
        out.append(message.substr(i, std::min(j + 1, message.size()) - i));
      } else {
        drop_space();
      }
      i = j + 1;
    } else if (c == '`' && after_value_word()) {
      std::size_t close = message.find('`', i + 1);
      drop_space();
      i = close == std::string_view::npos ? message.size() : close + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<Config> parse_config_content(std::string_view text) {
  auto tree = yaml::parse_document(text);
  if (!tree.ok()) {
    return SkarnError::invalid_config("couldn't not parse config content: " + tree.error().text());
  }
  yaml::Node root = std::move(tree).value();
  auto merged = yaml::apply_merge_keys(root);
  if (!merged.ok()) {
    return SkarnError::invalid_config("failed to process anchors in config content: " +
                                      merged.error().text());
  }
  auto config = read_config(std::move(root));
  if (!config.ok()) {
    return SkarnError::invalid_config("could not parse config content: " + config.error().text());
  }
  return config;
}

Result<std::string> read_profile_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return SkarnError::io(std::make_error_code(std::errc::invalid_argument),
                          "file name contained an unexpected NUL byte");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SkarnError::io_errno(errno);
  // Read straight into a text of the file's size, one byte more to see the
  // end in the same call; a file that grows meanwhile, or one without a
  // size (a pipe), grows the text as it goes.
  struct stat st {};
  size_t expected = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  std::string text(std::max<size_t>(expected + 1, 65536), '\0');
  size_t used = 0;
  while (true) {
    if (used == text.size()) text.resize(text.size() * 2);
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SkarnError::io_errno(err);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  if (!valid_utf8(text)) {
    return SkarnError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                          "stream did not contain valid UTF-8");
  }
  return text;
}

Result<Config> load_raw_config(ConfigSource source) {
  if (auto* raw = std::get_if<ConfigSource::Raw>(&source.source)) return std::move(raw->config);
  if (std::holds_alternative<ConfigSource::Internal>(source.source)) {
    return SkarnError::invalid_config("an already converted configuration has no raw record");
  }
  if (auto* file = std::get_if<ConfigSource::File>(&source.source)) {
    SKARN_TRY(std::string text, read_profile_file(file->path));
    // A path may name any readable file: the error tells the fault, where it
    // is and the keys involved, never the values the file holds.
    auto parsed = parse_config_content(text);
    if (!parsed) return SkarnError::invalid_config(without_quoted_values(parsed.error().text()));
    return parsed;
  }
  return parse_config_content(std::get<ConfigSource::Text>(source.source).text);
}

}  // namespace skarn::config
