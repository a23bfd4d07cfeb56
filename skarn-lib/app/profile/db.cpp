#include "skarn-lib/app/profile/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "skarn-lib/common/log.h"
#include "skarn-lib/config/yaml/parser.h"
#include "skarn-lib/config/yaml/path.h"
#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/value_reader.h"

namespace skarn::app::profile {

namespace yaml = config::yaml;

namespace {

constexpr std::string_view kProfileDbLog = "skarn::app::profile";

constexpr std::string_view kKeys[] = {"selected", "ip_to_host", "host_to_ip", "smart_stats",
                                      "smart_policy_priority"};

template <typename T>
Result<std::map<std::string, T>> read_table(const yaml::Node& node, const yaml::Path& path,
                                            const yaml::ValueReader<T>& value) {
  auto entries = yaml::read_map<T>(node, path, value);
  if (!entries) return std::move(entries).error();
  std::map<std::string, T> out;
  for (auto& [k, v] : *entries) out.insert_or_assign(std::move(k), std::move(v));
  return out;
}

// The reader's bounds: a text or a tree beyond them would make the whole
// file unreadable.
const yaml::ParseLimits kReaderLimits{};
// A longer key has to be written in the explicit "? key" form.
constexpr size_t kImplicitKeyBytes = 1000;

// The code point of the UTF-8 sequence at `text[at]` and its length; none for
// a sequence that is malformed, overlong, a surrogate or beyond U+10FFFF.
std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return std::pair<char32_t, size_t>{lead, 1};
  size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || at + length > text.size()) return std::nullopt;
  char32_t cp = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(at + i) & 0x3f);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return std::nullopt;
  return std::pair<char32_t, size_t>{cp, length};
}

// A text the file can carry: UTF-8 within the reader's scalar bound. A YAML
// file holds Unicode text only, so other bytes have no form in it.
bool storable_text(std::string_view text) {
  if (text.size() > kReaderLimits.max_scalar_bytes) return false;
  for (size_t at = 0; at < text.size();) {
    auto decoded = decode_utf8(text, at);
    if (!decoded) return false;
    at += decoded->second;
  }
  return true;
}

// A tag name the reader gives back as it is: not empty (that would be the
// non-specific "!"), no NUL (the reader's tags are C strings).
bool storable_tag(std::string_view tag) {
  return !tag.empty() && tag.find('\0') == std::string_view::npos && storable_text(tag);
}

// `depth`: collections open around `node` in the file.
bool storable_tree(const yaml::Node& node, size_t depth) {
  switch (node.kind()) {
    case yaml::NodeKind::String: return storable_text(node.text());
    case yaml::NodeKind::Tagged:
      return storable_tag(node.tag()) && storable_tree(node.tagged_value().untagged(), depth);
    case yaml::NodeKind::Sequence:
      if (depth + 1 > kReaderLimits.max_depth) return false;
      for (const auto& item : node.items()) {
        if (!storable_tree(item, depth + 1)) return false;
      }
      return true;
    case yaml::NodeKind::Mapping:
      if (depth + 1 > kReaderLimits.max_depth) return false;
      for (const auto& entry : node.entries()) {
        if (!storable_tree(entry.key, depth + 1) || !storable_tree(entry.value, depth + 1)) return false;
      }
      return true;
    default: return true;
  }
}

// A double-quoted scalar that reads back as exactly `text` (which must be
// storable): every character that YAML folds as a line break (LF, CR, NEL,
// U+2028, U+2029), does not allow raw (C0 and C1 controls, DEL, U+FFFE,
// U+FFFF) or may take for a byte order mark (U+FEFF) is escaped.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t at = 0; at < text.size();) {
    auto decoded = decode_utf8(text, at);
    if (!decoded) {  // callers check first; never write a byte the reader refuses
      out += "\\uFFFD";
      ++at;
      continue;
    }
    auto [cp, length] = *decoded;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      case 0xfeff:
      case 0xfffe:
      case 0xffff: out += fmt::format("\\u{:04X}", static_cast<uint32_t>(cp)); break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
          out += fmt::format("\\x{:02X}", static_cast<uint32_t>(cp));
        } else {
          out.append(text.substr(at, length));
        }
    }
    at += length;
  }
  out.push_back('"');
}

