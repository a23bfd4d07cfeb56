/*
 * Applies a user's saved customizations to a profile by editing its YAML text: nodes matching
 * hidden keywords leave the group lists, and custom select groups are added. The record is
 * validated first, and the profile is then parsed into a source document whose nodes are addressed
 * by index. Nodes are picked for a group by comparing case-folded names and by the region guessed
 * from a name. The resulting changes go through a text editor, which produces the new YAML at the
 * end. The same folding and region guessing serve the suggestions offered for a profile.
 */
#include "kit/profiles/profile_override_compiler.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "kit/profiles/yaml_source_document.h"

namespace kit {
namespace {

using OverrideErrorKind = ProfileOverrideError::Kind;

// Indexed by the numeric value of the error kind and searched by position on the way back, so the
// order here must match the enumerators.
constexpr std::array<std::string_view, 8> kOverrideErrorCodes = {
    "newerVersion",   "duplicateGroupName", "tooManyGroups",    "tooManyKeywords",
    "tooManyNodes",   "invalidKeyword",     "invalidGroupName", "emptyGroup"};

// Names the engine gives its own policies; a group may not take one in any case.
constexpr std::array<std::string_view, 6> kOverrideReservedNames = {"DIRECT", "REJECT",     "REJECT-DROP",
                                                                    "PASS",   "COMPATIBLE", "GLOBAL"};

Error override_error(OverrideErrorKind kind, std::string name = {}, std::int64_t version = 0) {
  return ProfileOverrideError{kind, std::move(name), version}.error();
}

// Returns a view into the argument, so the result must not outlive the text passed in. Only the
// characters in blanks are cut: " a b " gives "a b", and a text made of blanks alone gives an
// empty view.
std::string_view trim_blanks(std::string_view s, std::string_view blanks) {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// UTF-8 bytes may be when char is signed. Bytes are changed one for one, so an offset in the
// result is also an offset in the input.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Bytes from 0x80 up pass, so names in other scripts are accepted.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Cleans a keyword list and stops at the first bad word. Words that are blank are dropped before
// the limit is checked, so only kept words count towards it. The length is measured in bytes: a
// Chinese character usually takes three.
Result<std::vector<std::string>> validated_keywords(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& word : words) {
    const std::string_view trimmed = trim_blanks(word, " \t");
    if (trimmed.empty()) continue;  // an empty word would match every name
    if (trimmed.size() > ProfileOverrideLimits::kMaximumKeywordBytes || has_control_character(trimmed))
      return override_error(OverrideErrorKind::invalidKeyword);
    out.emplace_back(trimmed);
  }
  if (out.size() > ProfileOverrideLimits::kMaximumKeywords) return override_error(OverrideErrorKind::tooManyKeywords);
  return out;
}

// UTF-8 decoding of one code point; invalid bytes pass as themselves.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The leading bits of the first byte give the length: 0xE6 >> 4 is 14, so three bytes. A stray
  // continuation byte falls through to 1.
  const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is consumed one byte at a time. The index moves on
  // by at least one in either path, which is what ends the callers' loops.
  if (len == 1 || i + len > text.size()) {
    ++i;
    return b0;
  }
  // The mask keeps the payload bits of the first byte, and each later byte adds six. For E6 97 A5,
  // 0xE6 & 0x0F is 6, then 0x197, then 0x65E5.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The reverse of next_code_point: the value's size picks the length, and six bits go into each
// continuation byte. 0x65E5 is below 0x10000 and becomes E6 97 A5 again.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The views point at string literals, so entries can be handed around by pointer. Unused slots in
// names are empty and must be skipped, because searching for an empty string succeeds at offset 0
// and would match each node.
struct RegionEntry {
  std::string_view code;
  std::string_view flag;
  std::string_view name;
  // Lower-case names matched anywhere in a folded node name.
  std::array<std::string_view, 5> names;
};

// Ordered so that a longer name is tried before one it contains.
constexpr RegionEntry kOverrideRegions[] = {
    {"HK", "🇭🇰", "Hong Kong", {"hong kong", "hongkong", "香港", "", ""}},
    {"TW", "🇹🇼", "Taiwan", {"taiwan", "台湾", "臺灣", "台北", "taipei"}},
    {"MO", "🇲🇴", "Macao", {"macau", "macao", "澳门", "", ""}},
    {"JP", "🇯🇵", "Japan", {"japan", "tokyo", "osaka", "日本", "东京"}},
    {"SG", "🇸🇬", "Singapore", {"singapore", "新加坡", "狮城", "", ""}},
    {"KR", "🇰🇷", "South Korea", {"korea", "seoul", "韩国", "首尔", ""}},
    {"US", "🇺🇸", "United States", {"united states", "america", "美国", "los angeles", "san jose"}},
    {"GB", "🇬🇧", "United Kingdom", {"united kingdom", "britain", "london", "英国", "伦敦"}},
    {"DE", "🇩🇪", "Germany", {"germany", "frankfurt", "德国", "", ""}},
    {"FR", "🇫🇷", "France", {"france", "paris", "法国", "", ""}},
    {"NL", "🇳🇱", "Netherlands", {"netherlands", "amsterdam", "荷兰", "", ""}},
    {"CA", "🇨🇦", "Canada", {"canada", "toronto", "加拿大", "", ""}},
    {"AU", "🇦🇺", "Australia", {"australia", "sydney", "澳大利亚", "澳洲", ""}},
    {"RU", "🇷🇺", "Russia", {"russia", "moscow", "俄罗斯", "", ""}},
    {"IN", "🇮🇳", "India", {"india", "mumbai", "印度", "", ""}},
    {"TR", "🇹🇷", "Türkiye", {"turkey", "türkiye", "istanbul", "土耳其", ""}},
    {"BR", "🇧🇷", "Brazil", {"brazil", "巴西", "", "", ""}},
    {"AR", "🇦🇷", "Argentina", {"argentina", "阿根廷", "", "", ""}},
    {"MY", "🇲🇾", "Malaysia", {"malaysia", "马来西亚", "", "", ""}},
    {"TH", "🇹🇭", "Thailand", {"thailand", "泰国", "", "", ""}},
    {"VN", "🇻🇳", "Vietnam", {"vietnam", "越南", "", "", ""}},
    {"PH", "🇵🇭", "Philippines", {"philippines", "菲律宾", "", "", ""}},
    {"ID", "🇮🇩", "Indonesia", {"indonesia", "印尼", "印度尼西亚", "", ""}},
    {"IT", "🇮🇹", "Italy", {"italy", "milan", "意大利", "", ""}},
    {"ES", "🇪🇸", "Spain", {"spain", "madrid", "西班牙", "", ""}},
    {"CH", "🇨🇭", "Switzerland", {"switzerland", "zurich", "瑞士", "", ""}},
    {"SE", "🇸🇪", "Sweden", {"sweden", "stockholm", "瑞典", "", ""}},
    {"IE", "🇮🇪", "Ireland", {"ireland", "dublin", "爱尔兰", "", ""}},
    {"PL", "🇵🇱", "Poland", {"poland", "warsaw", "波兰", "", ""}},
    {"UA", "🇺🇦", "Ukraine", {"ukraine", "乌克兰", "", "", ""}},
    {"IL", "🇮🇱", "Israel", {"israel", "以色列", "", "", ""}},
    {"AE", "🇦🇪", "United Arab Emirates", {"dubai", "emirates", "阿联酋", "迪拜", ""}},
    {"ZA", "🇿🇦", "South Africa", {"south africa", "南非", "", "", ""}},
    {"MX", "🇲🇽", "Mexico", {"mexico", "墨西哥", "", "", ""}},
    {"NZ", "🇳🇿", "New Zealand", {"new zealand", "新西兰", "", "", ""}},
    {"CN", "🇨🇳", "China", {"china", "中国", "回国", "", ""}},
};

// Extra codes people write for a region.
constexpr std::pair<std::string_view, std::string_view> kOverrideRegionCodeAliases[] = {
    {"UK", "GB"}, {"USA", "US"}, {"HKG", "HK"}, {"JPN", "JP"}, {"SGP", "SG"}, {"TWN", "TW"}, {"KOR", "KR"}};

// Words are folded before they are compared but returned as spelt here, in this order.
constexpr std::array<std::string_view, 14> kOverrideNoticeWords = {
    "Expire", "Traffic", "Remaining", "Reset", "Website", "官网", "剩余", "流量", "到期", "过期",
    "套餐",   "重置",    "公告",      "Expiry"};

// Digits, punctuation and bytes of other scripts count as word boundaries in find_code_word, so
// "JP01" still holds the word JP.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where the first ASCII word equal to `code` (case-insensitively) starts.
std::size_t find_code_word(std::string_view upper_name, std::string_view code) {
  // Resuming at + 1 lets a later hit succeed after a failed one. In "RUS-US" the code US is found
  // at 1 and refused because R precedes it, then found at 4 and accepted.
  for (std::size_t at = upper_name.find(code); at != std::string_view::npos; at = upper_name.find(code, at + 1)) {
    const bool before = at == 0 || !is_ascii_letter(upper_name[at - 1]);
    const std::size_t after_at = at + code.size();
    const bool after = after_at >= upper_name.size() || !is_ascii_letter(upper_name[after_at]);
    if (before && after) return at;
  }
  return std::string_view::npos;
}

// The pointer refers to the static table and stays valid; an unknown code gives null, which
// regionOf tolerates.
const RegionEntry* region_entry(std::string_view code) {
  for (const RegionEntry& r : kOverrideRegions)
    if (r.code == code) return &r;
  return nullptr;
}

ProfileOverrideSuggestions::Region region_value(const RegionEntry& r) {
  return {std::string(r.code), std::string(r.flag), std::string(r.name), 0};
}

// Both sides must already be folded. With no words the answer is false, so an empty hidden list
// hides nothing.
bool contains_folded(const std::string& folded_name, const std::vector<std::string>& folded_words) {
  return std::any_of(folded_words.begin(), folded_words.end(),
                     [&](const std::string& w) { return folded_name.find(w) != std::string::npos; });
}

std::vector<std::string> folded(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) out.push_back(fold_lower(w));
  return out;
}

// One group of the profile as the source document holds it. The indexes have meaning only for the
// document they were taken from. For a group written as an alias, item and mapping differ: item is
// the place in the list, mapping the node it points to.
struct ProfileGroupSource {
  std::size_t item = 0;     // the entry in the group list (may be an alias)
  std::size_t mapping = 0;  // the group's mapping
  std::string name;
  std::optional<std::size_t> proxies;  // its proxies value, wherever it is written
  bool ownProxies = false;             // written in the group's own entries
  std::vector<std::size_t> members;    // the proxies items
};

}  // namespace

