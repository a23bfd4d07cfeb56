#include "skarn-lib/app/profile/db.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "skarn-lib/config/yaml/parser.h"
#include "skarn-lib/config/yaml/path.h"
#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/value_reader.h"

namespace skarn::app::profile {

namespace yaml = config::yaml;

namespace {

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

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_indent(std::string& out, int indent) { out.append(static_cast<size_t>(indent), ' '); }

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

// Appends `node` as the value after "key:" (a space and a scalar, or a new
// line and a nested block).
void append_value(std::string& out, const yaml::Node& raw, int indent) {
  const yaml::Node& node = raw.untagged();
  if (node.is_mapping()) {
    if (node.entries().empty()) {
      out += " {}\n";
      return;
    }
    out += "\n";
    for (const auto& entry : node.entries()) {
      append_indent(out, indent);
      const yaml::Node& key = entry.key.untagged();
      if (key.is_string()) {
        append_quoted(out, key.text());
      } else if (key.is_scalar()) {
        out += scalar_text(key);
      } else {
        // Collections as keys cannot come from the cache's writers.
        append_quoted(out, "");
      }
      out += ":";
      append_value(out, entry.value, indent + 2);
    }
    return;
  }
  if (node.is_sequence()) {
    if (node.items().empty()) {
      out += " []\n";
      return;
    }
    out += "\n";
    for (const auto& item : node.items()) {
      append_indent(out, indent);
      out += "-";
      append_value(out, item, indent + 2);
    }
    return;
  }
  out += " ";
  out += scalar_text(node);
  out += "\n";
}

void append_text_table(std::string& out, std::string_view key,
                       const std::map<std::string, std::string>& table) {
  out += key;
  out += ":";
  if (table.empty()) {
    out += " {}\n";
    return;
  }
  out += "\n";
  for (const auto& [k, v] : table) {
    out += "  ";
    append_quoted(out, k);
    out += ": ";
    append_quoted(out, v);
    out += "\n";
  }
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
  append_text_table(out, kKeys[0], db.selected);
  append_text_table(out, kKeys[1], db.ip_to_host);
  append_text_table(out, kKeys[2], db.host_to_ip);
  out += kKeys[3];
  out += ":";
  if (db.smart_stats.empty()) {
    out += " {}\n";
  } else {
    out += "\n";
    for (const auto& [name, stats] : db.smart_stats) {
      out += "  ";
      append_quoted(out, name);
      out += ":";
      append_value(out, stats, 4);
    }
  }
  append_text_table(out, kKeys[4], db.smart_policy_priority);
  return out;
}

}  // namespace skarn::app::profile
