/*
 * Turns error codes into user text and keeps a format apart from its values, so a lookup by format
 * can happen before the values go in. profile_operation_message tries its sources in a fixed
 * order: node compiler codes, fixed texts, formats with arguments, the framework's own sentence,
 * then one general sentence. keyed_values and keyed_sentences write the combined string, and
 * split_keyed_text reads it back, so these three must agree on the two separator characters.
 * english_text splits a message and fills each sentence through fill_placeholders, which
 * format_text also uses directly.
 */
#include "desktop/model/profiles/profile_messages.h"

#include <map>
#include <optional>

#include "desktop/model/statistics/connection_table_model.h"
#include "kit/subscriptions/profile_import_validator.h"
#include "kit/subscriptions/subscription_payload_normalizer.h"

namespace app {
namespace {

// Errors of the framework whose case names a fixed sentence.
const std::map<std::string, std::string, std::less<>>& fixed_profile_issue_texts() {
  // Built on the first call and never changed afterwards, so references and iterators into it stay
  // valid for the callers. std::less<> allows a search by string view without building a
  // std::string.
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"invalidSubscriptionURL",
       "Enter a valid HTTPS subscription address without embedded credentials or a fragment."},
      {"insecureSubscriptionURL",
       "Enter a valid HTTPS subscription address without embedded credentials or a fragment."},
      {"insecureSubscriptionRedirect", "The subscription provider attempted an unsafe redirect."},
      {"subscriptionRedirectLimit", "The subscription provider redirected too many times."},
      {"invalidSubscriptionResponse", "The subscription provider returned an invalid response."},
      {"subscriptionUnchangedWithoutProfile",
       "The subscription reported no changes before an active profile existed."},
      {"profileNotUTF8", "The profile is not UTF-8 text."},
      {"emptyProfile", "No proxies or proxy providers were found in the profile."},
      {"invalidSubscriptionContent", "The subscription is neither supported YAML nor a share-link list."},
      {"invalidSubscriptionBase64", "The subscription contains invalid Base64 text."},
      // The keyring answered when the store opened but refuses the key now
      // (locked again, its prompt dismissed) and the file fallback could not
      // take it either.
      {"keyStoreUnavailable",
       "Corvane could not keep the profile encryption key in the keyring. Unlock the keyring (or create a default "
       "one) in your desktop's password manager, then try again."},
      {"applicationRulesNotAllowed",
       "The profile uses the rule type \u2018VESK-APP\u2019, which is reserved for Corvane\u2019s application rules."},
  };
  return texts;
}

// Errors whose text names a value the framework hands over as the error's
// argument: the format the value fills.
const std::map<std::string, std::string, std::less<>>& profile_issue_formats() {
  // Each format takes exactly one value. The fixed texts are searched first, so a code listed in
  // both maps would never reach its format here.
  static const std::map<std::string, std::string, std::less<>> formats = {
      {"subscriptionTooLarge", "The subscription response is too large (%lld bytes)."},
      {"subscriptionHTTPStatus",
       "The subscription provider returned HTTP %lld. Check that the link is active and permitted for this computer."},
      {"profileTooLarge", "The profile is too large (%lld bytes)."},
      {"executableProfileKey", "The executable profile key \u2018%@\u2019 is not allowed."},
      {"tooManySubscriptionNodes", "The subscription contains more than %lld nodes."},
      {"invalidSubscriptionNode", "Subscription node %lld is invalid."},
      {"unsupportedShareLinkScheme", "The subscription uses the unsupported \u2018%@\u2019 share-link scheme."},
  };
  return formats;
}

// Errors whose sentence is the framework's own, with a reason the
// application has no words for (the engine reader's).
bool carries_own_sentence(std::string_view code) {
  return code == "invalidProfile" || code == "invalidAutoUpdateInterval";
}

// An integer becomes plain decimal digits without grouping. Anything else must be a string:
// std::get throws if the variant holds another type, so a new argument type needs its own branch
// here.
std::string argument_text(const kit::ErrorArgument& argument) {
  if (const auto* number = std::get_if<std::int64_t>(&argument)) return std::to_string(*number);
  return std::get<std::string>(argument);
}

// The limit a refusal for size was measured against.
std::optional<std::uint64_t> size_limit(std::string_view code) {
  // The limits come from the constants of the classes that own them, so the sentence follows when
  // a limit changes. Other codes give nullopt, and their message gets no second sentence.
  if (code == "subscriptionTooLarge") return kit::SubscriptionPayloadNormalizer::kMaximumPayloadBytes;
  if (code == "profileTooLarge") return kit::ProfileImportValidator::kMaximumBytes;
  return std::nullopt;
}

// These codes bear the same names as the kinds in node_validation_message. A new kind must be
// added here too, or profile_operation_message falls through to its general sentence.
bool is_node_compiler_code(std::string_view code) {
  return code == "tooManyNodes" || code == "unresolvedDialerProxy" || code == "emptyNodeList" ||
         code == "duplicateNodeNames" || code == "reservedRoutingName";
}

// "%lld" and "%@" filled in order; a placeholder without its value stays.
std::string fill_placeholders(std::string_view format, const std::vector<std::string>& arguments) {
  std::string out;
  auto next = arguments.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // compare clamps its length to what is left of the format, so a short tail such as "%l" is
    // merely unequal. The skip of 3 plus the loop's own step passes the four characters: "HTTP
    // %lld." with "404" gives "HTTP 404.".
    if (format.compare(i, 4, "%lld") == 0 && next != arguments.end()) {
      out += *next++;
      i += 3;
    } else if (format.compare(i, 2, "%@") == 0 && next != arguments.end()) {
      // Both placeholders draw on the same list, so only position matters, not the kind. Inserted
      // values are not scanned again: one that contains "%@" appears as written. Surplus values
      // are dropped.
      out += *next++;
      i += 1;
    } else {
      out += format[i];
    }
  }
  return out;
}

