#pragma once

#include <string>

#include "kit/core/error.h"
#include "kit/profiles/vesk_node_profile_compiler.h"
#include "kit/values/custom_rule.h"

namespace app {

// The user text of a profile operation's error: the node compiler's
// validation text, the sentence of a classified profile issue, or the
// general "The profile operation could not be completed.".
std::string profile_operation_message(const kit::Error& error);

// Whether the error is one of the profile issues the texts classify.
bool is_classified_profile_issue(const kit::Error& error);

// The text a native profile's node list is refused with.
std::string node_validation_message(const kit::VeskNodeProfileCompilerError& error);

// Fills "%lld" and "%@" placeholders in order, the way the format lookup
// does for the English texts.
std::string format_text(std::string_view format, std::initializer_list<std::string> arguments);

}  // namespace app
