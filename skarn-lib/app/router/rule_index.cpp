/*
 * Builds and queries the tables that tell which rule matches a session first. The constructor
 * passes once over the records, files each rule under a hash map, an automaton, a trie, a per-kind
 * minimum or the in-order list, and then finishes the automata and the trie; lookups need that
 * finished state and change nothing. A query carries a best index that can only fall, so a table
 * whose smallest rule is no better is skipped, and the in-order list is tried last, up to that
 * bound. kNone is the largest uint32_t, so a plain std::min treats it as no match.
 */
#include "skarn-lib/app/router/rule_index.h"

#include <algorithm>
#include <cstring>

#include "skarn-lib/app/router/rule_kinds.h"

namespace skarn::app::router {

namespace {

void keep_min(uint32_t& slot, uint32_t rule) { slot = std::min(slot, rule); }

// The text must hold at least eight bytes, or the read would start before it. memcpy is used
// because the position need not be aligned.
uint64_t last_word(std::string_view text) {
  uint64_t word = 0;
  std::memcpy(&word, text.data() + text.size() - sizeof word, sizeof word);
  return word;
}

// Duplicate keys keep the smallest rule, whatever the order of the calls. The map stores the view
// itself, so the text behind the key must outlive the map.
template <typename Map>
void keep_first(Map& map, std::string_view key, uint32_t rule) {
  auto [it, inserted] = map.try_emplace(key, rule);
  if (!inserted) it->second = std::min(it->second, rule);
}

// The matcher the factory builds for a record of this kind; null for any
// other (the rule is then tried in order).
template <typename Rule>
const Rule* built_as(const RuleMatcher* matcher) {
  return dynamic_cast<const Rule*>(matcher);
}


}  // namespace

// Text hash.

std::size_t RuleIndex::TextHash::operator()(std::string_view text) const {
  constexpr uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
  // The length seeds the hash because the short path below packs bytes into a zeroed word: without
  // it "a" and a zero byte followed by "a" would give the same word.
  uint64_t h = text.size() * kOdd;
  std::size_t at = 0;
  for (; at + sizeof(uint64_t) <= text.size(); at += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    h = (h ^ word) * kOdd;
    // The low bits of a product depend only on the low bits of its factors, so the high half is
    // folded down to let the whole word reach them.
    h ^= h >> 32;
  }
  if (at < text.size()) {
    // The last bytes, read as the last eight of the text when it has them.
    uint64_t word = 0;
    if (text.size() >= sizeof word) {
      // This word may overlap bytes already hashed, which does no harm: for 11 bytes the loop
      // takes bytes 0 to 7 and this reads bytes 3 to 10.
      word = last_word(text);
    } else {
      for (; at < text.size(); ++at) word = (word << 8) | static_cast<unsigned char>(text[at]);
    }
    h = (h ^ word) * kOdd;
    h ^= h >> 32;
  }
  return static_cast<std::size_t>(h);
}

// Keyword automaton.

void RuleIndex::KeywordAutomaton::add(std::string_view keyword, uint32_t rule) {
  const uint32_t state = automaton_.add(keyword);
  // Adding a keyword can create several states. They all start at kNone, and only the state where
  // the keyword ends takes the rule.
  out_.resize(automaton_.size(), kNone);
  keep_min(out_[state], rule);
}

void RuleIndex::KeywordAutomaton::finish() {
  // A state's output folds in that of its failure link's state.
  for (uint32_t s : automaton_.finish()) keep_min(out_[s], out_[automaton_.fail(s)]);
}

// Takes one step per byte, with no walk along failure links, since finish() has folded their
// outputs in. Returns the given best when no keyword of a smaller rule occurs in the text.
uint32_t RuleIndex::KeywordAutomaton::first(std::string_view text, uint32_t best) const {
  best = std::min(best, out_[0]);  // the empty keyword is in every name
  uint32_t state = 0;
  for (unsigned char c : text) {
    state = automaton_.step(state, c);
    best = std::min(best, out_[state]);
  }
  return best;
}

// Regex candidates.

void RuleIndex::RegexCandidates::add(std::string_view literal, uint32_t rule, const RuleMatcher* matcher) {
  const uint32_t state = automaton_.add(literal);
  literal_.resize(automaton_.size(), kNone);
  // Rules that share a literal share one slot: literal_ holds the slot's number, not a rule, and
  // the slot collects the rules.
  if (literal_[state] == kNone) {
    literal_[state] = static_cast<uint32_t>(literals_.size());
    literals_.emplace_back();
    building_rules_.emplace_back();
  }
  building_rules_[literal_[state]].emplace_back(rule, matcher);  // rules come in order
}

void RuleIndex::RegexCandidates::finish() {
  // Each state learns the nearest state on its failure chain at which a
  // literal ends.
  next_output_.assign(automaton_.size(), 0);
  for (uint32_t s : automaton_.finish()) {
    const uint32_t link = automaton_.fail(s);
    // The link's own entry is already set when s comes up, so one look at it is enough to skip the
    // states in between that end no literal.
    next_output_[s] = literal_[link] != kNone ? link : next_output_[link];
  }
  for (std::size_t l = 0; l < literals_.size(); ++l) {
    // The per-literal lists are laid end to end in rules_, and each literal keeps its half-open
    // range there.
    literals_[l].rules_begin = static_cast<uint32_t>(rules_.size());
    rules_.insert(rules_.end(), building_rules_[l].begin(), building_rules_[l].end());
    literals_[l].rules_end = static_cast<uint32_t>(rules_.size());
  }
  building_rules_.clear();
  building_rules_.shrink_to_fit();
}

// Returns the smallest rule below best whose literal occurs in the host and whose expression
// matches, or best itself. Literals are met in the order they end in the host, not in rule order,
// so the scan goes on after a match.
uint32_t RuleIndex::RegexCandidates::first(const session::Session& session, std::string_view host,
                                           uint32_t best) const {
  // A literal found again further on has nothing new to say; the first few
  // are remembered without allocating.
  std::array<uint32_t, 16> seen{};
  std::size_t seen_count = 0;
  uint32_t state = 0;
  for (unsigned char c : host) {
    state = automaton_.step(state, c);
    // State 0 ends the chain. Every literal ending at this byte is visited, the longest first,
    // because a shorter one may carry an earlier rule.
    for (uint32_t s = literal_[state] != kNone ? state : next_output_[state]; s != 0; s = next_output_[s]) {
      const uint32_t literal = literal_[s];
      // Only the first seen_count entries are compared, so the zeros that fill the rest are not
      // taken for literal 0. Skipping is right because best only falls: a rule not worth trying
      // before is not worth trying now. Once 16 literals are remembered, further ones may be tried
      // again, which costs time but does not change the answer.
      if (std::find(seen.begin(), seen.begin() + seen_count, literal) != seen.begin() + seen_count) continue;
      if (seen_count < seen.size()) seen[seen_count++] = literal;
      const auto* it = rules_.data() + literals_[literal].rules_begin;
      const auto* end = rules_.data() + literals_[literal].rules_end;
      // The rules of a literal ascend, so the first one at or past best ends the loop, and the
      // first match is the literal's best.
      for (; it != end && it->first < best; ++it) {
        if (it->second->apply(session)) {
          best = it->first;
          break;
        }
      }
    }
  }
  return best;
}

// Network trie.

void RuleIndex::NetworkTrie::add(const boost::asio::ip::address& network, unsigned prefix, uint32_t rule) {
  empty_ = false;
  Tree& tree = network.is_v4() ? v4_ : v6_;
  std::array<uint8_t, 16> bytes{};
  if (network.is_v4()) {
    const auto b = network.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    const auto b = network.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  }
  uint32_t node = 0;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    // Bits are taken from the most significant down: bit 10 is in byte 1, shifted right by 5.
    const unsigned side = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
    // 0 can stand for no child because the root is never a child.
    if (tree.nodes[node].child[side] == 0) {
      // The size is read before the push, so it is the new node's index. Nodes are reached by
      // index throughout, as push_back may move them. The building list must grow in step, since
      // both are indexed by node.
      tree.nodes[node].child[side] = static_cast<uint32_t>(tree.nodes.size());
      tree.nodes.push_back(Node{});
      tree.building.emplace_back();
    }
    node = tree.nodes[node].child[side];
  }
  tree.building[node].push_back(rule);
}

