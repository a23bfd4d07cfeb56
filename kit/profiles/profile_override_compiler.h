#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/core/error.h"
#include "kit/values/active_profile.h"

namespace kit {

// Why an override record cannot be stored.
struct ProfileOverrideError {
  enum class Kind : std::uint8_t {
    newerVersion,        // `version`
    duplicateGroupName,  // `groupName`
    tooManyGroups,
    tooManyKeywords,
    tooManyNodes,
    invalidKeyword,
    invalidGroupName,
    emptyGroup,
  };
  Kind kind = Kind::emptyGroup;
  std::string groupName;
  std::int64_t version = 0;

  // "newerVersion", "duplicateGroupName", ...
  std::string code() const;
  // The sentence shown to people, e.g. "Use at most 32 keywords."
  std::string userMessage() const;
  Error error() const { return make_error(code(), userMessage()); }

  bool operator==(const ProfileOverrideError&) const = default;
};

struct ProfileOverrideLimits {
  static constexpr std::int64_t kFormatVersion = 1;
  static constexpr std::size_t kMaximumGroups = 32;
  static constexpr std::size_t kMaximumKeywords = 32;  // per list
  static constexpr std::size_t kMaximumManualNodes = 512;
  static constexpr std::size_t kMaximumKeywordBytes = 64;
  static constexpr std::size_t kMaximumGroupNameBytes = 128;
};

// The record as it is stored: names and parents trimmed, empty keywords
// dropped, region codes upper-cased, version 1 when none was set. The first
// problem found is the error (its code is the case name).
Result<CustomProxyGroup> validated_custom_group(const CustomProxyGroup& group);
Result<ProfileOverride> validated_profile_override(const ProfileOverride& record);
// The error of a failed validation as the value above, when it is one.
std::optional<ProfileOverrideError> profile_override_error(const Error& error);

// The sheets' keyword lists: pieces between commas, semicolons (also their
// full-width forms) and line feeds, spaces and tabs trimmed, empty pieces
// dropped; case, order and repeats kept.
std::vector<std::string> override_keywords(std::string_view text);

struct ProfileOverrideDiagnostic {
  enum class Kind : std::uint8_t {
    nameConflict,        // a node or group of the profile already has the name; the group is left out
    missingParentGroup,  // the group to show it in is not in the profile; it stands alone
  };
  Kind kind = Kind::nameConflict;
  std::string groupName;

  bool operator==(const ProfileOverrideDiagnostic&) const = default;
};

struct ProfileOverrideCompilation {
  std::string yaml;
  std::vector<ProfileOverrideDiagnostic> diagnostics;
  // Member node names of every custom group written, in the record's order.
  std::vector<std::pair<std::string, std::vector<std::string>>> groupMembers;

  bool hasNameConflict(std::string_view group) const;
  // The members of a custom group; empty when it was not written.
  std::vector<std::string> membersOf(std::string_view group) const;
};

// Lays an override record over a profile text. Hidden nodes leave every
// group of the profile (they stay in the proxy list, so dialers that name
// them still work); a group left with no member gets DIRECT. Each custom
// group becomes a "select" group (the app runs the fastest and failover
// choices itself) after the profile's groups, holding the nodes that match
// its regions or include keywords, minus those matching an exclude keyword,
// plus its hand-picked nodes, in profile order; with no member it holds
// DIRECT. A group with a parent is listed first or last in that group.
// Only the nodes that change are rewritten: everything else of the text,
// comments, anchors and merge keys included, stays as written.
struct ProfileOverrideCompiler {
  // The names of the profile's proxy list, in order, repeats kept; none
  // when the text is not a profile.
  static std::vector<std::string> nodeNames(std::string_view yaml);
  // "invalidProfile" when the text is not a YAML mapping; a record that
  // fails validation gives its ProfileOverrideError.
  static Result<ProfileOverrideCompilation> apply(const ProfileOverride& record, std::string_view yaml);
};

struct ProfileOverrideSuggestions {
  struct Region {
    std::string code;  // "JP"
    std::string flag;  // the regional-indicator pair, e.g. "🇯🇵"
    std::string name;  // English, e.g. "Japan"
    std::int64_t nodeCount = 0;

    bool operator==(const Region&) const = default;
  };
  // The regions that at least `minimumNodes` node names point to (by flag,
  // country or city name, or the code as a word), most nodes first, ties in
  // order of first appearance.
  static std::vector<Region> regions(const std::vector<std::string>& nodeNames, std::int64_t minimumNodes);
  // Words of the built-in notice list ("Expire", "Traffic", ...) that occur
  // in the names, in the list's order.
  static std::vector<std::string> noticeKeywords(const std::vector<std::string>& nodeNames);
  // The region a node name points to, if any.
  static std::optional<Region> regionOf(std::string_view nodeName);
};

// Unicode lower-case of the scripts node names use (Latin, Greek, Cyrillic,
// full-width Latin); other characters unchanged.
std::string fold_lower(std::string_view text);

}  // namespace kit