// A tag as written before its node: "!name" when the name is a plain word,
// else the verbatim "!<!...>" with every other byte percent-escaped; the
// reader drops the one leading '!' either way.
std::string tag_text(std::string_view tag) {
  bool word = std::all_of(tag.begin(), tag.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (word) return fmt::format("!{}", tag);
  std::string out = "!<!";
  for (unsigned char c : tag) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == ':' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  out += '>';
  return out;
}

void append_indent(std::string& out, int indent) { out.append(static_cast<size_t>(indent), ' '); }

// Null, bool, number or text; a text is always double quoted, so it never
// reads back as another type.
std::string scalar_text(const yaml::Node& n) {
  switch (n.kind()) {
    case yaml::NodeKind::Null: return "~";
    case yaml::NodeKind::Bool: return n.as_bool() ? "true" : "false";
    case yaml::NodeKind::Int:
      if (n.is_negative()) return fmt::format("{}", n.as_i64().value_or(0));
      return fmt::format("{}", n.as_u64().value_or(0));
    case yaml::NodeKind::Float: {
      double d = n.as_double();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      std::string s = fmt::format("{}", d);
      // Keep it a float when read back.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    default: {
      std::string s;
      append_quoted(s, n.text());
      return s;
    }
  }
}

// A key that fits on its line before ':': a scalar, tagged or not, short
// enough for an implicit key. Others go in the explicit "? key" form.
std::optional<std::string> inline_key(const yaml::Node& key) {
  std::string text;
  const yaml::Node* scalar = &key;
  if (key.is_tagged()) {
    text = tag_text(key.tag()) + " ";
    scalar = &key.tagged_value().untagged();
  }
  if (!scalar->is_scalar()) return std::nullopt;
  text += scalar_text(*scalar);
  if (text.size() > kImplicitKeyBytes) return std::nullopt;
  return text;
}

// Appends `node` as what follows an indicator ("key:", "-", "?"): a space and
// a scalar, or its tag and a nested block on the next lines. Of tags around
// tags only the outer one has a form in the file.
void append_value(std::string& out, const yaml::Node& raw, int indent) {
  const yaml::Node* node = &raw;
  if (raw.is_tagged()) {
    out += " ";
    out += tag_text(raw.tag());
    node = &raw.tagged_value().untagged();
  }
  if (node->is_mapping()) {
    if (node->entries().empty()) {
      out += " {}\n";
      return;
    }
    out += "\n";
    for (const auto& entry : node->entries()) {
      append_indent(out, indent);
      if (auto key = inline_key(entry.key)) {
        out += *key;
      } else {
        out += "?";
        append_value(out, entry.key, indent + 2);
        append_indent(out, indent);
      }
      out += ":";
      append_value(out, entry.value, indent + 2);
    }
    return;
  }
  if (node->is_sequence()) {
    if (node->items().empty()) {
      out += " []\n";
      return;
    }
    out += "\n";
    for (const auto& item : node->items()) {
      append_indent(out, indent);
      out += "-";
      append_value(out, item, indent + 2);
    }
    return;
  }
  out += " ";
  out += scalar_text(*node);
  out += "\n";
}

// "  key: value" at the table's indent, in the explicit form for a long key.
void append_text_key(std::string& out, std::string_view key) {
  std::string quoted;
  append_quoted(quoted, key);
  out += "  ";
  if (quoted.size() > kImplicitKeyBytes) {
    out += "? ";
    out += quoted;
    out += "\n  ";
  } else {
    out += quoted;
  }
  out += ":";
}

void append_text_table(std::string& out, std::string_view key,
                       const std::map<std::string, std::string>& table, size_t& dropped) {
  out += key;
  out += ":";
  std::string body;
  for (const auto& [k, v] : table) {
    if (!storable_text(k) || !storable_text(v)) {
      ++dropped;
      continue;
    }
    append_text_key(body, k);
    body += " ";
    append_quoted(body, v);
    body += "\n";
  }
  out += body.empty() ? " {}\n" : "\n" + body;
}

}  // namespace