void RuleIndex::NetworkTrie::finish() {
  for (Tree* tree : {&v4_, &v6_}) {
    for (std::size_t n = 0; n < tree->nodes.size(); ++n) {
      auto& rules = tree->building[n];
      // walk() searches these ranges by halving, so they must be sorted.
      std::sort(rules.begin(), rules.end());
      // Both trees write to the one rules_ vector, so a node's range is an offset into that and
      // not into a list of its own tree.
      tree->nodes[n].rules_begin = static_cast<uint32_t>(rules_.size());
      rules_.insert(rules_.end(), rules.begin(), rules.end());
      tree->nodes[n].rules_end = static_cast<uint32_t>(rules_.size());
    }
    tree->building.clear();
    tree->building.shrink_to_fit();
  }
}

// Returns the smallest rule in [from, until) on the address's path, or until. It goes on past a
// match, since a longer prefix may belong to an earlier rule: if the /8 node gives rule 5 and the
// /16 node below it rule 3, until drops to 5 and then to 3.
uint32_t RuleIndex::NetworkTrie::walk(const Tree& tree, const std::vector<uint32_t>& rules, const uint8_t* bytes,
                                      unsigned bits, uint32_t from, uint32_t until) {
  uint32_t node = 0;
  for (unsigned bit = 0;; ++bit) {
    const Node& n = tree.nodes[node];
    if (n.rules_begin != n.rules_end) {
      auto begin = rules.begin() + n.rules_begin;
      auto end = rules.begin() + n.rules_end;
      auto found = std::lower_bound(begin, end, from);
      if (found != end && *found < until) until = *found;
    }
    // Tested after the node's rules and before the next bit is read, so that full-length networks
    // count and no byte past the address is touched.
    if (bit == bits) break;
    const unsigned side = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
    node = n.child[side];
    if (node == 0) break;
  }
  return until;
}