std::string ProfileOverrideError::code() const { return std::string(kOverrideErrorCodes[static_cast<int>(kind)]); }

std::string ProfileOverrideError::userMessage() const {
  switch (kind) {
    case OverrideErrorKind::newerVersion: return "These customizations were saved by a newer version of Corvane.";
    case OverrideErrorKind::duplicateGroupName: return "Another custom group is already named " + groupName + ".";
    case OverrideErrorKind::tooManyGroups: return "A profile can have at most 32 custom groups.";
    case OverrideErrorKind::tooManyKeywords: return "Use at most 32 keywords.";
    case OverrideErrorKind::tooManyNodes: return "Pick at most 512 nodes.";
    case OverrideErrorKind::invalidKeyword: return "A keyword is too long or contains control characters.";
    case OverrideErrorKind::invalidGroupName:
      return "Enter a name without quotes or backslashes that is not DIRECT, REJECT or GLOBAL.";
    case OverrideErrorKind::emptyGroup: return "Choose regions, keywords or nodes for the group.";
  }
  return {};
}

// Turns a general error back into its kind by looking up the code; errors from elsewhere give
// nullopt. The format version is not recovered and stays 0.
std::optional<ProfileOverrideError> profile_override_error(const Error& error) {
  for (std::size_t i = 0; i < kOverrideErrorCodes.size(); ++i) {
    if (error.code != kOverrideErrorCodes[i]) continue;
    ProfileOverrideError out{static_cast<OverrideErrorKind>(i), {}, 0};
    if (out.kind == OverrideErrorKind::duplicateGroupName) {
      // The name sits between the fixed words of the sentence.
      static constexpr std::string_view kLead = "Another custom group is already named ";
      // Drops the 38 characters of kLead and the final full stop: "… already named Work." gives
      // "Work". The wording must therefore stay in step with userMessage(), and the length test
      // keeps the subtraction from going below zero.
      if (error.description.size() > kLead.size() + 1)
        out.groupName = error.description.substr(kLead.size(), error.description.size() - kLead.size() - 1);
    }
    return out;
  }
  return std::nullopt;
}

