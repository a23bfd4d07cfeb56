#include "skarn-lib/config/yaml/parser.h"

#include <fmt/format.h>
#include <yaml.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "skarn-lib/config/yaml/scalar_resolver.h"

namespace skarn::config::yaml {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// Mappings up to this size find duplicate keys by comparing; larger ones
// keep a hash set of the keys' canonical forms.
constexpr size_t kLinearKeyScan = 16;

Mark to_mark(const yaml_mark_t& m) {
  return Mark{static_cast<uint32_t>(m.line + 1), static_cast<uint32_t>(m.column + 1)};
}

std::string at(Mark mark) { return fmt::format(" at line {} column {}", mark.line, mark.column); }

SkarnError failure(std::string reason) { return SkarnError::invalid_config(std::move(reason)); }

std::string describe_key(const Node& key) {
  if (key.is_string()) {
    std::string_view t = key.text();
    if (t.size() > 64) return fmt::format("\"{}...\"", t.substr(0, 64));
    return fmt::format("\"{}\"", t);
  }
  if (key.is_scalar() && !key.text().empty()) return key.text().substr(0, 64);
  return std::string(Node::kind_name(key.kind()));
}

struct Frame {
  Node node;
  std::string anchor;
  std::string tag;  // a local tag to wrap the collection in when it ends
  Node pending_key;
  bool has_key = false;
  // Collection levels below and at this node, plus one for the leaves; tags
  // add no level.
  size_t height = 2;
  std::unordered_set<std::string> key_set;
};

struct Anchor {
  Node node;
  size_t nodes = 0;
  size_t bytes = 0;
  size_t height = 1;
};

void measure(const Node& n, size_t& nodes, size_t& bytes) {
  // Iterative: the subtree may be deep.
  std::vector<const Node*> todo{&n};
  while (!todo.empty()) {
    const Node* cur = todo.back();
    todo.pop_back();
    ++nodes;
    bytes += cur->text().size();
    if (cur->is_sequence() || cur->is_tagged()) {
      for (const auto& item : cur->items()) todo.push_back(&item);
    } else if (cur->is_mapping()) {
      for (const auto& e : cur->entries()) {
        todo.push_back(&e.key);
        todo.push_back(&e.value);
      }
    }
  }
}

// How many entries the merge keys of a mapping may bring in (`<<: *x` or
// `<<: [*x, *y]`), so that the mapping is sized for them once: growing each
// merging proxy entry of a large profile afterwards cost a tenth of its
// parse.
size_t merged_entries(const Node::Mapping& entries) {
  size_t extra = 0;
  for (const auto& e : entries) {
    if (!e.key.is_string() || e.key.text() != "<<") continue;
    if (e.value.is_mapping()) extra += e.value.size();
    if (!e.value.is_sequence()) continue;
    for (const auto& item : e.value.items()) extra += item.is_mapping() ? item.size() : 0;
  }
  return extra;
}

class TreeBuilder {
 public:
  explicit TreeBuilder(const ParseLimits& limits) : limits_(limits) {}

  Result<void> on_event(const yaml_event_t& ev);
  bool finished() const { return stream_done_; }
  bool has_document() const { return documents_ > 0; }
  Node take_root() { return std::move(root_); }

 private:
  Result<void> on_scalar(const yaml_event_t& ev);
  Result<void> on_alias(const yaml_event_t& ev);
  Result<void> open_collection(Node node, const unsigned char* anchor, const unsigned char* tag,
                               Mark mark);
  Result<void> close_collection(Mark mark);
  Result<void> complete(Node node, std::string anchor, size_t height, Mark mark);
  Result<void> add_to_mapping(Frame& frame, Node value, Mark mark);
  Result<void> charge(size_t nodes, size_t bytes, Mark mark);

