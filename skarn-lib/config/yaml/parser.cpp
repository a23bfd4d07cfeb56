#include "skarn-lib/config/yaml/parser.h"

#include <fmt/format.h>
#include <yaml.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "skarn-lib/common/utils/parallel_indexed.h"
#include "skarn-lib/config/yaml/document_units.h"
#include "skarn-lib/config/yaml/scalar_resolver.h"

namespace skarn::config::yaml {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// Mappings up to this size find duplicate keys by comparing; larger ones
// keep a hash set of the keys' canonical forms.
constexpr size_t kLinearKeyScan = 16;

Mark to_mark(const yaml_mark_t& m, uint32_t line_offset = 0) {
  return Mark{static_cast<uint32_t>(m.line + 1) + line_offset, static_cast<uint32_t>(m.column + 1)};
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
// Shared: a unit of a text read in pieces hands its anchors to the units
// after it, read on other threads.
using AnchorTable = std::unordered_map<std::string, std::shared_ptr<const Anchor>>;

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

// Where a piece of a larger text sits in it (document_units.h): the lines
// before it, the collections open around it, and the anchors defined before
// it.
struct UnitContext {
  uint32_t line_offset = 0;
  size_t depth_offset = 0;
  const AnchorTable* earlier_anchors = nullptr;
};

class TreeBuilder {
 public:
  explicit TreeBuilder(const ParseLimits& limits, UnitContext unit = {}) : limits_(limits), unit_(unit) {}

  Result<void> on_event(const yaml_event_t& ev);
  bool finished() const { return stream_done_; }
  bool has_document() const { return documents_ > 0; }
  Node take_root() { return std::move(root_); }
  // The anchors this text defined, each name's last definition.
  const AnchorTable& anchors() const { return anchors_; }
  size_t copied_nodes() const { return copied_nodes_; }
  size_t copied_bytes() const { return copied_bytes_; }

 private:
  Result<void> on_scalar(const yaml_event_t& ev);
  Result<void> on_alias(const yaml_event_t& ev);
  Result<void> open_collection(Node node, const unsigned char* anchor, const unsigned char* tag,
                               Mark mark);
  Result<void> close_collection(Mark mark);
  Result<void> complete(Node node, std::string anchor, size_t height, Mark mark);
  Result<void> add_to_mapping(Frame& frame, Node value, Mark mark);
  Result<void> charge(size_t nodes, size_t bytes, Mark mark);

  Mark mark_of(const yaml_mark_t& m) const { return to_mark(m, unit_.line_offset); }
  size_t depth() const { return stack_.size() + unit_.depth_offset; }

  const ParseLimits& limits_;
  UnitContext unit_;
  std::vector<Frame> stack_;
  // Entries of the open mapping at each depth, gathered here and moved into
  // an exactly sized mapping when it closes: growing every small mapping of
  // a large profile entry by entry cost a fifth of its parse. The buffers
  // keep their capacity for the next mapping at the same depth.
  std::vector<Node::Mapping> entries_by_depth_;
  AnchorTable anchors_;
  Node root_;
  size_t documents_ = 0;
  bool in_document_ = false;
  bool stream_done_ = false;
  size_t copied_nodes_ = 0;
  size_t copied_bytes_ = 0;
};

Result<void> TreeBuilder::on_event(const yaml_event_t& ev) {
  Mark mark = mark_of(ev.start_mark);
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
  Mark mark = mark_of(ev.start_mark);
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
  Mark mark = mark_of(ev.start_mark);
  const char* name = reinterpret_cast<const char*>(ev.data.alias.anchor);
  const Anchor* found = nullptr;
  if (auto it = anchors_.find(name); it != anchors_.end()) {
    found = it->second.get();
  } else if (unit_.earlier_anchors) {
    if (auto e = unit_.earlier_anchors->find(name); e != unit_.earlier_anchors->end()) found = e->second.get();
  }
  if (!found) return failure("unknown anchor" + at(mark));
  const Anchor& a = *found;
  // Heights count the leaf level too, hence the one extra.
  if (depth() + a.height > limits_.max_depth + 1) {
    return failure("recursion limit exceeded" + at(mark));
  }
  SKARN_TRY_VOID(charge(a.nodes, a.bytes, mark));
  return complete(a.node, {}, a.height, mark);
}

Result<void> TreeBuilder::open_collection(Node node, const unsigned char* anchor,
                                          const unsigned char* tag, Mark mark) {
  if (depth() >= limits_.max_depth) return failure("recursion limit exceeded" + at(mark));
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
    auto a = std::make_shared<Anchor>();
    measure(node, a->nodes, a->bytes);
    SKARN_TRY_VOID(charge(a->nodes, a->bytes, mark));
    a->node = node;
    a->height = height;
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

struct ParsedUnit {
  Node root;
  AnchorTable anchors;
  size_t copied_nodes = 0;
  size_t copied_bytes = 0;
};

Result<ParsedUnit> parse_unit(std::string_view text, const ParseLimits& limits, UnitContext unit) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return failure("out of memory");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  TreeBuilder builder(limits, unit);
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
  ParsedUnit out;
  out.root = builder.take_root();
  out.anchors = builder.anchors();
  out.copied_nodes = builder.copied_nodes();
  out.copied_bytes = builder.copied_bytes();
  return out;
}

// Texts below this size are read in one piece: threads would not pay.
constexpr size_t kUnitsFromBytes = 1u << 20;
constexpr size_t kMinUnitBytes = 128u << 10;

// Reads a large text in units on a few threads (document_units.h) and puts
// their trees together. nullopt when the text is not cut or anything about
// the pieces is not exactly what reading the whole text gives: a piece that
// fails, a top-level key that two pieces hold, a piece of another shape
// than its place needs, the alias limits summed over the pieces. The caller
// then reads the whole text, which gives the result or the error as always.
std::optional<Node> parse_in_units(std::string_view text, const ParseLimits& limits) {
  size_t workers = utils::parallel_workers();
  if (workers < 2 || text.size() < kUnitsFromBytes) return std::nullopt;
  auto units = split_document_units(text, std::max(kMinUnitBytes, text.size() / (workers * 4)));
  if (units.empty()) return std::nullopt;

  const size_t n = units.size();
  std::vector<std::optional<ParsedUnit>> parsed(n);
  std::vector<char> done(n, 0);
  bool failed = false;
  std::mutex mutex;
  std::condition_variable finished;
  auto earlier_definers_done = [&](size_t i) {
    for (size_t j = 0; j < i; ++j) {
      if (units[j].may_define_anchor && !done[j]) return false;
    }
    return true;
  };
  utils::run_indexed(n, workers, [&](size_t i) {
    const DocumentUnit& u = units[i];
    AnchorTable earlier;
    UnitContext context{u.line_offset, u.continues_sequence ? 1u : 0u, nullptr};
    bool give_up = false;
    if (u.may_use_alias) {
      // Aliases copy what the anchors before this piece held: wait for the
      // pieces that may define them, and take their anchors in text order.
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return failed || earlier_definers_done(i); });
      give_up = failed;
      if (!give_up) {
        for (size_t j = 0; j < i; ++j) {
          if (!units[j].may_define_anchor) continue;
          for (const auto& [name, anchor] : parsed[j]->anchors) earlier[name] = anchor;
        }
        context.earlier_anchors = &earlier;
      }
    }
    std::optional<ParsedUnit> result;
    auto finish = [&] {
      std::lock_guard lock(mutex);
      if (!result) failed = true;
      parsed[i] = std::move(result);
      done[i] = 1;
      finished.notify_all();
    };
    if (!give_up) {
      try {
        auto r = parse_unit(text.substr(u.begin, u.end - u.begin), limits, context);
        if (r.ok()) result = std::move(r).value();
      } catch (...) {
        finish();  // a piece waiting for this one's anchors must not wait forever
        throw;
      }
    }
    finish();
  });
  if (failed) return std::nullopt;