// Lowers case one code point at a time, for matching and not for display. The ranges changed here
// keep their encoded length, so in valid UTF-8 an offset in the folded text equals the offset in
// the original; regionOf depends on that.
std::string fold_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    // Most scripts here keep a fixed distance between cases: U+0416 plus 32 is U+0436, and U+0401
    // plus 80 is U+0451. In the Latin ranges from 0x100 the cases alternate, so the capital, even
    // in some ranges and odd in others, goes up by one. 0xD7 is the multiplication sign and has no
    // lower case.
    if (cp >= 'A' && cp <= 'Z') cp += 32;
    else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 32;
    else if (((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) && cp % 2 == 0 && cp != 0x130) cp += 1;
    else if (((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) && cp % 2 == 1) cp += 1;
    else if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) cp += 32;
    else if (cp >= 0x410 && cp <= 0x42F) cp += 32;
    else if (cp >= 0x400 && cp <= 0x40F) cp += 80;
    else if (cp >= 0xFF21 && cp <= 0xFF3A) cp += 32;
    append_utf8(out, cp);
  }
  return out;
}

// Splits typed text into keywords and drops blank pieces, so "hk, jp;;" gives "hk" and "jp".
// Limits are not applied here but in validated_keywords.
std::vector<std::string> override_keywords(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string_view t = trim_blanks(piece, " \t");
    if (!t.empty()) out.emplace_back(t);
    piece.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    // The last two values are the full-width comma and semicolon. They take several bytes in
    // UTF-8, which is why the text is walked by code point.
    if (cp == ',' || cp == ';' || cp == '\n' || cp == 0xFF0C || cp == 0xFF1B) {
      flush();
    } else {
      // Copies the source bytes rather than encoding the code point again, so invalid bytes come
      // through unchanged.
      piece.append(text.substr(start, i - start));
    }
  }
  // The last piece has no separator after it and would be lost without this call.
  flush();
  return out;
}

