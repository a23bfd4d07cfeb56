#include "kit/profiles/yaml_source_document.h"

#include <yaml.h>

#include <algorithm>
#include <memory>

#include "kit/profiles/yaml_text.h"

namespace kit {
namespace {

// libyaml counts marks in characters; the editor works in bytes.
std::vector<std::uint32_t> character_offsets(std::string_view text, std::size_t start) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size() + 1);
  for (std::size_t i = start; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(static_cast<std::uint32_t>(i));
  }
  out.push_back(static_cast<std::uint32_t>(text.size()));
  return out;
}

std::string to_text(const yaml_char_t* chars) {
  return chars ? std::string(reinterpret_cast<const char*>(chars)) : std::string();
}

Error source_error(std::string reason) { return make_error("invalidProfile", std::move(reason)); }

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
};

struct EventHandle {
  yaml_event_t event{};
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

// The names that a plain scalar would turn into something other than text.
bool plain_reads_as_other_type(std::string_view text) {
  if (text.empty()) return true;
  static constexpr std::string_view kWords[] = {"~",     "null", "Null", "NULL", "true",  "True", "TRUE",
                                                "false", "False", "FALSE", ".inf", ".Inf", ".INF", "-.inf",
                                                "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF", ".nan", ".NaN",
                                                ".NAN",  "y", "Y", "yes", "Yes", "YES", "no", "No", "NO",
                                                "on", "On", "ON", "off", "Off", "OFF"};
  for (std::string_view w : kWords)
    if (text == w) return true;
  // Anything that starts like a number is left to quoting.
  const char c = text.front();
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string yaml_flow_scalar(std::string_view text) {
  bool plain = !plain_reads_as_other_type(text) && text.front() != ' ' && text.back() != ' ';
  static constexpr std::string_view kIndicators = "!&*?|>'\"%@`#";
  if (plain && kIndicators.find(text.front()) != std::string_view::npos) plain = false;
  for (unsigned char c : text) {
    if (!plain) break;
    if (c < 0x20 || c == 0x7F || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == ':' || c == '#' ||
        c == '\\')
      plain = false;
  }
  return plain ? std::string(text) : yaml_quoted(text);
}

Result<YamlSourceDocument> YamlSourceDocument::parse(std::string_view text) {
  YamlSourceDocument doc;
  doc.text_.assign(text);
  const std::size_t bom = doc.text_.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  const std::vector<std::uint32_t> offsets = character_offsets(doc.text_, bom);
  auto byte_at = [&](const yaml_mark_t& mark) -> std::size_t {
    return mark.index < offsets.size() ? offsets[mark.index] : doc.text_.size();
  };

  ParserHandle handle;
  yaml_parser_set_input_string(&handle.parser, reinterpret_cast<const unsigned char*>(doc.text_.data()),
                               doc.text_.size());
  std::vector<std::size_t> open;  // collections being read
  std::vector<std::pair<std::string, std::size_t>> anchors;
  int documents = 0;
  bool have_root = false;

  auto add = [&](YamlSourceNode node) -> Result<std::size_t> {
    if (doc.nodes_.size() >= kMaximumNodes) return source_error("the profile has too many YAML nodes");
    const std::size_t index = doc.nodes_.size();
    node.parent = open.empty() ? SIZE_MAX : open.back();
    if (!open.empty()) doc.nodes_[open.back()].children.push_back(index);
    if (!node.anchor.empty()) {
      // A later anchor of the same name replaces the earlier one.
      anchors.emplace_back(node.anchor, index);
    }
    doc.nodes_.push_back(std::move(node));
    if (open.empty() && !have_root) {
      doc.root_ = index;
      have_root = true;
    }
    return index;
  };

  for (;;) {
    EventHandle ev;
    if (!yaml_parser_parse(&handle.parser, &ev.event)) {
      std::string reason = handle.parser.problem ? handle.parser.problem : "YAML syntax error";
      reason += " at line " + std::to_string(handle.parser.problem_mark.line + 1) + " column " +
                std::to_string(handle.parser.problem_mark.column + 1);
      return source_error(std::move(reason));
    }
    ev.live = true;
    const yaml_event_t& e = ev.event;
    if (e.type == YAML_STREAM_END_EVENT) break;
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return source_error("the profile holds more than one YAML document");
        break;
      case YAML_ALIAS_EVENT: {
        YamlSourceNode node;
        node.kind = YamlSourceNode::Kind::alias;
        node.value = to_text(e.data.alias.anchor);
        node.begin = byte_at(e.start_mark);
        node.end = byte_at(e.end_mark);
        node.line = static_cast<std::uint32_t>(e.start_mark.line + 1);
        auto it = std::find_if(anchors.rbegin(), anchors.rend(), [&](const auto& a) { return a.first == node.value; });
        if (it == anchors.rend()) return source_error("unknown anchor at line " + std::to_string(node.line));
        node.target = it->second;
        KIT_TRY(std::size_t index, add(std::move(node)));
        (void)index;
        break;
      }
      case YAML_SCALAR_EVENT: {
        YamlSourceNode node;
        node.anchor = to_text(e.data.scalar.anchor);
        node.tag = to_text(e.data.scalar.tag);
        node.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: node.style = YamlSourceNode::ScalarStyle::quoted; break;
          case YAML_LITERAL_SCALAR_STYLE:
          case YAML_FOLDED_SCALAR_STYLE: node.style = YamlSourceNode::ScalarStyle::block; break;
          default: node.style = YamlSourceNode::ScalarStyle::plain; break;
        }
        node.begin = byte_at(e.start_mark);
        node.end = byte_at(e.end_mark);
        node.line = static_cast<std::uint32_t>(e.start_mark.line + 1);
        KIT_TRY(std::size_t index, add(std::move(node)));
        (void)index;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() >= kMaximumDepth)
          return source_error("the profile nests deeper than " + std::to_string(kMaximumDepth) + " levels");
        YamlSourceNode node;
        const bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
        node.kind = sequence ? YamlSourceNode::Kind::sequence : YamlSourceNode::Kind::mapping;
        node.anchor = to_text(sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        node.tag = to_text(sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        node.flow = sequence ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                             : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        node.begin = byte_at(e.start_mark);
        node.end = node.begin;
        node.line = static_cast<std::uint32_t>(e.start_mark.line + 1);
        KIT_TRY(std::size_t index, add(std::move(node)));
        open.push_back(index);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        YamlSourceNode& node = doc.nodes_[open.back()];
        if (node.flow || node.children.empty()) {
          node.end = std::max(node.begin, byte_at(e.end_mark));
        } else {
          node.end = doc.nodes_[node.children.back()].end;
        }
        open.pop_back();
        break;
      }
      default: break;
    }
  }
  if (!have_root) return source_error("the profile is empty");
  return doc;
}

std::size_t YamlSourceDocument::resolved(std::size_t index) const {
  // Aliases always point backwards at a node that is not an alias.
  while (nodes_[index].kind == YamlSourceNode::Kind::alias) index = nodes_[index].target;
  return index;
}

std::optional<std::size_t> YamlSourceDocument::find_own(std::size_t mapping, std::string_view key) const {
  const YamlSourceNode& map = nodes_[resolved(mapping)];
  if (map.kind != YamlSourceNode::Kind::mapping) return std::nullopt;
  for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const YamlSourceNode& k = nodes_[resolved(map.children[i])];
    if (k.kind == YamlSourceNode::Kind::scalar && k.value == key) return map.children[i + 1];
  }
  return std::nullopt;
}