  const ParseLimits& limits_;
  std::vector<Frame> stack_;
  // Entries of the open mapping at each depth, gathered here and moved into
  // an exactly sized mapping when it closes: growing every small mapping of
  // a large profile entry by entry cost a fifth of its parse. The buffers
  // keep their capacity for the next mapping at the same depth.
  std::vector<Node::Mapping> entries_by_depth_;
  std::unordered_map<std::string, Anchor> anchors_;
  Node root_;
  size_t documents_ = 0;
  bool in_document_ = false;
  bool stream_done_ = false;
  size_t copied_nodes_ = 0;
  size_t copied_bytes_ = 0;
};

Result<void> TreeBuilder::on_event(const yaml_event_t& ev) {
  Mark mark = to_mark(ev.start_mark);
  switch (ev.type) {
    case YAML_STREAM_START_EVENT: return ok();
    case YAML_STREAM_END_EVENT:
      stream_done_ = true;
      if (documents_ == 0) return failure("EOF while parsing a value");
      return ok();
    case YAML_DOCUMENT_START_EVENT:
      if (documents_ > 0) {
        return failure("deserializing from YAML containing more than one document is not supported");
      }
      in_document_ = true;
      return ok();
    case YAML_DOCUMENT_END_EVENT:
      in_document_ = false;
      ++documents_;
      return ok();
    case YAML_SCALAR_EVENT: return on_scalar(ev);
    case YAML_ALIAS_EVENT: return on_alias(ev);
    case YAML_SEQUENCE_START_EVENT:
      return open_collection(Node::sequence(mark), ev.data.sequence_start.anchor,
                             ev.data.sequence_start.tag, mark);
    case YAML_MAPPING_START_EVENT:
      return open_collection(Node::mapping(mark), ev.data.mapping_start.anchor,
                             ev.data.mapping_start.tag, mark);
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: return close_collection(mark);
    case YAML_NO_EVENT: return ok();
  }
  return ok();
}

ScalarStyle to_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

Result<void> TreeBuilder::on_scalar(const yaml_event_t& ev) {
  Mark mark = to_mark(ev.start_mark);
  const auto& s = ev.data.scalar;
  if (s.length > limits_.max_scalar_bytes) {
    return failure(fmt::format("scalar of {} bytes exceeds the limit of {} bytes{}", s.length,
                               limits_.max_scalar_bytes, at(mark)));
  }
  std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
  ScalarStyle style = to_style(s.style);
  std::string_view tag = s.tag ? std::string_view(reinterpret_cast<const char*>(s.tag)) : "";

  Node node;
  bool plain = style == ScalarStyle::Plain;
  if (tag.empty()) {
    node = plain ? resolve_plain_scalar(text, mark) : Node::string(std::string(text), mark, style);
  } else if (tag == "!") {
    node = Node::string(std::string(text), mark, style);
  } else if (tag.starts_with(kCoreTagPrefix)) {
    std::string_view core = tag.substr(kCoreTagPrefix.size());
    if (core == "str") {
      node = Node::string(std::string(text), mark, style);
    } else {
      node = resolve_plain_scalar(text, mark);
      bool fits = (core == "null" && node.is_null()) || (core == "bool" && node.is_bool()) ||
                  (core == "int" && node.is_int()) ||
                  (core == "float" && node.is_number());
      if (core == "float" && node.is_int()) node = Node::floating(node.as_double(), mark);
      if (!fits) {
        return failure(fmt::format("invalid value for tag !!{}{}", core.substr(0, 32), at(mark)));
      }
    }
  } else {
    Node inner = plain ? resolve_plain_scalar(text, mark) : Node::string(std::string(text), mark, style);
    std::string name(tag.starts_with('!') ? tag.substr(1) : tag);
    node = Node::tagged(std::move(name), std::move(inner), mark);
  }
  std::string anchor = s.anchor ? reinterpret_cast<const char*>(s.anchor) : "";
  return complete(std::move(node), std::move(anchor), 1, mark);
}

Result<void> TreeBuilder::charge(size_t nodes, size_t bytes, Mark mark) {
  copied_nodes_ += nodes;
  copied_bytes_ += bytes;
  if (copied_nodes_ > limits_.max_alias_nodes || copied_bytes_ > limits_.max_alias_bytes) {
    return failure("repetition limit exceeded" + at(mark));
  }
  return ok();
}

Result<void> TreeBuilder::on_alias(const yaml_event_t& ev) {
  Mark mark = to_mark(ev.start_mark);
  auto it = anchors_.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
  if (it == anchors_.end()) return failure("unknown anchor" + at(mark));
  const Anchor& a = it->second;
  // Heights count the leaf level too, hence the one extra.
  if (stack_.size() + a.height > limits_.max_depth + 1) {
    return failure("recursion limit exceeded" + at(mark));
  }
  SKARN_TRY_VOID(charge(a.nodes, a.bytes, mark));
  return complete(a.node, {}, a.height, mark);
}

Result<void> TreeBuilder::open_collection(Node node, const unsigned char* anchor,
                                          const unsigned char* tag, Mark mark) {
  if (stack_.size() >= limits_.max_depth) return failure("recursion limit exceeded" + at(mark));
  Frame frame;
  frame.node = std::move(node);
  if (anchor) frame.anchor = reinterpret_cast<const char*>(anchor);
  if (tag) {
    std::string_view t(reinterpret_cast<const char*>(tag));
    if (t != "!" && !t.starts_with(kCoreTagPrefix)) {
      frame.tag = std::string(t.starts_with('!') ? t.substr(1) : t);
    }
  }
  if (frame.node.is_mapping()) {
    if (entries_by_depth_.size() <= stack_.size()) entries_by_depth_.resize(stack_.size() + 1);
    entries_by_depth_[stack_.size()].clear();
  }
  stack_.push_back(std::move(frame));
  return ok();
}

Result<void> TreeBuilder::close_collection(Mark mark) {
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  if (frame.has_key) {  // libyaml never ends a mapping after a lone key
    return failure("mapping ended after a key without value" + at(mark));
  }
  Node node = std::move(frame.node);
  if (node.is_mapping()) {
    Node::Mapping& gathered = entries_by_depth_[stack_.size()];
    node.entries().reserve(gathered.size() + merged_entries(gathered));
    for (auto& e : gathered) node.entries().push_back(std::move(e));
    gathered.clear();
  }
  size_t height = frame.height;
  if (!frame.tag.empty()) {
    Mark m = node.mark();
    node = Node::tagged(std::move(frame.tag), std::move(node), m);
  }
  return complete(std::move(node), std::move(frame.anchor), height, mark);
}

Result<void> TreeBuilder::add_to_mapping(Frame& frame, Node value, Mark mark) {
  const Node& key = frame.pending_key;
  Node::Mapping& entries = entries_by_depth_[stack_.size() - 1];
  bool duplicate = false;
  if (entries.size() < kLinearKeyScan) {
    for (const auto& e : entries) {
      if (e.key == key) {
        duplicate = true;
        break;
      }
    }
  } else {
    if (frame.key_set.empty()) {
      for (const auto& e : entries) {
        std::string c;
        append_canonical_key(e.key, c);
        frame.key_set.insert(std::move(c));
      }
    }
    std::string c;
    append_canonical_key(key, c);
    duplicate = !frame.key_set.insert(std::move(c)).second;
  }
  if (duplicate) {
    return failure(fmt::format("duplicate entry with key {}{}", describe_key(key), at(key.mark())));
  }
  entries.push_back({std::move(frame.pending_key), std::move(value)});
  frame.pending_key = Node();
  frame.has_key = false;
  return ok();
}

Result<void> TreeBuilder::complete(Node node, std::string anchor, size_t height, Mark mark) {
  if (!anchor.empty()) {
    Anchor a;
    measure(node, a.nodes, a.bytes);
    SKARN_TRY_VOID(charge(a.nodes, a.bytes, mark));
    a.node = node;
    a.height = height;
    anchors_[std::move(anchor)] = std::move(a);
  }
  if (stack_.empty()) {
    root_ = std::move(node);
    return ok();
  }
  Frame& parent = stack_.back();
  parent.height = std::max(parent.height, height + 1);
  if (parent.node.is_sequence()) {
    parent.node.push_back(std::move(node));
    return ok();
  }
  if (!parent.has_key) {
    parent.pending_key = std::move(node);
    parent.has_key = true;
    return ok();
  }
  return add_to_mapping(parent, std::move(node), mark);
}

std::string parser_reason(const yaml_parser_t& p) {
  std::string reason = p.problem ? p.problem : "invalid YAML";
  if (p.error == YAML_READER_ERROR) {
    reason += fmt::format(" at byte {}", p.problem_offset);
    return reason;
  }
  reason += at(to_mark(p.problem_mark));
  if (p.context) reason += fmt::format(", {}{}", p.context, at(to_mark(p.context_mark)));
  return reason;
}

}  // namespace

Result<Node> parse_document(std::string_view text, const ParseLimits& limits) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return failure("out of memory");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  TreeBuilder builder(limits);
  Result<void> status;
  while (!builder.finished()) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      status = failure(parser_reason(parser));
      break;
    }
    status = builder.on_event(event);
    yaml_event_delete(&event);
    if (!status.ok()) break;
  }
  yaml_parser_delete(&parser);
  if (!status.ok()) return std::move(status).error();
  return builder.take_root();
}

}  // namespace skarn::config::yaml
