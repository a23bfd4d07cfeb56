#pragma once

#include <string>
#include <vector>

#include "kit/core/error.h"
#include "kit/profiles/vesk_node_profile_compiler.h"
#include "kit/values/custom_rule.h"

namespace app {

// A user text before it is put into words: its format (the key of the
// language tables) and the values its placeholders take, in order. The view
// looks the format up in the user's language and fills it there; filled in
// English beforehand, a text with a number in it would have no entry.
struct ProfileText {
  std::string format;
  std::vector<kit::ErrorArgument> arguments;

  // The format filled in English, for the status line's plain text and logs.
  std::string english() const;
  bool operator==(const ProfileText&) const = default;
};

// The user text of a profile operation's error: the node compiler's
// validation text, the format of a classified profile issue with the
// issue's values, or the general "The profile operation could not be
// completed.".
ProfileText profile_operation_text(const kit::Error& error);
// The same text in English.
std::string profile_operation_message(const kit::Error& error);

// Whether the error is one of the profile issues the texts classify.
bool is_classified_profile_issue(const kit::Error& error);

// The text a native profile's node list is refused with.
std::string node_validation_message(const kit::VeskNodeProfileCompilerError& error);

// Fills "%lld" and "%@" placeholders in order, the way the format lookup
// does for the English texts.
std::string format_text(std::string_view format, std::initializer_list<std::string> arguments);

}  // namespace app