std::optional<std::size_t> YamlSourceDocument::find(std::size_t mapping, std::string_view key) const {
  if (auto own = find_own(mapping, key)) return own;
  auto merged = find_own(mapping, "<<");
  if (!merged) return std::nullopt;
  const std::size_t source = resolved(*merged);
  if (nodes_[source].kind == YamlSourceNode::Kind::mapping) return find_own(source, key);
  if (nodes_[source].kind == YamlSourceNode::Kind::sequence) {
    for (std::size_t item : nodes_[source].children)
      if (auto hit = find_own(item, key)) return hit;
  }
  return std::nullopt;
}

std::optional<std::string> YamlSourceDocument::scalar(std::size_t index) const {
  const YamlSourceNode& n = nodes_[resolved(index)];
  if (n.kind != YamlSourceNode::Kind::scalar) return std::nullopt;
  return n.value;
}

std::vector<std::size_t> YamlSourceDocument::items(std::size_t index) const {
  const YamlSourceNode& n = nodes_[resolved(index)];
  if (n.kind != YamlSourceNode::Kind::sequence) return {};
  return n.children;
}

bool YamlSourceDocument::contains(std::size_t outer, std::size_t inner) const {
  for (std::size_t at = inner; at != SIZE_MAX; at = nodes_[at].parent)
    if (at == outer) return true;
  return false;
}

