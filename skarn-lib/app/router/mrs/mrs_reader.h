#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/succinct_set/cidr_trie.h"
#include "skarn-lib/common/succinct_set/domain_set.h"

namespace skarn::router {

// What a rule set holds; the byte values are those of the MRS file.
enum class RuleSetBehavior : uint8_t { Domain = 0, Ipcidr = 1, Classical = 2 };

// "Domain", "Ipcidr" or "Classical".
std::string_view behavior_name(RuleSetBehavior behavior);

// The content of an MRS rule set: a domain set or a network trie.
using MrsContent = std::variant<DomainSet, CidrTrie>;

// Reads a zstd-compressed MRS rule set of the `expected` behavior for the
// provider `provider`. The file is decompressed as a stream and read field
// by field. Errors (kind Other) carry the reader's own texts, followed by
// ": " and the decompressor's error when the stream itself was damaged.
// Word counts of the two bitmaps are bounded by what the largest allowed
// Labels array can need.
Result<MrsContent> read_mrs(std::string_view compressed, std::string_view provider, RuleSetBehavior expected);

}  // namespace skarn::router