uint32_t RuleIndex::NetworkTrie::first(const boost::asio::ip::address& address, uint32_t from, uint32_t until) const {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return walk(v4_, rules_, bytes.data(), 32, from, until);
  }
  const auto bytes = address.to_v6().to_bytes();
  return walk(v6_, rules_, bytes.data(), 128, from, until);
}

// The index.

RuleIndex::RuleIndex(const std::vector<config::ParsedRule>& records, const std::vector<const RuleMatcher*>& matchers)
    : size_(records.size()) {
  namespace r = config::rule;
  std::vector<std::pair<uint32_t, const DomainRegexRule*>> regex_rules;
  for (uint32_t i = 0; i < records.size(); ++i) {
    const RuleMatcher* matcher = matchers[i];
    // count == i holds only while every earlier rule was added, so the rules walked first are an
    // unbroken run from 0. A DOMAIN-REGEX rule at 2 leaves count at 2, and rule 3 and later ones
    // then fail the test.
    const bool walk_first = walked_first_.count == i && i < WalkedFirst::kMost &&
                            !std::holds_alternative<r::DomainRegex>(records[i].body);
    if (matcher->should_resolve_ip()) resolving_.push_back(i);
    std::visit(
        [&](const auto& body) {
          using T = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<T, r::Domain>) {
            if (const auto* rule = built_as<DomainRule>(matcher)) {
              if (walk_first) walked_first_.add(matcher, WalkedFirst::By::Name, rule->key());
              keep_first(exact_, rule->key(), i);
              keep_min(exact_min_, i);
            } else {
              linear_.emplace_back(i, matcher);
            }
          } else if constexpr (std::is_same_v<T, r::DomainSuffix>) {
            if (const auto* rule = built_as<DomainSuffixRule>(matcher)) {
              if (walk_first) walked_first_.add(matcher, WalkedFirst::By::Suffix, rule->key());
              keep_first(suffix_, rule->key(), i);
              keep_min(suffix_min_, i);
            } else {
              linear_.emplace_back(i, matcher);
            }
          } else if constexpr (std::is_same_v<T, r::DomainKeyword>) {
            keywords_.add(lowered_name(body.keyword), i);
            keep_min(keyword_min_, i);
          } else if constexpr (std::is_same_v<T, r::DomainRegex>) {
            const auto* rule = built_as<DomainRegexRule>(matcher);
            if (rule && !rule->literals().empty()) {
              regex_rules.emplace_back(i, rule);
            } else {
              linear_.emplace_back(i, matcher);
            }
          } else if constexpr (std::is_same_v<T, r::IpCidr>) {
            networks_.add(body.net.addr, body.net.prefix, i);
            keep_min(network_min_, i);
          } else if constexpr (std::is_same_v<T, r::DstPort>) {
            auto [it, inserted] = dst_ports_.try_emplace(body.port, i);
            if (!inserted) it->second = std::min(it->second, i);
          } else if constexpr (std::is_same_v<T, r::ProcessName> || std::is_same_v<T, r::ProcessPath>) {
            // The matcher's own kind picks the map, not the record's type. A matcher that compares
            // neither a name nor a path goes to the in-order list.
            const auto* rule = built_as<ProcessRule>(matcher);
            if (rule && rule->by() == ProcessRule::By::Name) {
              keep_first(process_names_, rule->text(), i);
            } else if (rule && rule->by() == ProcessRule::By::Path) {
              keep_first(process_paths_, rule->text(), i);
            } else {
              linear_.emplace_back(i, matcher);
            }
          } else if constexpr (std::is_same_v<T, r::Network>) {
            // Slot 0 is TCP and slot 1 any other value; first_looked_up() picks its slot the same
            // way.
            keep_min(by_network_[body.network == config::RuleNetwork::Tcp ? 0 : 1], i);
          } else if constexpr (std::is_same_v<T, r::Match>) {
            keep_min(match_, i);
          } else {
            linear_.emplace_back(i, matcher);
          }
        },
        records[i].body);
    // An unchanged count means the visit added no name or suffix entry for this rule, so it is
    // walked through its matcher's apply().
    if (walk_first && walked_first_.count == i) walked_first_.add(matcher);
  }
  keywords_.finish();
  networks_.finish();
  index_regex_rules(regex_rules);
}

