#pragma once

#include <string>
#include <string_view>

#include "kit/core/error.h"
#include "kit/profiles/vesk_node.h"

namespace kit {

// Share links of nodes: one URI per node, in the forms other clients paste
// ("vless://uuid@host:443?security=reality&...#name", SIP002 "ss://", the
// base64 JSON of "vmess://", "hy2://" ...).
//
// `parse` takes one link (blanks around it are ignored) and gives a node
// with a fresh id; the fields a link does not carry keep the values of a new
// node. Its errors carry the code "invalidShareLink" and a sentence that
// says what is wrong with the link, never the link's secrets; a scheme it
// does not know is "unsupportedShareLinkScheme" with the scheme (lower
// case) as its argument.
//
// `format` writes the canonical link of a node: parse(format(n)) equals n
// apart from the id, and format(parse(l)) gives back l for a link in the
// canonical form (parameters in a fixed order, empty ones left out).
struct VeskNodeURIParser {
  static Result<VeskNode> parse(std::string_view link);
  static std::string format(const VeskNode& node);
};

}  // namespace kit
