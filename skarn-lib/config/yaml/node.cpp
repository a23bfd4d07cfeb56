/*
 * Builds, reads, compares and serializes the nodes of the document tree. The factories set the
 * kind first and then the one payload that belongs to it: a number in the shared union, text or a
 * tag name in text_, child nodes in children_. The accessors test the kind before they touch the
 * union, because the same bytes hold a signed, an unsigned or a floating value. operator== and
 * append_canonical_key both recurse through nested nodes and leave marks and styles out.
 */
#include "skarn-lib/config/yaml/node.h"

#include <fmt/format.h>

#include <cmath>

namespace skarn::config::yaml {

Node Node::null(Mark mark) { return Node(NodeKind::Null, mark); }

Node Node::boolean(bool value, Mark mark) {
  Node n(NodeKind::Bool, mark);
  n.bool_ = value;
  return n;
}

Node Node::integer(int64_t value, Mark mark) {
  Node n(NodeKind::Int, mark);
  // The flag tells readers which union member to use. A value of zero or more is read as unsigned,
  // so integer(5) equals unsigned_integer(5).
  n.negative_ = value < 0;
  n.i64_ = value;
  return n;
}

Node Node::unsigned_integer(uint64_t value, Mark mark) {
  Node n(NodeKind::Int, mark);
  n.u64_ = value;
  return n;
}

Node Node::floating(double value, Mark mark) {
  Node n(NodeKind::Float, mark);
  n.f64_ = value;
  return n;
}

Node Node::string(std::string value, Mark mark, ScalarStyle style) {
  Node n(NodeKind::String, mark);
  n.style_ = style;
  n.text_ = std::move(value);
  return n;
}

Node Node::sequence(Mark mark) { return Node(NodeKind::Sequence, mark); }

Node Node::mapping(Mark mark) { return Node(NodeKind::Mapping, mark); }

Node Node::tagged(std::string tag, Node value, Mark mark) {
  Node n(NodeKind::Tagged, mark);
  n.text_ = std::move(tag);
  // A tagged node has exactly one child; tagged_value() takes the front of the list without a
  // check and relies on this.
  n.children_.push_back(std::move(value));
  return n;
}

std::optional<int64_t> Node::as_i64() const {
  if (kind_ != NodeKind::Int) return std::nullopt;
  if (negative_) return i64_;
  // 9223372036854775807 still fits and is returned; 9223372036854775808 gives nullopt.
  if (u64_ > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(u64_);
}

std::optional<uint64_t> Node::as_u64() const {
  if (kind_ != NodeKind::Int || negative_) return std::nullopt;
  return u64_;
}

double Node::as_double() const {
  if (kind_ == NodeKind::Float) return f64_;
  // Integers beyond 2^53 may be rounded here, so exact values have to be read with as_i64 or
  // as_u64.
  if (kind_ == NodeKind::Int) return negative_ ? static_cast<double>(i64_) : static_cast<double>(u64_);
  return 0;
}

// Tags can be nested, so this goes down until it meets a node of another kind; an untagged node
// returns itself. The reference points into this tree and lives no longer than it does.
const Node& Node::untagged() const {
  const Node* n = this;
  while (n->is_tagged()) n = &n->tagged_value();
  return *n;
}

// Appends without looking for an equal key; a caller that needs unique keys checks first, as
// merge_into does.
void Node::insert(Node key, Node value) { entries_.push_back({std::move(key), std::move(value)}); }

const Node* Node::find(std::string_view key) const {
  if (kind_ != NodeKind::Mapping) return nullptr;
  for (const auto& e : entries_) {
    if (e.key.is_string() && e.key.text_ == key) return &e.value;
  }
  return nullptr;
}

Node* Node::find(std::string_view key) {
  // The const_cast takes off only the const that the inner cast put on, as this overload runs on a
  // node that is not const.
  return const_cast<Node*>(static_cast<const Node*>(this)->find(key));
}

// A tagged node gives 0 although it stores a child.
size_t Node::size() const {
  if (kind_ == NodeKind::Sequence) return children_.size();
  if (kind_ == NodeKind::Mapping) return entries_.size();
  return 0;
}

std::string_view Node::kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::Null: return "null";
    case NodeKind::Bool: return "boolean";
    case NodeKind::Int: return "integer";
    case NodeKind::Float: return "floating point";
    case NodeKind::String: return "string";
    case NodeKind::Sequence: return "sequence";
    case NodeKind::Mapping: return "map";
    case NodeKind::Tagged: return "tagged value";
  }
  return "value";
}

bool operator==(const Node& a, const Node& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case NodeKind::Null: return true;
    case NodeKind::Bool: return a.bool_ == b.bool_;
    // Both signs are compared through the same 64 bits, so the flag is needed: -1 and
    // 18446744073709551615 have equal bits and differ only in negative_.
    case NodeKind::Int: return a.negative_ == b.negative_ && a.u64_ == b.u64_;
    case NodeKind::Float:
      return a.f64_ == b.f64_ || (std::isnan(a.f64_) && std::isnan(b.f64_));
    case NodeKind::String: return a.text_ == b.text_;
    case NodeKind::Sequence: return a.children_ == b.children_;
    // Order counts: {a: 1, b: 2} and {b: 2, a: 1} are not equal.
    case NodeKind::Mapping: {
      if (a.entries_.size() != b.entries_.size()) return false;
      for (size_t i = 0; i < a.entries_.size(); ++i) {
        if (!(a.entries_[i].key == b.entries_[i].key) ||
            !(a.entries_[i].value == b.entries_[i].value)) {
          return false;
        }
      }
      return true;
    }
    case NodeKind::Tagged: return a.text_ == b.text_ && a.children_ == b.children_;
  }
  return false;
}

void append_canonical_key(const Node& n, std::string& out) {
  // The kind comes first as one digit, so the integer 1 gives "21" and the text "1" gives "41:1".
  // The digit follows the order of NodeKind, and one character is enough for up to ten kinds.
  out += static_cast<char>('0' + static_cast<int>(n.kind()));
  switch (n.kind()) {
    case NodeKind::Null: break;
    case NodeKind::Bool: out += n.as_bool() ? '1' : '0'; break;
    case NodeKind::Int:
      // Neither optional can be empty here: a negative integer is held as int64 and any other as
      // uint64.
      out += n.is_negative() ? std::to_string(*n.as_i64()) : std::to_string(*n.as_u64());
      break;
    case NodeKind::Float:
      out += std::isnan(n.as_double()) ? std::string("nan") : fmt::format("{}", n.as_double());
      break;
    case NodeKind::String:
      // The length in bytes goes before the text, so "ab" gives "42:ab" and a colon or digit
      // inside the text is not taken for structure.
      out += std::to_string(n.text().size());
      out += ':';
      out += n.text();
      break;
    case NodeKind::Sequence:
      out += std::to_string(n.size());
      for (const auto& item : n.items()) append_canonical_key(item, out);
      break;
    case NodeKind::Mapping:
      out += std::to_string(n.size());
      for (const auto& e : n.entries()) {
        append_canonical_key(e.key, out);
        append_canonical_key(e.value, out);
      }
      break;
    case NodeKind::Tagged:
      out += std::to_string(n.tag().size());
      out += ':';
      out += n.tag();
      append_canonical_key(n.tagged_value(), out);
      break;
  }
}

}  // namespace skarn::config::yaml
