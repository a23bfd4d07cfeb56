#include "desktop/model/profiles/profile_messages.h"

#include <map>

namespace app {
namespace {

// Errors of the framework whose case names a fixed sentence.
const std::map<std::string, std::string, std::less<>>& fixed_profile_issue_texts() {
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

// Errors whose sentence already carries the number the issue names (the
// framework writes them in these words).
bool carries_own_sentence(std::string_view code) {
  return code == "invalidProfile" || code == "subscriptionHTTPStatus" || code == "subscriptionTooLarge" || code == "profileTooLarge" ||
         code == "invalidAutoUpdateInterval" || code == "tooManySubscriptionNodes" ||
         code == "invalidSubscriptionNode" || code == "unsupportedShareLinkScheme" || code == "executableProfileKey";
}

bool is_node_compiler_code(std::string_view code) {
  return code == "tooManyNodes" || code == "unresolvedDialerProxy" || code == "emptyNodeList" ||
         code == "duplicateNodeNames" || code == "reservedRoutingName";
}

// "%lld" and "%@" filled in order; a placeholder without its value stays.
std::string fill_placeholders(std::string_view format, const std::vector<std::string>& arguments) {
  std::string out;
  auto next = arguments.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format.substr(i, 4) == "%lld" && next != arguments.end()) {
      out += *next++;
      i += 3;
    } else if (format.substr(i, 2) == "%@" && next != arguments.end()) {
      out += *next++;
      i += 1;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

std::string format_text(std::string_view format, std::initializer_list<std::string> arguments) {
  return fill_placeholders(format, std::vector<std::string>(arguments));
}

bool is_classified_profile_issue(const kit::Error& error) {
  return fixed_profile_issue_texts().count(error.code) > 0 || carries_own_sentence(error.code);
}

std::string profile_operation_message(const kit::Error& error) {
  // The node compiler's errors carry their validation sentence.
  if (is_node_compiler_code(error.code)) return error.description;
  const auto& texts = fixed_profile_issue_texts();
  if (auto it = texts.find(error.code); it != texts.end()) return it->second;
  if (carries_own_sentence(error.code)) return error.description;
  return "The profile operation could not be completed.";
}

std::string node_validation_message(const kit::VeskNodeProfileCompilerError& error) {
  using Kind = kit::VeskNodeProfileCompilerError::Kind;
  switch (error.kind) {
    case Kind::tooManyNodes:
      return keyed_text("A native profile supports at most %lld nodes.", {std::to_string(error.limit)});
    case Kind::unresolvedDialerProxy:
      return keyed_text("%@ dials through %@, which is not another node of this profile.",
                         {error.nodeName, error.dialerName});
    case Kind::emptyNodeList: return "Add at least one node.";
    case Kind::duplicateNodeNames: return "Node names must be unique.";
    case Kind::reservedRoutingName: return "A node name conflicts with a reserved routing name.";
  }
  return "Add at least one node.";
}

namespace {
constexpr char kValueSeparator = '\x1f';
constexpr char kSentenceSeparator = '\x1e';
}  // namespace

std::string keyed_text(std::string_view key, std::initializer_list<std::string> arguments) {
  std::string out(key);
  for (const std::string& argument : arguments) {
    out += kValueSeparator;
    out += argument;
  }
  return out;
}

std::string keyed_sentences(std::initializer_list<std::string> sentences) {
  std::string out;
  for (const std::string& sentence : sentences) {
    if (sentence.empty()) continue;
    if (!out.empty()) out += kSentenceSeparator;
    out += sentence;
  }
  return out;
}

std::vector<KeyedSentence> split_keyed_text(std::string_view message) {
  std::vector<KeyedSentence> sentences;
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find(kSentenceSeparator, start);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view sentence = message.substr(start, end - start);
    KeyedSentence parsed;
    std::size_t piece = 0;
    bool first = true;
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