// There is no escape form for either separator, so splitting works only while keys and values are
// free of both.
constexpr char kValueSeparator = '\x1f';
constexpr char kSentenceSeparator = '\x1e';

// Without arguments the result is the bare key, which is why a plain sentence is also a valid
// keyed message.
std::string keyed_values(std::string_view key, const std::vector<std::string>& arguments) {
  std::string out(key);
  for (const std::string& argument : arguments) {
    out += kValueSeparator;
    out += argument;
  }
  return out;
}

}  // namespace

// Unlike keyed_text, this fills at once, so the result can no longer serve as a lookup key.
std::string format_text(std::string_view format, std::initializer_list<std::string> arguments) {
  return fill_placeholders(format, std::vector<std::string>(arguments));
}

// Node compiler codes do not count as classified, although profile_operation_message has a text
// for them.
bool is_classified_profile_issue(const kit::Error& error) {
  return fixed_profile_issue_texts().count(error.code) > 0 || profile_issue_formats().count(error.code) > 0 ||
         carries_own_sentence(error.code);
}

std::string profile_operation_message(const kit::Error& error) {
  // The node compiler's errors carry their validation sentence.
  if (is_node_compiler_code(error.code)) return error.description;
  const auto& texts = fixed_profile_issue_texts();
  if (auto it = texts.find(error.code); it != texts.end()) return it->second;
  const auto& formats = profile_issue_formats();
  // An error without its value (from an older part of the framework) keeps
  // its own sentence rather than show a format with a hole.
  if (auto it = formats.find(error.code); it != formats.end()) {
    if (error.arguments.empty()) return error.description;
    // For "profileTooLarge" with 20000000, the message is the size format with that value, a
    // record separator, then the limit sentence with its own value. For "invalidSubscriptionNode"
    // with 7 it is one sentence, read in English as "Subscription node 7 is invalid.".
    std::vector<std::string> values;
    for (const kit::ErrorArgument& argument : error.arguments) values.push_back(argument_text(argument));
    // The refused size alone does not tell the user how far over it is.
    if (auto limit = size_limit(error.code))
      return keyed_sentences({keyed_values(it->second, values), size_limit_text(*limit)});
    return keyed_values(it->second, values);
  }
  if (carries_own_sentence(error.code)) return error.description;
  return "The profile operation could not be completed.";
}

std::string node_validation_message(const kit::VeskNodeProfileCompilerError& error) {
  using Kind = kit::VeskNodeProfileCompilerError::Kind;
  // Without a default case, a compiler that warns about unhandled enumerators can point out a new
  // kind. The return after the switch covers a value outside the enumeration.
  switch (error.kind) {
    case Kind::tooManyNodes:
      return keyed_text("A native profile supports at most %lld nodes.", {std::to_string(error.limit)});
    case Kind::unresolvedDialerProxy:
      // The values fill by position: the node comes first, then the dialer it names. A translated
      // format has to keep that order.
      return keyed_text("%@ dials through %@, which is not another node of this profile.",
                         {error.nodeName, error.dialerName});
    case Kind::emptyNodeList: return "Add at least one node.";
    case Kind::duplicateNodeNames: return "Node names must be unique.";
    case Kind::reservedRoutingName: return "A node name conflicts with a reserved routing name.";
  }
  return "Add at least one node.";
}

std::string keyed_text(std::string_view key, std::initializer_list<std::string> arguments) {
  return keyed_values(key, std::vector<std::string>(arguments));
}

std::string size_limit_text(std::uint64_t limitBytes) {
  return keyed_text("The limit is %@.", {format_byte_count(limitBytes)});
}

std::string keyed_sentences(std::initializer_list<std::string> sentences) {
  std::string out;
  for (const std::string& sentence : sentences) {
    // An empty sentence is left out together with its separator; otherwise split_keyed_text would
    // return a sentence with an empty key. If all are empty, the message is empty.
    if (sentence.empty()) continue;
    if (!out.empty()) out += kSentenceSeparator;
    out += sentence;
  }
  return out;
}

std::vector<KeyedSentence> split_keyed_text(std::string_view message) {
  std::vector<KeyedSentence> sentences;
  std::size_t start = 0;
  // With <= the loop also runs once at the very end, so an empty message gives one sentence with
  // an empty key. When no separator is left, end is the size and start moves one past it, which
  // ends the loop.
  while (start <= message.size()) {
    std::size_t end = message.find(kSentenceSeparator, start);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view sentence = message.substr(start, end - start);
    KeyedSentence parsed;
    std::size_t piece = 0;
    bool first = true;
    // The same bound keeps an empty last value, so the values stay in position. For "a", a unit
    // separator and "b", piece 0 gives the key "a", piece 2 the argument "b", and piece 4 exceeds
    // the size 3.
    while (piece <= sentence.size()) {
      std::size_t stop = sentence.find(kValueSeparator, piece);
      if (stop == std::string_view::npos) stop = sentence.size();
      std::string text(sentence.substr(piece, stop - piece));
      if (first) {
        parsed.key = std::move(text);
        first = false;
      } else {
        parsed.arguments.push_back(std::move(text));
      }
      piece = stop + 1;
    }
    sentences.push_back(std::move(parsed));
    start = end + 1;
  }
  return sentences;
}

std::string english_text(std::string_view message) {
  std::string out;
  for (const KeyedSentence& sentence : split_keyed_text(message)) {
    if (!out.empty()) out += ' ';
    out += fill_placeholders(sentence.key, sentence.arguments);
  }
  return out;
}

}  // namespace app