// Returns a cleaned copy and leaves the argument alone. The checks run in a fixed order, so a
// group with several problems reports the first one met, beginning with the name.
Result<CustomProxyGroup> validated_custom_group(const CustomProxyGroup& group) {
  CustomProxyGroup out = group;
  const std::string_view name = trim_blanks(group.name, " \t\r\n");
  const std::string upper = upper_ascii(name);
  // Compared in upper case, so "direct" is refused as well as "DIRECT".
  const bool reserved =
      std::find(kOverrideReservedNames.begin(), kOverrideReservedNames.end(), upper) != kOverrideReservedNames.end();
  if (name.empty() || name.size() > ProfileOverrideLimits::kMaximumGroupNameBytes || reserved ||
      name.find_first_of("\"'\\") != std::string_view::npos || has_control_character(name))
    return override_error(OverrideErrorKind::invalidGroupName);
  out.name = std::string(name);
  KIT_TRY(out.includeKeywords, validated_keywords(group.includeKeywords));
  KIT_TRY(out.excludeKeywords, validated_keywords(group.excludeKeywords));
  // Only the number is checked. The names are kept exactly as given, because apply() compares them
  // with node names without trimming or folding.
  if (group.manualNodes.size() > ProfileOverrideLimits::kMaximumManualNodes) return override_error(OverrideErrorKind::tooManyNodes);
  out.regions.clear();
  for (const std::string& code : group.regions) {
    // Upper case matches the codes in the region table, and " jp" and "JP" collapse into one
    // entry.
    std::string c = upper_ascii(trim_blanks(code, " \t"));
    if (!c.empty() && std::find(out.regions.begin(), out.regions.end(), c) == out.regions.end())
      out.regions.push_back(std::move(c));
  }
  if (out.regions.size() > ProfileOverrideLimits::kMaximumKeywords) return override_error(OverrideErrorKind::tooManyKeywords);
  // Exclude keywords do not count as a choice: they only narrow what regions and include keywords
  // pick.
  if (out.regions.empty() && out.includeKeywords.empty() && out.manualNodes.empty())
    return override_error(OverrideErrorKind::emptyGroup);
  // A parent made only of blanks is treated as no parent at all.
  if (group.parentGroup) {
    const std::string_view parent = trim_blanks(*group.parentGroup, " \t\r\n");
    out.parentGroup = parent.empty() ? std::nullopt : std::optional<std::string>(parent);
  }
  return out;
}

