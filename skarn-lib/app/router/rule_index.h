#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "skarn-lib/app/router/domain_suffix.h"
#include "skarn-lib/app/router/rule_matcher.h"
#include "skarn-lib/app/router/substring_automaton.h"
#include "skarn-lib/app/router/text_end.h"
#include "skarn-lib/config/rules/parsed_rule.h"

namespace skarn::app::router {

class DomainRegexRule;

// Finds the first rule of a list, in list order, that matches a session,
// without walking the list: domain, suffix, keyword, destination-network,
// destination-port, process name and path, network and MATCH rules are
// looked up by key, and DOMAIN-REGEX rules by a text their matches hold;
// the other kinds are tried in order, and only those ahead of the best
// candidate found so far. The first few rules are walked before any
// lookup, so that a match there costs no more than the walk. The answer is
// the in-order walk's, for the session as it is. Matching allocates nothing.
class RuleIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  RuleIndex() = default;
  // `matchers[i]` is the matcher built from `records[i]`. The matchers
  // outlive the index, which keeps views of their texts; the records are
  // read here only.
  RuleIndex(const std::vector<config::ParsedRule>& records, const std::vector<const RuleMatcher*>& matchers);

  // The first matching rule, or kNone. The first rule is tried inline, a
  // domain or suffix rule by comparing words without a call, so that a
  // match there costs less than the walk's call of it.
  uint32_t first_match(const session::Session& session) const {
    if (walked_first_.count != 0 && walked_first_.rules[0].matches(session)) return 0;
    return first_past_first(session);
  }
  // The first rule in [from, until) that matches among those whose answer
  // may depend on the destination's address (after it was resolved), or
  // `until`.
  uint32_t first_address_match(const session::Session& session, uint32_t from, uint32_t until) const;
  // The rules that make the router resolve a domain destination, in order.
  const std::vector<uint32_t>& resolving_rules() const { return resolving_; }
  std::size_t size() const { return size_; }

 private:
  // A hash of short texts that reads eight bytes at a time: the maps are
  // asked once for every part of a host, so the hash is most of a lookup.
  struct TextHash {
    std::size_t operator()(std::string_view text) const;
  };
  // Keys are the matchers' own texts (they outlive the index), not copies.
  using TextMap = std::unordered_map<std::string_view, uint32_t, TextHash>;

  // Substring search over every keyword at once (Aho-Corasick); each state
  // knows the smallest rule index of the keywords ending there.
  class KeywordAutomaton {
   public:
    void add(std::string_view keyword, uint32_t rule);
    void finish();
    uint32_t first(std::string_view text, uint32_t best) const;
    bool empty() const { return automaton_.size() <= 1 && out_.front() == kNone; }

   private:
    SubstringAutomaton automaton_;
    std::vector<uint32_t> out_{kNone};  // per state
  };

  // DOMAIN-REGEX rules by one literal text each that a matching name must
  // hold (Aho-Corasick over those texts): only the rules whose text occurs
  // in the name run their expression.
  class RegexCandidates {
   public:
    void add(std::string_view literal, uint32_t rule, const RuleMatcher* matcher);
    void finish();
    uint32_t first(const session::Session& session, std::string_view host, uint32_t best) const;
    bool empty() const { return literals_.empty(); }

   private:
    SubstringAutomaton automaton_;
    // Per state: the literal ending there (kNone: none), and the nearest
    // state on its failure chain that ends one (0: none).
    std::vector<uint32_t> literal_{kNone};
    std::vector<uint32_t> next_output_{0};
    struct Literal {
      uint32_t rules_begin = 0;
      uint32_t rules_end = 0;
    };
    std::vector<Literal> literals_;
    std::vector<std::vector<std::pair<uint32_t, const RuleMatcher*>>> building_rules_;
    std::vector<std::pair<uint32_t, const RuleMatcher*>> rules_;  // per literal, in rule order
  };

  // A binary trie over address bits; each node keeps, sorted, the rules
  // whose network ends there.
  class NetworkTrie {
   public:
    void add(const boost::asio::ip::address& network, unsigned prefix, uint32_t rule);
    void finish();
    uint32_t first(const boost::asio::ip::address& address, uint32_t from, uint32_t until) const;
    bool empty() const { return empty_; }

   private:
    struct Node {
      std::array<uint32_t, 2> child{0, 0};
      uint32_t rules_begin = 0;
      uint32_t rules_end = 0;
    };
    struct Tree {
      std::vector<Node> nodes{Node{}};
      std::vector<std::vector<uint32_t>> building{{}};
    };
    static uint32_t walk(const Tree& tree, const std::vector<uint32_t>& rules, const uint8_t* bytes, unsigned bits,
                         uint32_t from, uint32_t until);
    Tree v4_, v6_;
    std::vector<uint32_t> rules_;
    bool empty_ = true;
  };

  // The rules walked before the lookups. A domain or suffix rule is
  // compared here, by the end of the name (TextEnd) and without a call;
  // any other rule is called as the walk calls it.
  struct WalkedFirst {
    static constexpr uint32_t kMost = 4;  // a few compares cost less than the lookups
    enum class By : uint8_t { Call, Name, Suffix };
    struct Rule {
      By by = By::Call;
      TextEnd key;  // the name or suffix compared (a view of the matcher's own text)
      const RuleMatcher* matcher = nullptr;
      // What matcher->apply(session) answers.
      bool matches(const session::Session& session) const {
        if (by == By::Call) return matcher->apply(session);
        const auto* domain = session.destination.domain();
        if (!domain) return false;
        const std::string_view name = domain->name;
        if (by == By::Name) return name.size() == key.size() && key.ends(name);
        return key.ends(name) && ends_at_label(name, key.size());
      }
    };
    uint32_t count = 0;
    std::array<Rule, kMost> rules{};
    void add(const RuleMatcher* matcher, By by = By::Call, std::string_view key = {});
  };
  // The first matching rule past the first: the other rules walked first,
  // then the lookups.
  uint32_t first_past_first(const session::Session& session) const;
  // The first matching rule past the rules walked first.
  uint32_t first_looked_up(const session::Session& session) const;
  uint32_t first_linear(const session::Session& session, uint32_t from, uint32_t until) const;
  void index_regex_rules(const std::vector<std::pair<uint32_t, const DomainRegexRule*>>& rules);

  std::size_t size_ = 0;
  // The leading rules, none past a DOMAIN-REGEX rule (the index runs its
  // expression only when the name holds its text).
  WalkedFirst walked_first_;
  uint32_t match_ = kNone;
  TextMap exact_;
  uint32_t exact_min_ = kNone;
  TextMap suffix_;
  uint32_t suffix_min_ = kNone;
  KeywordAutomaton keywords_;
  uint32_t keyword_min_ = kNone;
  RegexCandidates regexes_;
  uint32_t regex_min_ = kNone;
  NetworkTrie networks_;
  uint32_t network_min_ = kNone;
  std::unordered_map<uint16_t, uint32_t> dst_ports_;
  TextMap process_names_;
  TextMap process_paths_;
  std::array<uint32_t, 2> by_network_{kNone, kNone};
  std::vector<std::pair<uint32_t, const RuleMatcher*>> linear_;
  std::vector<uint32_t> resolving_;
};

}  // namespace skarn::app::router