bool YamlSourceDocument::write_flow(std::size_t index, std::string& out, std::size_t depth) const {
  if (out.size() > kMaximumWrittenBytes || depth > kMaximumDepth * 4) return false;
  const YamlSourceNode& n = nodes_[resolved(index)];
  if (!n.tag.empty()) {
    // libyaml expands "!foo" to "!foo"; a full URI tag goes back in verbatim form.
    out += n.tag.front() == '!' ? n.tag : "!<" + n.tag + ">";
    out += ' ';
  }
  switch (n.kind) {
    case YamlSourceNode::Kind::scalar:
      if (n.style == YamlSourceNode::ScalarStyle::plain) {
        // A plain scalar keeps its type (443, true, ~); text that flow
        // context would split is quoted, which keeps it text.
        const bool flow_safe = !n.value.empty() && n.value.find_first_of(",[]{}#:\n\"'\\") == std::string::npos;
        out += n.value.empty() ? (n.tag.empty() ? "~" : "\"\"") : flow_safe ? n.value : yaml_quoted(n.value);
      } else {
        out += yaml_quoted(n.value);
      }
      return true;
    case YamlSourceNode::Kind::sequence:
      out += '[';
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        if (i) out += ", ";
        if (!write_flow(n.children[i], out, depth + 1)) return false;
      }
      out += ']';
      return true;
    case YamlSourceNode::Kind::mapping:
      out += '{';
      for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
        if (i) out += ", ";
        if (!write_flow(n.children[i], out, depth + 1)) return false;
        out += ": ";
        if (!write_flow(n.children[i + 1], out, depth + 1)) return false;
      }
      out += '}';
      return true;
    case YamlSourceNode::Kind::alias: return false;  // resolved above
  }
  return false;
}

Result<std::string> YamlSourceDocument::flow_text(std::size_t index) const {
  std::string out;
  if (!write_flow(index, out, 0)) return source_error("the profile's aliases expand beyond the size limit");
  return out;
}

std::size_t YamlTextEditor::line_indent_of(std::size_t position) const {
  const std::string& text = doc_.text();
  const std::size_t line_start = text.rfind('\n', position == 0 ? 0 : position - 1);
  const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
  return position - from;
}

std::string YamlTextEditor::insertion_at(std::size_t& position, std::size_t indent, std::string_view line) const {
  const std::string& text = doc_.text();
  // After a comment that ends the line, not before it.
  const std::size_t line_end = std::min(text.find('\n', position), text.size());
  const std::size_t rest = text.find_first_not_of(" \t", position);
  if (rest >= line_end || text[rest] == '#') position = line_end;
  const bool at_line_start = position == 0 || text[position - 1] == '\n';
  std::string out;
  if (!at_line_start) out += '\n';
  out.append(indent, ' ');
  out += line;
  if (at_line_start) out += '\n';
  return out;
}

Result<void> YamlTextEditor::replace(std::size_t index, std::string flow_text) {
  const YamlSourceNode& n = doc_.node(index);
  std::string prefix;
  if (!n.anchor.empty()) prefix += "&" + n.anchor + " ";
  if (!n.tag.empty()) prefix += (n.tag.front() == '!' ? n.tag : "!<" + n.tag + ">") + " ";
  const bool empty_scalar = n.kind == YamlSourceNode::Kind::scalar && n.begin == n.end;
  const bool block = (n.kind == YamlSourceNode::Kind::sequence || n.kind == YamlSourceNode::Kind::mapping) && !n.flow;
  if (!block && !empty_scalar) {
    edits_.push_back({n.begin, n.end, prefix + flow_text, index});
    return ok();
  }
  // A block collection or an empty value: rewrite everything after the key's
  // colon, so the new flow text never depends on the old indentation.
  const YamlSourceNode* parent = n.parent == SIZE_MAX ? nullptr : &doc_.node(n.parent);
  if (!parent || parent->kind != YamlSourceNode::Kind::mapping)
    return make_error("yamlEditUnsupported", "only a mapping's value can be rewritten in block style");
  std::size_t key = SIZE_MAX;
  for (std::size_t i = 1; i < parent->children.size(); i += 2)
    if (parent->children[i] == index) key = parent->children[i - 1];
  const std::string& text = doc_.text();
  std::size_t colon = key == SIZE_MAX ? std::string::npos : doc_.node(key).end;
  while (colon < text.size() && (text[colon] == ' ' || text[colon] == '\t')) ++colon;
  if (colon >= text.size() || text[colon] != ':')
    return make_error("yamlEditUnsupported", "the key of a rewritten value must be a simple key");
  const std::size_t end = empty_scalar ? colon + 1 : n.end;
  edits_.push_back({colon + 1, end, " " + prefix + flow_text, index});
  return ok();
}

