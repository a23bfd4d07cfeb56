#pragma once

#include <cstddef>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"

namespace skarn::config::yaml {

// Bounds that keep a hostile profile from exhausting memory, time or stack.
struct ParseLimits {
  // Collections open at once (a sequence in a mapping in ... ).
  size_t max_depth = 128;
  // Nodes that anchors and aliases may copy in total.
  size_t max_alias_nodes = 1'000'000;
  // Scalar bytes that anchors and aliases may copy in total.
  size_t max_alias_bytes = 64u << 20;
  // Bytes of one scalar.
  size_t max_scalar_bytes = 1u << 20;
};

// Reads `text` as exactly one YAML document into a tree. Aliases become
// copies of their anchor's node; merge keys ("<<") are left as they are
// (see merge.h).
//
// The error is InvalidConfig whose text is the reason alone, with the line
// and column where known, e.g.
//   "duplicate entry with key \"port\" at line 3 column 1"
//   "EOF while parsing a value"
//   "deserializing from YAML containing more than one document is not supported"
//   "unknown anchor at line 2 column 7"
//   "recursion limit exceeded at line 130 column 3"
//   "repetition limit exceeded at line 9 column 5"
// It never contains the profile text beyond what libyaml quotes.
//
// A large text is read in pieces on a few threads (document_units.h); the
// tree, its marks and every error are those of reading it in one piece.
Result<Node> parse_document(std::string_view text, const ParseLimits& limits = {});

// Reads `text` in one piece on the calling thread, whatever its size.
Result<Node> parse_document_whole(std::string_view text, const ParseLimits& limits = {});

}  // namespace skarn::config::yaml
