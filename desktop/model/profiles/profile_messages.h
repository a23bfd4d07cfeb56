#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.h"
#include "kit/profiles/vesk_node_profile_compiler.h"
#include "kit/values/custom_rule.h"

namespace app {

// The user text of a profile operation's error as a keyed text (see
// keyed_text): the node compiler's validation text, the format of a
// classified profile issue with the values the error carries, or the
// general "The profile operation could not be completed.".
std::string profile_operation_message(const kit::Error& error);

// Whether the error is one of the profile issues the texts classify.
bool is_classified_profile_issue(const kit::Error& error);

// The text a native profile's node list is refused with.
std::string node_validation_message(const kit::VeskNodeProfileCompilerError& error);

// Fills "%lld" and "%@" placeholders in order, the way the format lookup
// does for the English texts.
std::string format_text(std::string_view format, std::initializer_list<std::string> arguments);

// A message with values kept as its key and the values, so the page that
// shows it looks the key up first and fills the values in after (a text
// filled before the lookup has no entry in any table). Each sentence is
// its key, then each value after a unit separator (U+001F); a message of
// several sentences puts a record separator (U+001E) between them.
// Neither separator occurs in a key or in a value these messages carry.
std::string keyed_text(std::string_view key, std::initializer_list<std::string> arguments);
// "The limit is 16 MB.": the sentence a refusal for size names its limit
// with, the size written as the app writes byte counts.
std::string size_limit_text(std::uint64_t limitBytes);
// The sentences (keyed texts or plain keys) as one message.
std::string keyed_sentences(std::initializer_list<std::string> sentences);

struct KeyedSentence {
  std::string key;
  std::vector<std::string> arguments;
};
// A message's sentences; a plain text is one sentence without values.
std::vector<KeyedSentence> split_keyed_text(std::string_view message);
// The message in English: each sentence filled, joined by a space (for
// logs and tests).
std::string english_text(std::string_view message);

}  // namespace app