// Refuses a record newer than this code knows before reading its contents; an older one is
// accepted and stamped with the current version.
Result<ProfileOverride> validated_profile_override(const ProfileOverride& record) {
  if (record.formatVersion > ProfileOverrideLimits::kFormatVersion)
    return override_error(OverrideErrorKind::newerVersion, {}, record.formatVersion);
  ProfileOverride out;
  out.formatVersion = ProfileOverrideLimits::kFormatVersion;
  if (record.customGroups.size() > ProfileOverrideLimits::kMaximumGroups) return override_error(OverrideErrorKind::tooManyGroups);
  for (const CustomProxyGroup& group : record.customGroups) {
    KIT_TRY(CustomProxyGroup checked, validated_custom_group(group));
    // Names are compared after trimming and with case kept: "Work" and " Work " collide, "Work"
    // and "work" do not.
    for (const CustomProxyGroup& earlier : out.customGroups)
      if (earlier.name == checked.name) return override_error(OverrideErrorKind::duplicateGroupName, checked.name);
    out.customGroups.push_back(std::move(checked));
  }
  KIT_TRY(out.hiddenKeywords, validated_keywords(record.hiddenKeywords));
  return out;
}

bool ProfileOverrideCompilation::hasNameConflict(std::string_view group) const {
  return std::any_of(diagnostics.begin(), diagnostics.end(), [&](const ProfileOverrideDiagnostic& d) {
    return d.kind == ProfileOverrideDiagnostic::Kind::nameConflict && d.groupName == group;
  });
}

// Returns a copy. Empty means either that the group was not compiled or that no node matched it.
std::vector<std::string> ProfileOverrideCompilation::membersOf(std::string_view group) const {
  for (const auto& [name, members] : groupMembers)
    if (name == group) return members;
  return {};
}

// Keeps the order of the profile and any repeated names; apply() removes repeats for each group. A
// text that does not parse gives an empty list.
std::vector<std::string> ProfileOverrideCompiler::nodeNames(std::string_view yaml) {
  auto doc = YamlSourceDocument::parse(yaml);
  if (!doc.ok()) return {};
  std::vector<std::string> out;
  if (auto list = doc->find(doc->root(), "proxies")) {
    for (std::size_t item : doc->items(*list)) {
      if (auto name = doc->find(item, "name"))
        if (auto text = doc->scalar(*name); text && !text->empty()) out.push_back(*text);
    }
  }
  return out;
}