Result<Db> read_db(const yaml::Node& raw) {
  const yaml::Node& node = raw.untagged();
  yaml::Path root;
  if (!node.is_mapping()) return yaml::invalid_type(root, node, "struct Db");
  Db db;
  bool seen[std::size(kKeys)] = {};
  for (const auto& entry : node.entries()) {
    const yaml::Node& key = entry.key.untagged();
    if (!key.is_string()) continue;
    size_t index = std::size(kKeys);
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      if (key.text() == kKeys[i]) index = i;
    }
    if (index == std::size(kKeys)) continue;  // left by another version: dropped
    if (seen[index]) {
      return SkarnError::invalid_config(fmt::format("duplicate field `{}`", kKeys[index]));
    }
    seen[index] = true;
    yaml::Path path = root.key(kKeys[index]);
    const yaml::ValueReader<std::string> text = &yaml::read_string;
    switch (index) {
      case 0: {
        auto t = read_table(entry.value, path, text);
        if (!t) return std::move(t).error();
        db.selected = std::move(*t);
        break;
      }
      case 1: {
        auto t = read_table(entry.value, path, text);
        if (!t) return std::move(t).error();
        db.ip_to_host = std::move(*t);
        break;
      }
      case 2: {
        auto t = read_table(entry.value, path, text);
        if (!t) return std::move(t).error();
        db.host_to_ip = std::move(*t);
        break;
      }
      case 3: {
        const yaml::ValueReader<yaml::Node> tree = [](const yaml::Node& n, const yaml::Path& p) -> Result<yaml::Node> {
          if (!n.untagged().is_mapping()) return yaml::invalid_type(p, n, "struct SmartStateData");
          return n;
        };
        auto t = read_table(entry.value, path, tree);
        if (!t) return std::move(t).error();
        db.smart_stats = std::move(*t);
        break;
      }
      default: {
        auto t = read_table(entry.value, path, text);
        if (!t) return std::move(t).error();
        db.smart_policy_priority = std::move(*t);
        break;
      }
    }
  }
  return db;
}

Result<Db> parse_db(std::string_view text) {
  // A zero-length file (say, created by hand) holds nothing to lose.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Db{};
  auto doc = yaml::parse_document(text);
  if (!doc) return std::move(doc).error();
  if (doc->is_null()) return Db{};
  return read_db(*doc);
}

std::string write_db(const Db& db) {
  std::string out;
  size_t dropped = 0;
  append_text_table(out, kKeys[0], db.selected, dropped);
  append_text_table(out, kKeys[1], db.ip_to_host, dropped);
  append_text_table(out, kKeys[2], db.host_to_ip, dropped);
  out += kKeys[3];
  out += ":";
  std::string stats_body;
  for (const auto& [name, stats] : db.smart_stats) {
    // The tree sits two mappings deep: the document's and smart_stats'.
    if (!storable_text(name) || !storable_tree(stats, 2)) {
      ++dropped;
      continue;
    }
    append_text_key(stats_body, name);
    append_value(stats_body, stats, 4);
  }
  out += stats_body.empty() ? " {}\n" : "\n" + stats_body;
  append_text_table(out, kKeys[4], db.smart_policy_priority, dropped);
  if (dropped > 0) {
    log::warn(kProfileDbLog, "{} cache entries left out: their texts cannot be stored (not UTF-8 or too long)",
              dropped);
  }
  return out;
}

}  // namespace skarn::app::profile
