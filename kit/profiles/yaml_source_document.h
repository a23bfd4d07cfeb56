#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.h"

// A YAML text read as a tree that remembers where every node stands in the
// text, with its anchor, tag and style, and aliases kept as references. The
// editor below changes single nodes in place and leaves every other byte as
// the user wrote it: comments, anchors, merge keys, keys the app does not
// know and the layout all survive an edit.
namespace kit {

struct YamlSourceNode {
  enum class Kind : std::uint8_t { scalar, sequence, mapping, alias };
  enum class ScalarStyle : std::uint8_t { plain, quoted, block };

  Kind kind = Kind::scalar;
  bool flow = false;  // a collection written in [ ] or { }
  ScalarStyle style = ScalarStyle::plain;
  std::string anchor;  // without '&'
  std::string tag;     // as libyaml reports it, e.g. "!foo"; empty when none
  std::string value;   // a scalar's text; an alias's anchor name
  // Byte span in the text; the anchor and tag are inside it. A block
  // collection ends where its last element ends.
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint32_t line = 0;    // 1-based, of `begin`
  std::size_t parent = SIZE_MAX;
  std::size_t target = SIZE_MAX;  // an alias's node
  // Sequence: the items. Mapping: key, value, key, value ...
  std::vector<std::size_t> children;
};

class YamlSourceDocument {
 public:
  static constexpr std::size_t kMaximumDepth = 128;
  static constexpr std::size_t kMaximumNodes = 1'000'000;
  // Alias expansion when writing flow text stops here.
  static constexpr std::size_t kMaximumWrittenBytes = 32u << 20;

  // Exactly one document. "invalidProfile" with libyaml's reason and the
  // line where it stopped.
  static Result<YamlSourceDocument> parse(std::string_view text);

  const std::string& text() const { return text_; }
  std::size_t root() const { return root_; }
  const YamlSourceNode& node(std::size_t index) const { return nodes_[index]; }
  std::size_t size() const { return nodes_.size(); }

  // The node an alias stands for (itself for other nodes).
  std::size_t resolved(std::size_t index) const;
  // The value of `key` in a mapping: its own entries first, then those that
  // "<<" merges in (a mapping or a list of mappings, the first one winning),
  // as the engine's reader resolves them. Aliases on the way are followed,
  // the result is not.
  std::optional<std::size_t> find(std::size_t mapping, std::string_view key) const;
  // The same among the mapping's own entries only.
  std::optional<std::size_t> find_own(std::size_t mapping, std::string_view key) const;
  // A scalar's text with aliases followed; none for collections.
  std::optional<std::string> scalar(std::size_t index) const;
  // The items of a sequence with aliases followed (empty for others).
  std::vector<std::size_t> items(std::size_t index) const;
  // Whether `inner` is `outer` or lies inside it.
  bool contains(std::size_t outer, std::size_t inner) const;

  // The node in flow style on one line, aliases written out, anchors left
  // out, tags and scalar types kept ("443" stays quoted, 443 stays plain).
  // Fails when aliases would grow it past kMaximumWrittenBytes.
  Result<std::string> flow_text(std::size_t index) const;

 private:
  bool write_flow(std::size_t index, std::string& out, std::size_t depth) const;

  std::string text_;
  std::vector<YamlSourceNode> nodes_;
  std::size_t root_ = 0;
};

// A plain flow-safe scalar when `text` reads back as that same text,
// otherwise a double-quoted one.
std::string yaml_flow_scalar(std::string_view text);

// Edits to one document, applied together by `finish`. Every edit names
// nodes of the original document; edits must not overlap.
class YamlTextEditor {
 public:
  explicit YamlTextEditor(const YamlSourceDocument& document) : doc_(document) {}

  // Writes `flow_text` in place of the node (a scalar, an alias, a flow
  // collection, or a block collection that is a mapping's value); the
  // node's anchor and tag stay.
  Result<void> replace(std::size_t node, std::string flow_text);
  // Appends an item to a sequence.
  Result<void> append_item(std::size_t sequence, std::string flow_text);
  // Inserts items before the sequence's item at `position` (its size:
  // after the last one), in the order given.
  Result<void> insert_items(std::size_t sequence, std::size_t position, const std::vector<std::string>& flow_texts);
  // Appends an entry to a mapping.
  Result<void> append_entry(std::size_t mapping, std::string key_text, std::string flow_text);

  // The edited text. Aliases whose anchored node an edit changed, or that
  // point into or around a changed node, are written out with the meaning
  // they had, so nothing but the edited nodes changes.
  Result<std::string> finish() const;

 private:
  struct Edit {
    std::size_t begin = 0;
    std::size_t end = 0;  // == begin for an insertion
    std::string text;
    std::size_t node = SIZE_MAX;  // the replaced node
  };
  std::size_t line_indent_of(std::size_t position) const;
  std::string insertion_at(std::size_t& position, std::size_t indent, std::string_view line) const;

  const YamlSourceDocument& doc_;
  std::vector<Edit> edits_;
};

}  // namespace kit
