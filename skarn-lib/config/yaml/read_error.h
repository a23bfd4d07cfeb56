#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "skarn-lib/common/error.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

// The typed reader's errors. Each is an InvalidConfig whose text is
//   "<path>: <message> at line L column C"
// (no path prefix at the root, no position for a node built by code). The
// profile loader prefixes it with "could not parse config content: ".
//
// Messages (the stable texts section readers and tests rely on):
//   missing field `name`
//   duplicate field `port`
//   unknown variant `RULE`, expected one of `Global`, `global`, `Rule`
//     (one accepted name: "expected `a`"; two: "expected `a` or `b`")
//   invalid type: sequence, expected struct Config
//   invalid value: integer `70000`, expected u16
//   data did not match any variant of untagged enum StrOrNum
// and custom messages given by a section reader, unchanged.
namespace skarn::config::yaml {

// What an error says was found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map",
// "tagged value `!foo`".
std::string describe_unexpected(const Node& node);

// The bare message, without path and position.
std::string invalid_type_message(const Node& found, std::string_view expected);
std::string unknown_variant_message(std::string_view given,
                                    std::span<const std::string_view> expected);

// A message placed at `node` (its mark) under `path`.
SkarnError read_error(const Path& path, const Node& node, std::string_view message);
// The same for a position given separately (e.g. a key's mark).
SkarnError read_error_at(const Path& path, Mark mark, std::string_view message);

SkarnError invalid_type(const Path& path, const Node& found, std::string_view expected);
SkarnError invalid_value(const Path& path, const Node& found, std::string_view expected);
// `record` is the mapping that lacks the field.
SkarnError missing_field(const Path& path, const Node& record, std::string_view field);
// `key` is the second occurrence.
SkarnError duplicate_field(const Path& path, const Node& key, std::string_view field);
SkarnError unknown_variant(const Path& path, const Node& found, std::string_view given,
                           std::span<const std::string_view> expected);
SkarnError unknown_variant(const Path& path, const Node& found, std::string_view given,
                           std::initializer_list<std::string_view> expected);
SkarnError untagged_mismatch(const Path& path, const Node& found, std::string_view enum_name);

}  // namespace skarn::config::yaml