  size_t copied_nodes = 0;
  size_t copied_bytes = 0;
  for (const auto& p : parsed) {
    copied_nodes += p->copied_nodes;
    copied_bytes += p->copied_bytes;
  }
  if (copied_nodes > limits.max_alias_nodes || copied_bytes > limits.max_alias_bytes) return std::nullopt;

  std::vector<size_t> own_entries(n);
  size_t entries = 0;
  for (size_t i = 0; i < n; ++i) {
    own_entries[i] = parsed[i]->root.is_mapping() ? parsed[i]->root.size() : 0;
    entries += own_entries[i];
  }
  Node root = std::move(parsed[0]->root);
  if (!root.is_mapping()) return std::nullopt;
  root.entries().reserve(entries);
  for (size_t i = 1; i < n; ++i) {
    Node& piece = parsed[i]->root;
    if (units[i].continues_sequence) {
      // The section this piece continues is the previous piece's one entry.
      bool opened = units[i - 1].continues_sequence || own_entries[i - 1] == 1;
      if (!piece.is_sequence() || !opened || root.entries().empty() || !root.entries().back().value.is_sequence()) {
        return std::nullopt;
      }
      auto& items = root.entries().back().value.items();
      if (!units[i - 1].continues_sequence) {
        // Sized once for the whole run: growing a 50,000-item list piece by
        // piece moved it a dozen times.
        size_t total = items.size();
        for (size_t k = i; k < n && units[k].continues_sequence; ++k) total += parsed[k]->root.size();
        items.reserve(total);
      }
      for (auto& item : piece.items()) items.push_back(std::move(item));
      continue;
    }
    if (!piece.is_mapping()) return std::nullopt;
    for (auto& e : piece.entries()) {
      for (const auto& have : root.entries()) {
        if (have.key == e.key) return std::nullopt;
      }
      root.entries().push_back(std::move(e));
    }
  }
  return root;
}

}  // namespace

Result<Node> parse_document(std::string_view text, const ParseLimits& limits) {
  if (auto pieced = parse_in_units(text, limits)) return std::move(*pieced);
  return parse_document_whole(text, limits);
}

Result<Node> parse_document_whole(std::string_view text, const ParseLimits& limits) {
  SKARN_TRY(ParsedUnit whole, parse_unit(text, limits, {}));
  return std::move(whole.root);
}

}  // namespace skarn::config::yaml