// Each rule goes under the literal of its own that the fewest rules share
// (the longer one on a tie), so that a name wakes few expressions.
void RuleIndex::index_regex_rules(const std::vector<std::pair<uint32_t, const DomainRegexRule*>>& rules) {
  std::unordered_map<std::string_view, uint32_t> shared;
  auto each_literal = [](const config::RegexLiterals& l, const auto& f) {
    if (!l.prefix.empty()) f(std::string_view(l.prefix));
    if (!l.suffix.empty()) f(std::string_view(l.suffix));
    for (const auto& piece : l.inner) f(std::string_view(piece));
  };
  // All the counts must be complete before any rule picks its literal. If one rule holds "ads" and
  // ".com" and another "track" and ".com", then ".com" counts 2 and each goes under its own text.
  for (const auto& [i, rule] : rules) {
    each_literal(rule->literals(), [&](std::string_view text) { ++shared[text]; });
  }
  for (const auto& [i, rule] : rules) {
    std::string_view key;
    uint32_t fewest = UINT32_MAX;
    each_literal(rule->literals(), [&](std::string_view text) {
      const uint32_t count = shared[text];
      if (count < fewest || (count == fewest && text.size() > key.size())) {
        fewest = count;
        key = text;
      }
    });
    regexes_.add(key, i, rule);
    keep_min(regex_min_, i);
  }
  regexes_.finish();
}