Result<void> YamlTextEditor::append_item(std::size_t index, std::string flow_text) {
  const YamlSourceNode& n = doc_.node(index);
  if (n.kind != YamlSourceNode::Kind::sequence) return make_error("yamlEditUnsupported", "not a sequence");
  if (n.flow || n.children.empty()) {
    if (n.end == n.begin || doc_.text()[n.end - 1] != ']')
      return make_error("yamlEditUnsupported", "a flow sequence must end with ]");
    edits_.push_back({n.end - 1, n.end - 1, (n.children.empty() ? "" : ", ") + flow_text});
    return ok();
  }
  // The dash of the first item gives the indentation.
  const std::string& text = doc_.text();
  std::size_t dash = doc_.node(n.children.front()).begin;
  while (dash > 0 && text[dash] != '-') --dash;
  std::size_t at = n.end;
  std::string text_to_insert = insertion_at(at, line_indent_of(dash), "- " + flow_text);
  edits_.push_back({at, at, std::move(text_to_insert)});
  return ok();
}

Result<void> YamlTextEditor::insert_items(std::size_t index, std::size_t position,
                                          const std::vector<std::string>& flow_texts) {
  const YamlSourceNode& n = doc_.node(index);
  if (n.kind != YamlSourceNode::Kind::sequence) return make_error("yamlEditUnsupported", "not a sequence");
  if (flow_texts.empty()) return ok();
  if (position >= n.children.size()) {
    for (const std::string& t : flow_texts) {
      KIT_TRY_VOID(append_item(index, t));
    }
    return ok();
  }
  const std::size_t item = n.children[position];
  if (n.flow) {
    std::string text;
    for (const std::string& t : flow_texts) text += t + ", ";
    edits_.push_back({doc_.node(item).begin, doc_.node(item).begin, std::move(text)});
    return ok();
  }
  // At the item's dash: each new item, then a line break and the dash's
  // indentation, so the old item keeps its place on the next line.
  const std::string& text = doc_.text();
  std::size_t dash = doc_.node(item).begin;
  while (dash > 0 && text[dash] != '-') --dash;
  const std::string indent(line_indent_of(dash), ' ');
  std::string inserted;
  for (const std::string& t : flow_texts) inserted += "- " + t + "\n" + indent;
  edits_.push_back({dash, dash, std::move(inserted)});
  return ok();
}

Result<void> YamlTextEditor::append_entry(std::size_t index, std::string key_text, std::string flow_text) {
  const YamlSourceNode& n = doc_.node(index);
  if (n.kind != YamlSourceNode::Kind::mapping) return make_error("yamlEditUnsupported", "not a mapping");
  const std::string entry = key_text + ": " + flow_text;
  if (n.flow || n.children.empty()) {
    if (n.end == n.begin || doc_.text()[n.end - 1] != '}')
      return make_error("yamlEditUnsupported", "a flow mapping must end with }");
    edits_.push_back({n.end - 1, n.end - 1, (n.children.empty() ? "" : ", ") + entry});
    return ok();
  }
  const YamlSourceNode& first_key = doc_.node(n.children.front());
  std::size_t at = n.end;
  std::string text_to_insert = insertion_at(at, line_indent_of(first_key.begin), entry);
  edits_.push_back({at, at, std::move(text_to_insert)});
  return ok();
}

Result<std::string> YamlTextEditor::finish() const {
  std::vector<Edit> edits = edits_;
  std::vector<std::size_t> replaced;
  for (const Edit& e : edits)
    if (e.node != SIZE_MAX) replaced.push_back(e.node);
  auto inside_replaced = [&](std::size_t index) {
    return std::any_of(replaced.begin(), replaced.end(), [&](std::size_t r) { return doc_.contains(r, index); });
  };
  // An alias keeps its meaning when the node it names changes, or when the
  // anchor it names sat inside a rewritten node and is gone.
  for (std::size_t i = 0; i < doc_.size(); ++i) {
    const YamlSourceNode& n = doc_.node(i);
    if (n.kind != YamlSourceNode::Kind::alias || inside_replaced(i)) continue;
    const bool affected = std::any_of(replaced.begin(), replaced.end(), [&](std::size_t r) {
      return doc_.contains(n.target, r) || doc_.contains(r, n.target);
    });
    if (!affected) continue;
    KIT_TRY(std::string meaning, doc_.flow_text(n.target));
    edits.push_back({n.begin, n.end, std::move(meaning), i});
  }
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  const std::string& text = doc_.text();
  std::string out;
  std::size_t at = 0;
  for (const Edit& e : edits) {
    if (e.begin < at) return make_error("yamlEditUnsupported", "two edits of the profile overlap");
    out.append(text, at, e.begin - at);
    out += e.text;
    at = e.end;
    if (out.size() > YamlSourceDocument::kMaximumWrittenBytes)
      return make_error("invalidProfile", "the edited profile is too large");
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace kit
