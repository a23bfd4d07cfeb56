#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The profile's document tree: what the YAML parser builds from libyaml's
// events and what every section reader walks.
//
// A node is one of: null, boolean, integer, floating-point number, text,
// sequence, mapping (entries in document order) or tagged value (a local tag
// such as `!foo` with its inner node). Plain scalars are resolved to null,
// boolean, integer or float by the YAML 1.2 core rules ("~", "true", "0x1F",
// "1e3", ".inf" ...); quoted and block scalars are always text, so a quoted
// "443" stays the text "443". Every node carries the line and column where it
// starts, and scalars keep their source text and style.
namespace skarn::config::yaml {

// 1-based position in the profile text; 0 when unknown (built by code).
struct Mark {
  uint32_t line = 0;
  uint32_t column = 0;
  bool known() const { return line != 0; }
};

enum class NodeKind : uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };

// How a scalar was written. Collections have ScalarStyle::None.
enum class ScalarStyle : uint8_t { None, Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

class Node {
 public:
  struct Entry;
  using Sequence = std::vector<Node>;
  using Mapping = std::vector<Entry>;

  Node() = default;  // null

  static Node null(Mark mark = {});
  static Node boolean(bool value, Mark mark = {});
  static Node integer(int64_t value, Mark mark = {});
  static Node unsigned_integer(uint64_t value, Mark mark = {});
  static Node floating(double value, Mark mark = {});
  static Node string(std::string value, Mark mark = {},
                     ScalarStyle style = ScalarStyle::DoubleQuoted);
  static Node sequence(Mark mark = {});
  static Node mapping(Mark mark = {});
  // `tag` is written without its leading '!' ("foo" for `!foo`).
  static Node tagged(std::string tag, Node value, Mark mark = {});

  NodeKind kind() const { return kind_; }
  Mark mark() const { return mark_; }
  ScalarStyle style() const { return style_; }

  bool is_null() const { return kind_ == NodeKind::Null; }
  bool is_bool() const { return kind_ == NodeKind::Bool; }
  bool is_int() const { return kind_ == NodeKind::Int; }
  bool is_float() const { return kind_ == NodeKind::Float; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return kind_ == NodeKind::String; }
  bool is_scalar() const { return kind_ <= NodeKind::String; }
  bool is_sequence() const { return kind_ == NodeKind::Sequence; }
  bool is_mapping() const { return kind_ == NodeKind::Mapping; }
  bool is_tagged() const { return kind_ == NodeKind::Tagged; }

  // Bool only.
  bool as_bool() const { return bool_; }
  // Int only. An integer is either negative (fits int64) or not (fits uint64).
  bool is_negative() const { return negative_; }
  // The integer when it fits; nullopt otherwise (or when not an Int).
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  // Float, or Int converted.
  double as_double() const;

  // String: the text. Other scalars: the source text as written ("0x1F",
  // "True", "~"; empty for a node built by code). Tagged: empty.
  const std::string& text() const { return text_; }

  // Records how a scalar other than a text was written (the parser does).
  void set_source_text(std::string text, ScalarStyle style = ScalarStyle::Plain) {
    text_ = std::move(text);
    style_ = style;
  }

  // Tagged only: the tag without '!' and the inner node.
  const std::string& tag() const { return text_; }
  const Node& tagged_value() const { return children_.front(); }
  Node& tagged_value() { return children_.front(); }
  // This node with every tag around it removed.
  const Node& untagged() const;

  // Sequence only.
  const Sequence& items() const { return children_; }
  Sequence& items() { return children_; }
  void push_back(Node item);

  // Mapping only; entries in document order.
  const Mapping& entries() const { return entries_; }
  Mapping& entries() { return entries_; }
  void insert(Node key, Node value);
  // The value of the first entry whose key is the text `key` (quoting does
  // not matter); nullptr when there is none or this is not a mapping.
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);

  // Number of elements (sequence) or entries (mapping); 0 for others.
  size_t size() const;

  // "null", "boolean", "integer", "floating point", "string", "sequence",
  // "map", "tagged value".
  static std::string_view kind_name(NodeKind kind);

  // Value equality as used for mapping keys: kinds and values must match,
  // marks and styles are ignored; an integer and a float never compare equal
  // and NaN equals NaN, so equality is an equivalence.
  friend bool operator==(const Node& a, const Node& b);

 private:
  Node(NodeKind kind, Mark mark);

  NodeKind kind_ = NodeKind::Null;
  ScalarStyle style_ = ScalarStyle::None;
  bool bool_ = false;
  bool negative_ = false;
  Mark mark_;
  union {
    uint64_t u64_ = 0;
    int64_t i64_;
    double f64_;
  };
  std::string text_;
  Sequence children_;  // sequence elements; a tagged value's inner node
  Mapping entries_;
};

struct Node::Entry {
  Node key;
  Node value;
};

// Defined here, where Entry is complete: constructing and moving a Node
// constructs and moves its entries.
inline Node::Node(NodeKind kind, Mark mark) : kind_(kind), mark_(mark) {}
inline void Node::push_back(Node item) { children_.push_back(std::move(item)); }

// Appends a text that two nodes share exactly when they are equal (==), for
// hashing keys.
void append_canonical_key(const Node& node, std::string& out);

// A mapping from text keys, in document order (hosts, providers ...).
template <typename T>
using OrderedMap = std::vector<std::pair<std::string, T>>;

}  // namespace skarn::config::yaml