// Works in stages: validate the record, take stock of nodes and groups, build the custom groups,
// rewrite the profile's groups that change, then add the new ones. Name conflicts and missing
// parents become diagnostics; other failures return an error and no partial text.
Result<ProfileOverrideCompilation> ProfileOverrideCompiler::apply(const ProfileOverride& record,
                                                                  std::string_view yaml) {
  KIT_TRY(ProfileOverride checked, validated_profile_override(record));
  KIT_TRY(YamlSourceDocument doc, YamlSourceDocument::parse(yaml));
  const std::size_t root = doc.resolved(doc.root());
  if (doc.node(root).kind != YamlSourceNode::Kind::mapping)
    return make_error("invalidProfile", "the profile's top level is not a mapping");

  ProfileOverrideCompilation out;
  const std::vector<std::string> nodes = nodeNames(yaml);
  const std::vector<std::string> hiddenWords = folded(checked.hiddenKeywords);
  // Holds names from the node list only. A group member that refers to another group is not
  // removed merely because that group's name contains a hidden word.
  std::set<std::string> hidden;
  for (const std::string& name : nodes)
    if (contains_folded(fold_lower(name), hiddenWords)) hidden.insert(name);

  std::vector<ProfileGroupSource> groups;
  const std::optional<std::size_t> groupList = doc.find(root, "proxy-groups");
  if (groupList) {
    for (std::size_t item : doc.items(*groupList)) {
      ProfileGroupSource g;
      g.item = item;
      g.mapping = doc.resolved(item);
      if (doc.node(g.mapping).kind != YamlSourceNode::Kind::mapping) continue;
      const auto name = doc.find(g.mapping, "name");
      g.name = name ? doc.scalar(*name).value_or("") : "";
      // find() also sees a value brought in by a merge key, while find_own() sees only what the
      // group itself writes. The difference decides below whether the value may be replaced in
      // place.
      g.proxies = doc.find(g.mapping, "proxies");
      g.ownProxies = doc.find_own(g.mapping, "proxies").has_value();
      if (g.proxies) g.members = doc.items(*g.proxies);
      groups.push_back(std::move(g));
    }
  }

  // The custom groups and what each adds to its parent.
  std::set<std::string> taken(nodes.begin(), nodes.end());
  // Nodes and groups share one set of names, since a member list refers to both by name alone.
  for (const ProfileGroupSource& g : groups) taken.insert(g.name);
  struct Placement {
    std::vector<std::string> first, last;
  };
  // Runs parallel to groups: the same index means the same group in both.
  std::vector<Placement> placements(groups.size());
  std::vector<std::string> newGroups;
  for (const CustomProxyGroup& group : checked.customGroups) {
    // A conflicting group is skipped whole, so it is neither written nor added to its parent.
    if (taken.count(group.name)) {
      out.diagnostics.push_back({ProfileOverrideDiagnostic::Kind::nameConflict, group.name});
      continue;
    }
    taken.insert(group.name);
    const std::vector<std::string> include = folded(group.includeKeywords);
    const std::vector<std::string> exclude = folded(group.excludeKeywords);
    std::vector<std::string> members;
    std::set<std::string> seen;
    for (const std::string& name : nodes) {
      // Hiding comes first and beats even a manual pick. A node name that occurs twice is added
      // once.
      if (hidden.count(name) || seen.count(name)) continue;
      const std::string f = fold_lower(name);
      // A manual pick skips the exclude keywords. With region JP and exclude "x2", the node "JP
      // x2" is left out unless it is picked by hand.
      bool picked = std::find(group.manualNodes.begin(), group.manualNodes.end(), name) != group.manualNodes.end();
      if (!picked) {
        const auto region = ProfileOverrideSuggestions::regionOf(name);
        const bool matches = (region && std::find(group.regions.begin(), group.regions.end(), region->code) !=
                                            group.regions.end()) ||
                             contains_folded(f, include);
        picked = matches && !contains_folded(f, exclude);
      }
      if (!picked) continue;
      seen.insert(name);
      members.push_back(name);
    }
    // Names go through yaml_flow_scalar so that a comma, colon or bracket in one cannot change the
    // list's structure.
    std::string text = "{name: " + yaml_flow_scalar(group.name) + ", type: select, proxies: [";
    if (members.empty()) text += "DIRECT";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? ", " : "") + yaml_flow_scalar(members[i]);
    text += "]}";
    newGroups.push_back(std::move(text));
    out.groupMembers.emplace_back(group.name, std::move(members));
    if (group.parentGroup) {
      // Only the profile's own groups are searched, so naming another custom group as parent gives
      // missingParentGroup. The group itself is written all the same.
      auto parent = std::find_if(groups.begin(), groups.end(),
                                 [&](const ProfileGroupSource& g) { return g.name == *group.parentGroup; });
      if (parent == groups.end()) {
        out.diagnostics.push_back({ProfileOverrideDiagnostic::Kind::missingParentGroup, group.name});
      } else {
        Placement& p = placements[static_cast<std::size_t>(parent - groups.begin())];
        (group.position == CustomProxyGroup::Position::first ? p.first : p.last).push_back(group.name);
      }
    }
  }

  YamlTextEditor editor(doc);
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const ProfileGroupSource& g = groups[gi];
    const Placement& p = placements[gi];
    // Kept members are held as source text, not as names, so an entry that is no plain scalar is
    // carried over too.
    std::vector<std::string> kept;
    bool removed = false;
    for (std::size_t member : g.members) {
      const auto text = doc.scalar(member);
      if (text && hidden.count(*text)) {
        removed = true;
        continue;
      }
      KIT_TRY(std::string written, doc.flow_text(member));
      kept.push_back(std::move(written));
    }
    // Groups with nothing to change get no edit and keep their own formatting.
    if (!removed && p.first.empty() && p.last.empty()) continue;
    // The order is first, kept, last: with A placed first, B last and x, y kept, the list becomes
    // [A, x, y, B].
    std::vector<std::string> list;
    for (const std::string& name : p.first) list.push_back(yaml_flow_scalar(name));
    list.insert(list.end(), kept.begin(), kept.end());
    for (const std::string& name : p.last) list.push_back(yaml_flow_scalar(name));
    // Hiding every member must not leave a group the engine refuses.
    if (list.empty() && !doc.find(g.mapping, "use")) list.push_back("DIRECT");
    std::string listText = "[";
    for (std::size_t i = 0; i < list.size(); ++i) listText += (i ? ", " : "") + list[i];
    listText += "]";
    // Editing the mapping behind an alias would also change the other places that refer to it, so
    // the copy is written where the alias stands.
    if (doc.node(g.item).kind == YamlSourceNode::Kind::alias) {
      // A group written as an alias gets its own copy with the new list.
      std::string text = "{";
      const YamlSourceNode& map = doc.node(g.mapping);
      bool wrote = false;
      // A mapping's children alternate between key and value, hence the step of 2. The old proxies
      // entry is left out because the new list is added after the loop, and a key may appear only
      // once.
      for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
        if (doc.scalar(map.children[i]) == std::optional<std::string>("proxies")) continue;
        KIT_TRY(std::string k, doc.flow_text(map.children[i]));
        KIT_TRY(std::string v, doc.flow_text(map.children[i + 1]));
        text += (wrote ? ", " : "") + k + ": " + v;
        wrote = true;
      }
      text += (wrote ? ", " : "") + std::string("proxies: ") + listText + "}";
      KIT_TRY_VOID(editor.replace(g.item, std::move(text)));
    } else if (g.ownProxies) {
      KIT_TRY_VOID(editor.replace(*doc.find_own(g.mapping, "proxies"), std::move(listText)));
    } else {
      // Merged in from elsewhere, or absent: the group's own entry wins.
      KIT_TRY_VOID(editor.append_entry(g.mapping, "proxies", std::move(listText)));
    }
  }

  if (!newGroups.empty()) {
    // Items can be appended only to a sequence written at this very place. A list that is an
    // alias, merged in, missing or no sequence is instead written out whole below.
    if (groupList && doc.node(doc.resolved(*groupList)).kind == YamlSourceNode::Kind::sequence &&
        doc.node(*groupList).kind != YamlSourceNode::Kind::alias && doc.find_own(root, "proxy-groups")) {
      for (std::string& text : newGroups) {
        KIT_TRY_VOID(editor.append_item(*groupList, std::move(text)));
      }
    } else {
      std::string all = "[";
      if (groupList) {
        // Existing items each bring their own trailing comma, so one old item t and new groups n1
        // and n2 give [t, n1, n2].
        for (std::size_t item : doc.items(*groupList)) {
          KIT_TRY(std::string t, doc.flow_text(item));
          all += t + ", ";
        }
      }
      for (std::size_t i = 0; i < newGroups.size(); ++i) all += (i ? ", " : "") + newGroups[i];
      all += "]";
      if (groupList && doc.find_own(root, "proxy-groups")) {
        KIT_TRY_VOID(editor.replace(*groupList, std::move(all)));
      } else {
        KIT_TRY_VOID(editor.append_entry(root, "proxy-groups", std::move(all)));
      }
    }
  }
  KIT_TRY(out.yaml, editor.finish());
  return out;
}

