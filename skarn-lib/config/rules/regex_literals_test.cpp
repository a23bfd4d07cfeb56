#include "skarn-lib/config/rules/regex_literals.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/config/rules/regex_program_cache.h"
#include "skarn-lib/config/rules/rule_regex.h"

namespace skarn::config {
namespace {

TEST(RegexLiterals, ReadsWhatATextMustHold) {
  struct Case {
    const char* pattern;
    const char* prefix;
    const char* suffix;
    std::vector<std::string> inner;
  };
  const Case cases[] = {
      {"^ad6[0-9]*\\.example\\.com$", "ad6", ".example.com", {}},
      {"^abc$", "abc", "abc", {}},
      {"abc", "", "", {"abc"}},
      {"^ab?c", "a", "", {"c"}},       // an optional character ends the run before it
      {"ab*c$", "", "c", {"a"}},
      {"^ab+c", "ab", "", {"c"}},      // one b at least: "ab" stays, then the run ends
      {"x{0,2}yz", "", "", {"yz"}},
      {"x{2}yz", "", "", {"x", "yz"}},
      {"^(www\\.)?site\\.test$", "", "site.test", {}},
      {"(?:a|b)\\.test", "", "", {".test"}},
      {"\\bads\\b", "", "", {"ads"}},
      {"[.]ads\\d+x", "", "", {"ads", "x"}},
      {"a.b", "", "", {"a", "b"}},
      {"^.*$", "", "", {}},
      {"", "", "", {}},
      {"\\.\\*\\+", "", "", {".*+"}},
      {"a^b", "", "", {"a", "b"}},
      {"a$b", "", "", {"a", "b"}},
      {"[^]x]y", "", "", {}},          // a leading "]" in a class: nothing known
      {"a|b", "", "", {}},             // alternation at the top
      {"(?i)ads", "", "", {}},         // flags
      {"ab(?i)cd", "", "", {}},
      {"[[:alpha:]]ads", "", "", {}},  // POSIX class
      {"\\x61ds", "", "", {}},         // escapes other than punctuation and classes
      {"\\Qa|b\\E", "", "", {}},
      {"caf\xc3\xa9", "", "", {}},     // non-ASCII
      {"a{,2}b", "", "", {}},          // "{" read as a literal: nothing known
  };
  for (const auto& c : cases) {
    const auto got = required_literals(c.pattern);
    EXPECT_EQ(got.prefix, c.prefix) << c.pattern;
    EXPECT_EQ(got.suffix, c.suffix) << c.pattern;
    EXPECT_EQ(got.inner, c.inner) << c.pattern;
  }
}

// Every text that the program finds a match in passes the literals: checked
// over every text of up to four characters of a small alphabet.
TEST(RegexLiterals, NeverRejectsAMatch) {
  const char* patterns[] = {
      "^ab[0-9]*\\.a$", "ab?c", "a{0,2}b", "a{2}b", "a{1,}b", "^a+b$", "b*?c", "(a|b)\\.c$", "a\\.(b|c)",
      "\\ba\\b", "^$", "a$b", "a^b", "[]a]b", "[^]a]b", "[\\]]c", "\\.\\.", "^(?:a\\.)?bc$", "(?i)AB",
      "a(?i)B", "^\\d+\\.", "a.b", "^a|b$", "ab|", "(ab)+c", "(a(b)c)d", "[(]a", "a[)]", "\\(a\\)", "a{1}",
      "^a{0}b", "ab*", "ab+", "a?", ".*a.*b", "^[a-c]{2}\\.", "(?P<n>a)b", "\\Aab", "ab\\z", "a\\Bb",
  };
  std::vector<std::string> texts{""};
  for (std::size_t from = 0, length = 0; length < 4; ++length) {
    const std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i) {
      for (char c : std::string_view("abc.1()]")) texts.push_back(texts[i] + c);
    }
    from = to;
  }
  for (const char* pattern : patterns) {
    re2::RE2 program(pattern, RegexProgramCache::options());
    ASSERT_TRUE(program.ok()) << pattern;
    const auto literals = required_literals(pattern);
    for (const auto& text : texts) {
      if (re2::RE2::PartialMatch(text, program)) {
        EXPECT_TRUE(literals.admits(text)) << pattern << " on '" << text << "'";
      }
    }
  }
}

TEST(RuleRegex, AnswersAsItsProgramDoes) {
  const char* patterns[] = {"^ad[0-9]+\\.example\\.com$", "[0-9]{3}", "ads?\\.", "tracker", "^$"};
  const char* names[] = {"ad12.example.com", "ad.example.com", "xad1.example.com", "a123.test",
                         "ads.test", "ad.test", "my-tracker.net", "", "example.com"};
  for (const char* pattern : patterns) {
    auto regex = RuleRegex::compile(pattern);
    ASSERT_TRUE(regex.ok()) << pattern;
    re2::RE2 program(pattern, RegexProgramCache::options());
    for (const char* name : names) {
      EXPECT_EQ(regex->partial_match(name), re2::RE2::PartialMatch(name, program)) << pattern << " on " << name;
    }
  }
  auto bad = RuleRegex::compile("a[z");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid config: missing ]: [z");
}

TEST(RegexProgramCache, HoldsABoundedNumberAndKeepsWhatComesBack) {
  RegexProgramCache cache(2);
  auto a = cache.get("a+");
  ASSERT_TRUE(a);
  EXPECT_EQ(cache.get("a+"), a);  // one program per source
  cache.get("b+");
  cache.get("c+");  // "a+" goes
  EXPECT_EQ(cache.held(), 2u);
  EXPECT_EQ(cache.compiled(), 3u);
  EXPECT_TRUE(re2::RE2::FullMatch("aa", *a));  // a program handed out stays valid

  cache.get("a+");  // back after it went: kept from now on
  EXPECT_EQ(cache.compiled(), 4u);
  for (const char* other : {"d+", "e+", "f+"}) cache.get(other);
  EXPECT_EQ(cache.held(), 3u);  // two recent ones and the kept one
  cache.get("a+");
  EXPECT_EQ(cache.compiled(), 7u);

  EXPECT_FALSE(cache.get("a[z"));
}

TEST(RegexProgramCache, SharedAcrossThreads) {
  RegexProgramCache cache(4);
  std::vector<std::thread> threads;
  std::vector<int> matches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, &matches, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string source = "x" + std::to_string(i % 8) + "+";
        auto program = cache.get(source);
        if (program && re2::RE2::PartialMatch("x" + std::to_string(i % 8), *program)) ++matches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : matches) EXPECT_EQ(count, 200);
  EXPECT_LE(cache.held(), 8u);
}

}  // namespace
}  // namespace skarn::config