void RuleIndex::WalkedFirst::add(const RuleMatcher* matcher, By by, std::string_view key) {
  // There is no bound check here: the constructor adds rules only below kMost and without gaps, so
  // that slot k holds rule k.
  rules[count++] = Rule{by, TextEnd(key), matcher};
}

uint32_t RuleIndex::first_past_first(const session::Session& session) const {
  // Starts at 1 because first_match() has already tried rule 0. The slots are in rule order, so
  // the first hit is the answer and needs no lookup.
  for (uint32_t i = 1; i < walked_first_.count; ++i) {
    if (walked_first_.rules[i].matches(session)) return i;
  }
  return first_looked_up(session);
}

uint32_t RuleIndex::first_linear(const session::Session& session, uint32_t from, uint32_t until) const {
  // linear_ ascends by rule, so the entries before from are skipped by a binary search.
  auto it = std::lower_bound(linear_.begin(), linear_.end(), from,
                             [](const auto& entry, uint32_t value) { return entry.first < value; });
  for (; it != linear_.end() && it->first < until; ++it) {
    if (it->second->apply(session)) return it->first;
  }
  return until;
}

// Assumes that the rules walked first did not match. They are in the tables too, but a lookup
// cannot bring them up, as it gives the same answer as their matcher.
uint32_t RuleIndex::first_looked_up(const session::Session& session) const {
  uint32_t best = match_;
  if (const auto* domain = session.destination.domain()) {
    const std::string_view host = domain->name;
    if (exact_min_ < best) {
      if (auto found = exact_.find(host); found != exact_.end()) best = std::min(best, found->second);
    }
    if (suffix_min_ < best) {
      // The name itself, then what follows each dot.
      for (std::size_t at = 0;;) {
        // For "a.example.test" this asks for the whole name, "example.test" and "test". It does
        // not stop at a hit, since the shorter suffix may belong to an earlier rule.
        if (auto found = suffix_.find(host.substr(at)); found != suffix_.end()) best = std::min(best, found->second);
        const auto dot = host.find('.', at);
        if (dot == std::string_view::npos) break;
        at = dot + 1;
      }
    }
    if (keyword_min_ < best) best = keywords_.first(host, best);
    if (regex_min_ < best) best = regexes_.first(session, host, best);
  }
  // The address is worked out only if a network rule could still beat the best so far.
  if (network_min_ < best) {
    if (const auto address = session_address(session)) best = networks_.first(*address, 0, best);
  }
  if (!dst_ports_.empty()) {
    if (auto found = dst_ports_.find(session.destination.port()); found != dst_ports_.end()) {
      best = std::min(best, found->second);
    }
  }
  if (session.source_app && !(process_names_.empty() && process_paths_.empty())) {
    // The name a process rule compares: the executable's file name, else
    // the last part of the signing identifier.
    const auto& app = *session.source_app;
    std::optional<std::string_view> process;
    if (app.executable_path) {
      std::string_view path = *app.executable_path;
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path.
      process = path.substr(path.rfind('/') + 1);
      if (auto found = process_paths_.find(path); found != process_paths_.end()) best = std::min(best, found->second);
    } else if (app.signing_identifier) {
      std::string_view id = *app.signing_identifier;
      process = id.substr(id.rfind('.') + 1);
    }
    if (process) {
      if (auto found = process_names_.find(*process); found != process_names_.end()) {
        best = std::min(best, found->second);
      }
    }
  }
  best = std::min(best, by_network_[session.network == session::Network::Tcp ? 0 : 1]);
  // The rules walked first did not match.
  return first_linear(session, walked_first_.count, best);
}

// Runs only the network trie and the in-order list, within the bounds given. A network match
// lowers until first, so fewer matchers are called after it.
uint32_t RuleIndex::first_address_match(const session::Session& session, uint32_t from, uint32_t until) const {
  if (from >= until) return until;
  if (network_min_ < until) {
    if (const auto address = session_address(session)) until = networks_.first(*address, from, until);
  }
  return first_linear(session, from, until);
}

}  // namespace skarn::app::router