// The match that starts earliest in the name wins: "JP-US relay" is JP, found at 0, not US, found
// at 3. Flags are sought in the original text, names in the folded one and codes in the upper-case
// one; their offsets can be compared because the conversions keep byte lengths.
std::optional<ProfileOverrideSuggestions::Region> ProfileOverrideSuggestions::regionOf(std::string_view nodeName) {
  const std::string f = fold_lower(nodeName);
  const std::string upper = upper_ascii(nodeName);
  const RegionEntry* best = nullptr;
  std::size_t bestAt = std::string::npos;
  auto consider = [&](const RegionEntry* r, std::size_t at) {
    // The strict comparison leaves a tie with the region considered first, so the table's order
    // matters.
    if (r && at != std::string::npos && at < bestAt) {
      best = r;
      bestAt = at;
    }
  };
  for (const RegionEntry& r : kOverrideRegions) {
    consider(&r, std::string_view(nodeName).find(r.flag));
    for (std::string_view n : r.names)
      if (!n.empty()) consider(&r, f.find(n));
    // "10 GB" and "in" are not regions; those two go by their names only.
    if (r.code != "GB" && r.code != "IN") consider(&r, find_code_word(upper, r.code));
  }
  // USA needs its own alias, since find_code_word refuses US when a letter follows it. UK lets a
  // code stand for GB, whose own code is not tried above.
  for (const auto& [alias, code] : kOverrideRegionCodeAliases) consider(region_entry(code), find_code_word(upper, alias));
  if (!best) return std::nullopt;
  return region_value(*best);
}

