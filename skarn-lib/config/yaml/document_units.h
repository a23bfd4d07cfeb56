#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// A large profile's text cut into pieces that libyaml can read on their own
// and that give, put back together, the tree of the whole text: the
// top-level sections (a line that starts with a key at column 0 begins one)
// and, inside a section whose value is a long block sequence (proxies,
// rules), runs of its items (a line with the sequence's indentation and
// "- " begins one).
//
// A cut in the wrong place (inside a quoted text or a flow collection that
// spans lines) leaves a piece that libyaml rejects, so the caller reads the
// whole text in one piece whenever any piece fails.
namespace skarn::config::yaml {

struct DocumentUnit {
  size_t begin = 0;  // bytes of the text
  size_t end = 0;
  // Line breaks before `begin`: added to the lines libyaml counts.
  uint32_t line_offset = 0;
  // Items of the block sequence that the previous unit's section opened;
  // otherwise one or more top-level entries.
  bool continues_sequence = false;
  // Holds a '&' or '*' where an anchor or an alias could start. Never false
  // for a unit that has one; sometimes true for one that has none (a '*' in
  // a comment).
  bool may_define_anchor = false;
  bool may_use_alias = false;
};

// Empty when the text is not cut: a top level that is not a block mapping
// of plain keys, document markers or directives, line breaks other than
// "\n" and "\r\n" (libyaml counts more), a byte order mark other than
// UTF-8's, or a single unit. Units are at least `target_bytes` long where
// the text allows, except the last of a section.
std::vector<DocumentUnit> split_document_units(std::string_view text, size_t target_bytes);

}  // namespace skarn::config::yaml
