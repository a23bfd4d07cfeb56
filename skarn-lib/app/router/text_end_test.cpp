#include "skarn-lib/app/router/text_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skarn::app::router {
namespace {

// Every text length from empty to past two words, against names from empty
// to longer than both: those that end with the text, those that differ from
// such a name in one byte anywhere, and the text's own shorter ends. Each
// name sits in a buffer of its exact size, so a read past it is caught.
TEST(TextEnd, AnswersWhatEndsWithAnswers) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (std::size_t t = 0; t <= 20; ++t) {
    const std::string text = letters.substr(0, t);
    const TextEnd end(text);
    ASSERT_EQ(end.size(), t);
    auto check = [&](const std::string& name) {
      const std::vector<char> exact(name.begin(), name.end());
      const std::string_view view(exact.data(), exact.size());
      EXPECT_EQ(end.ends(view), view.ends_with(text)) << "text \"" << text << "\" name \"" << name << "\"";
    };
    for (std::size_t n = t; n <= 26; ++n) {
      const std::string name = std::string(n - t, '.') + text;
      check(name);
      for (std::size_t at = 0; at < n; ++at) {
        std::string changed = name;
        changed[at] = 'Z';
        check(changed);
      }
    }
    for (std::size_t n = 0; n < t; ++n) check(text.substr(t - n));
  }
}

}  // namespace
}  // namespace skarn::app::router