// Counts nodes per region; names without a recognized region are passed over.
std::vector<ProfileOverrideSuggestions::Region> ProfileOverrideSuggestions::regions(
    const std::vector<std::string>& nodeNames, std::int64_t minimumNodes) {
  std::vector<Region> out;
  for (const std::string& name : nodeNames) {
    auto region = regionOf(name);
    if (!region) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Region& r) { return r.code == region->code; });
    if (it == out.end()) {
      region->nodeCount = 1;
      out.push_back(std::move(*region));
    } else {
      ++it->nodeCount;
    }
  }
  // A stable sort keeps regions with equal counts in order of first appearance. With JP 2, US 1,
  // HK 2 and a minimum of 2, the result is JP, HK.
  std::stable_sort(out.begin(), out.end(), [](const Region& a, const Region& b) { return a.nodeCount > b.nodeCount; });
  out.erase(std::remove_if(out.begin(), out.end(), [&](const Region& r) { return r.nodeCount < minimumNodes; }),
            out.end());
  return out;
}

// Lists the notice words that occur in at least one name, each once however many names contain it.
// The names are folded once beforehand instead of again for each word.
std::vector<std::string> ProfileOverrideSuggestions::noticeKeywords(const std::vector<std::string>& nodeNames) {
  std::vector<std::string> folded_names;
  for (const std::string& n : nodeNames) folded_names.push_back(fold_lower(n));
  std::vector<std::string> out;
  for (std::string_view word : kOverrideNoticeWords) {
    const std::string w = fold_lower(word);
    if (std::any_of(folded_names.begin(), folded_names.end(),
                    [&](const std::string& n) { return n.find(w) != std::string::npos; }))
      out.emplace_back(word);
  }
  return out;
}

}  // namespace kit
