#include "skarn-lib/config/yaml/document_units.h"

#include <cstring>

namespace skarn::config::yaml {

namespace {

bool plain_key_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool key_char(char c) { return plain_key_start(c) || c == '-' || c == '.'; }

// Line breaks as libyaml counts them are "\n", "\r\n", a lone "\r" and the
// Unicode breaks NEL, LS and PS; only the first two are cut, so that a line
// number here is libyaml's.
bool only_plain_breaks(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\r', end - p))); ++p) {
    if (p + 1 == end || p[1] != '\n') return false;
  }
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\xC2', end - p))); ++p) {
    if (p + 1 < end && p[1] == '\x85') return false;
  }
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\xE2', end - p))); ++p) {
    if (p + 2 < end && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) return false;
  }
  return true;
}

// The line without its break.
std::string_view line_at(std::string_view text, const std::vector<size_t>& starts, size_t line) {
  size_t begin = starts[line];
  size_t end = line + 1 < starts.size() ? starts[line + 1] - 1 : text.size();
  if (end > begin && text[end - 1] == '\r') --end;
  return text.substr(begin, end - begin);
}

bool blank_or_comment(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  return i == std::string_view::npos || line[i] == '#';
}

bool marker_line(std::string_view line, std::string_view marker) {
  return line.starts_with(marker) &&
         (line.size() == marker.size() || line[marker.size()] == ' ' || line[marker.size()] == '\t');
}

// "key:" with nothing after it but blanks and a comment: its value starts on
// a later line, so it may be a block sequence to cut into runs of items.
bool bare_key_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && key_char(line[i])) ++i;
  if (i == 0 || i == line.size() || line[i] != ':') return false;
  ++i;
  size_t rest = line.find_first_not_of(" \t", i);
  return rest == std::string_view::npos || (line[rest] == '#' && rest > i);
}

// The indentation of a block sequence entry line ("  - x", "  -"), or npos.
size_t entry_indent(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i == line.size() || line[i] != '-') return std::string_view::npos;
  if (i + 1 < line.size() && line[i + 1] != ' ' && line[i + 1] != '\t') return std::string_view::npos;
  return i;
}

// An anchor or alias starts a node, so it follows a blank, a line start or
// an indicator; a '&' or '*' after a letter, digit or '=' is inside a word
// ("?a=1&b=2", "ab*").
bool starts_property(std::string_view text, size_t begin, size_t i) {
  if (i == begin) return true;
  char p = text[i - 1];
  return !((p >= 'a' && p <= 'z') || (p >= 'A' && p <= 'Z') || (p >= '0' && p <= '9') || p == '=' ||
           static_cast<unsigned char>(p) >= 0x80);
}

bool has_property_start(std::string_view text, const DocumentUnit& unit, char indicator) {
  const char* base = text.data();
  const char* end = base + unit.end;
  for (const char* p = base + unit.begin; (p = static_cast<const char*>(std::memchr(p, indicator, end - p))); ++p) {
    if (starts_property(text, unit.begin, static_cast<size_t>(p - base))) return true;
  }
  return false;
}

void mark_properties(std::string_view text, DocumentUnit& unit) {
  unit.may_define_anchor = has_property_start(text, unit, '&');
  unit.may_use_alias = has_property_start(text, unit, '*');
}

}  // namespace

std::vector<DocumentUnit> split_document_units(std::string_view text, size_t target_bytes) {
  if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE") || text.starts_with(std::string_view("\0", 1))) {
    return {};
  }
  if (!only_plain_breaks(text)) return {};
  std::vector<size_t> starts{0};
  starts.reserve(text.size() / 32);
  const char* base = text.data();
  const char* end = base + text.size();
  for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))); ++p) {
    if (p + 1 < end) starts.push_back(static_cast<size_t>(p + 1 - base));
  }

  // Top-level sections: the lines that start with a plain key at column 0.
  std::vector<size_t> section_lines;
  for (size_t l = 0; l < starts.size(); ++l) {
    std::string_view line = line_at(text, starts, l);
    if (l == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (marker_line(line, "---") || marker_line(line, "...") || line.starts_with('%')) return {};
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
    if (plain_key_start(line[0])) {
      section_lines.push_back(l);
    } else if (section_lines.empty()) {
      return {};  // the top level starts with something other than a plain key
    }
  }
  if (section_lines.empty()) return {};

  std::vector<DocumentUnit> units;
  auto add_unit = [&](size_t first_line, size_t end, bool continues) {
    DocumentUnit u;
    u.begin = units.empty() ? 0 : starts[first_line];
    u.end = end;
    u.line_offset = units.empty() ? 0 : static_cast<uint32_t>(first_line);
    u.continues_sequence = continues;
    units.push_back(u);
  };
  for (size_t s = 0; s < section_lines.size(); ++s) {
    size_t first = section_lines[s];
    size_t last = s + 1 < section_lines.size() ? section_lines[s + 1] : starts.size();  // one past
    size_t end = last < starts.size() ? starts[last] : text.size();
    size_t begin = units.empty() ? 0 : starts[first];
    // Small sections go with the one before, up to the target size.
    if (!units.empty() && !units.back().continues_sequence && units.back().end - units.back().begin < target_bytes &&
        end - begin < target_bytes) {
      units.back().end = end;
      continue;
    }
    add_unit(first, end, false);
    if (end - begin < 2 * target_bytes || !bare_key_line(line_at(text, starts, first))) continue;
    size_t l = first + 1;
    while (l < last && blank_or_comment(line_at(text, starts, l))) ++l;
    if (l == last) continue;
    size_t indent = entry_indent(line_at(text, starts, l));
    if (indent == std::string_view::npos) continue;
    size_t unit_begin = begin;
    for (++l; l < last; ++l) {
      if (starts[l] - unit_begin < target_bytes) continue;
      if (entry_indent(line_at(text, starts, l)) != indent) continue;
      units.back().end = starts[l];
      add_unit(l, end, true);
      unit_begin = starts[l];
    }
  }
  if (units.size() < 2) return {};
  for (auto& u : units) mark_properties(text, u);
  return units;
}

}  // namespace skarn::config::yaml
