/*
 * Checks the path from profile text to Config through parse_config_content, and from a file, text
 * or raw record through load_raw_config. Most error tests compare the whole displayed message, so
 * a changed wording, step order or column fails them. Errors from a text source may quote the
 * offending value, while errors from a file source must have it removed; the two groups of
 * expected messages differ for that reason.
 */
#include "skarn-lib/config/load_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace skarn::config {
namespace {

// A failed parse is recorded but does not stop the test: the caller goes on with a default Config,
// so further mismatches after a parse failure are usually its consequence.
Config parse_ok(std::string_view text) {
  auto r = parse_config_content(text);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? std::move(r).value() : Config{};
}

// A text that parses gives "(no error)", so a wrongly accepted profile shows up as a plain
// mismatch in the caller's comparison. The tree, merge and typed-read steps must share the
// InvalidConfig kind.
std::string parse_error(std::string_view text) {
  auto r = parse_config_content(text);
  if (r.ok()) return "(no error)";
  EXPECT_EQ(r.error().kind(), SkarnError::Kind::InvalidConfig);
  return r.error().display();
}

void expect_defaults(const Config& c) {
  EXPECT_FALSE(c.port || c.socks_port || c.redir_port || c.tproxy_port || c.mixed_port);
  EXPECT_TRUE(c.authentication.empty());
  // Unset stays distinct from an explicit false.
  EXPECT_EQ(c.allow_lan, std::nullopt);
  EXPECT_EQ(c.bind_address.to_string(), "0.0.0.0");
  EXPECT_EQ(c.mode, RunMode::Rule);
  EXPECT_EQ(c.log_level, LogLevel::Info);
  EXPECT_FALSE(c.ipv6);
  // `dns` is held as a YAML node; its default is an empty mapping, not a null node.
  EXPECT_TRUE(c.dns.is_mapping());
  EXPECT_EQ(c.dns.size(), 0u);
  EXPECT_EQ(c.profile, Profile{});
  // The comparison with Profile{} would pass whatever the defaults were, so their values are
  // pinned here.
  EXPECT_TRUE(c.profile.store_selected && !c.profile.store_fake_ip && c.profile.store_smart_stats);
  EXPECT_FALSE(c.proxies || c.proxy_groups || c.rules || c.tun || c.experimental || c.listeners);
  EXPECT_TRUE(c.hosts.empty());
}

// A null document counts as an empty mapping, with or without a tag. Wholly empty text is
// different: it is an error, the first case of the next test.
TEST(ParseConfigContent, EmptyMappingNullDocumentAndTaggedTopLevelTakeDefaults) {
  for (const char* text : {"{}", "~", "# comment\n~\n", "--- !cfg\n", "!cfg {}"}) {
    // Names the input in failures, which would otherwise point only at lines inside the shared
    // helper.
    SCOPED_TRACE(text);
    expect_defaults(parse_ok(text));
  }
  // The tag is ignored but the content under it is still read.
  EXPECT_EQ(parse_ok("!cfg {mixed-port: 1}").mixed_port, 1);
}

// The cases follow the three steps of the parse: four fail while the tree is built, two in the
// merge and three in the typed read. The last two show that a scalar standing in the wrong place
// is quoted in the message, so what is checked is that values unrelated to the fault stay out.
TEST(ParseConfigContent, ReaderFailuresLeaveTheProfileTextOut) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid config: couldn't not parse config content: EOF while parsing a value"},
      {"secret: s3cr3t\n---\nport: 1\n",
       "invalid config: couldn't not parse config content: deserializing from YAML containing "
       "more than one document is not supported"},
      {"secret: s3cr3t\nport: 1\nport: 2\n",
       "invalid config: couldn't not parse config content: duplicate entry with key \"port\" at "
       "line 3 column 1"},
      {"secret: s3cr3t\nproxies: [\n",
       "invalid config: couldn't not parse config content: did not find expected node content at "
       "line 3 column 1, while parsing a flow node at line 3 column 1"},
      {"secret: s3cr3t\nx: {<<: 5}\n",
       "invalid config: failed to process anchors in config content: expected a mapping or list "
       "of mappings for merging, but found scalar"},
      {"secret: s3cr3t\nx: {<<: [[1]]}\n",
       "invalid config: failed to process anchors in config content: expected a mapping for "
       "merging, but found sequence"},
      {"- a\n- b\n",
       "invalid config: could not parse config content: invalid type: sequence, expected struct "
       "Config at line 1 column 1"},
      {"5", "invalid config: could not parse config content: invalid type: integer `5`, expected "
            "struct Config at line 1 column 1"},
      {"text", "invalid config: could not parse config content: invalid type: string \"text\", "
               "expected struct Config at line 1 column 1"},
  };
  for (const auto& c : cases) {
    std::string error = parse_error(c.text);
    EXPECT_EQ(error, c.error) << c.text;
    // Already implied by the equality above, but it still holds the rule if an expected message is
    // later edited to match new output.
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
  }
}

// `port` reaches the top level only through the merge of `base`. The `port: 1` inside `main`
// belongs to that mapping alone, and the helper keys `base`, `common` and `main` do not make the
// read fail.
TEST(ParseConfigContent, MergeKeysApplyBeforeTheRecordIsRead) {
  Config c = parse_ok(
      "base: &b {port: 7890, socks-port: 7891}\n"
      "common: &c {type: ss, udp: true}\n"
      "main: {<<: *b, port: 1}\n"
      "<<: *b\n"
      "socks-port: 1080\n"
      "proxies:\n"
      "  - <<: *c\n"
      "    name: a\n");
  EXPECT_EQ(c.port, 7890);
  // The mapping's own key wins over the merged 7891, although it is written after the `<<` entry.
  EXPECT_EQ(c.socks_port, 1080);
  // Merging also reaches mappings inside a list: `type` comes from `common`, `name` from the item
  // itself.
  const auto& proxy = c.proxies->items()[0];
  EXPECT_EQ(proxy.find("type")->text(), "ss");
  EXPECT_EQ(proxy.find("name")->text(), "a");
}

// Covers second spellings (`http_port`, `external-controller-unix`), values given in another form,
// and explicit nulls, which these optional keys treat like an absent key.
TEST(ParseConfigContent, TopLevelKeys) {
  Config c = parse_ok(
      "http_port: 7890\n"
      "socks-port: \"7891\"\n"
      "redir-port: 7892\n"
      "mixed-port: ~\n"
      "authentication: [\"u:p\"]\n"
      "allow-lan: ~\n"
      "bind-address: localhost\n"
      "mode: Global\n"
      "log-level: warning\n"
      "hosts: {a.example: 1.2.3.4}\n"
      "rules: ['MATCH,DIRECT']\n"
      "ipv6: true\n"
      "external-controller-unix: /tmp/s.sock\n"
      "routing-mark: 4294967295\n"
      "unified-delay: true\n"
      "tun: ~\n"
      "dns: ~\n"
      "experimental: ~\n"
      "proxies: ~\n");
  EXPECT_EQ(c.port, 7890);
  // A quoted port is parsed from its digits.
  EXPECT_EQ(c.socks_port, 7891);
  EXPECT_EQ(c.redir_port, 7892);
  EXPECT_EQ(c.mixed_port, std::nullopt);
  EXPECT_EQ(c.authentication, (std::vector<std::string>{"u:p"}));
  EXPECT_EQ(c.allow_lan, std::nullopt);
  EXPECT_EQ(c.bind_address.to_string(), "127.0.0.1");
  EXPECT_EQ(c.mode, RunMode::Global);
  EXPECT_EQ(c.log_level, LogLevel::Warn);
  EXPECT_EQ(c.hosts, (yaml::OrderedMap<std::string>{{"a.example", "1.2.3.4"}}));
  EXPECT_EQ(c.rules, (std::vector<std::string>{"MATCH,DIRECT"}));
  EXPECT_TRUE(c.ipv6);
  EXPECT_EQ(c.external_controller_ipc, "/tmp/s.sock");
  // 2^32 - 1, the largest value the field can take; -1 is refused in TopLevelErrors.
  EXPECT_EQ(c.routing_mark, 4294967295u);
  EXPECT_FALSE(c.tun || c.experimental || c.proxies);
  // A null `dns` becomes the same empty mapping as a missing one.
  EXPECT_EQ(c.dns.size(), 0u);
}

// A row sets a single key and expects the defaults in the other columns, so it also shows that the
// keys don't affect each other. `!direct` selects the mode by its tag alone, `off` is taken as a
// level name and not as a boolean, and the brackets of `[::]` are stripped. The `*` must be
// quoted, since a bare one starts a YAML alias.
TEST(ParseConfigContent, ModeLogLevelAndBindAddressSpellings) {
  struct Case {
    const char* text;
    RunMode mode;
    LogLevel level;
    const char* bind;
  };
  const Case cases[] = {
      {"mode: rule", RunMode::Rule, LogLevel::Info, "0.0.0.0"},
      {"mode: Rule", RunMode::Rule, LogLevel::Info, "0.0.0.0"},
      {"mode: global", RunMode::Global, LogLevel::Info, "0.0.0.0"},
      {"mode: Direct", RunMode::Direct, LogLevel::Info, "0.0.0.0"},
      {"mode: !direct", RunMode::Direct, LogLevel::Info, "0.0.0.0"},
      {"log-level: silent", RunMode::Rule, LogLevel::Off, "0.0.0.0"},
      {"log-level: off", RunMode::Rule, LogLevel::Off, "0.0.0.0"},
      {"log-level: trace", RunMode::Rule, LogLevel::Trace, "0.0.0.0"},
      {"log-level: error", RunMode::Rule, LogLevel::Error, "0.0.0.0"},
      {"bind-address: '*'", RunMode::Rule, LogLevel::Info, "0.0.0.0"},
      {"bind-address: \"[::]\"", RunMode::Rule, LogLevel::Info, "::"},
      {"bind-address: \"::\"", RunMode::Rule, LogLevel::Info, "::"},
      {"bind-address: 192.168.1.2", RunMode::Rule, LogLevel::Info, "192.168.1.2"},
      {"bind-address: \"fe80::1\"", RunMode::Rule, LogLevel::Info, "fe80::1"},
  };
  for (const auto& c : cases) {
    Config config = parse_ok(c.text);
    EXPECT_EQ(config.mode, c.mode) << c.text;
    EXPECT_EQ(config.log_level, c.level) << c.text;
    EXPECT_EQ(config.bind_address.to_string(), c.bind) << c.text;
  }
}

// Rows leave out the common prefix `p` and begin with the key path, if there is one. For a bad
// value the position is that of the value: in `mode: RULE` it starts at column 7. For a duplicate
// field it is that of the second key.
TEST(ParseConfigContent, TopLevelErrors) {
  const std::string p = "invalid config: could not parse config content: ";
  struct Case {
    const char* text;
    std::string error;
  };
  // `port` with `http_port` are different keys to the tree, so only the record reader can see that
  // they clash; the same key written twice fails earlier, with "duplicate entry with key". The
  // port 70000 is above 65535 either way, but a bare number and a quoted text take different
  // branches and give different messages, and -1 fits neither.
  const Case cases[] = {
      {"mode: RULE",
       "mode: unknown variant `RULE`, expected one of `Global`, `global`, `Rule`, `rule`, "
       "`Direct`, `direct` at line 1 column 7"},
      {"log-level: verbose",
       "log-level: unknown variant `verbose`, expected one of `trace`, `debug`, `info`, `warn`, "
       "`warning`, `error`, `off`, `silent` at line 1 column 12"},
      {"mode: 1", "mode: invalid type: integer `1`, expected enum RunMode at line 1 column 7"},
      {"bind-address: lan", "bind-address: Invalid BindAddress value lan at line 1 column 15"},
      {"port: 1\nhttp_port: 2", "duplicate field `port` at line 2 column 1"},
      {"external-controller-ipc: a\nexternal-controller-unix: b",
       "duplicate field `external-controller-ipc` at line 2 column 1"},
      {"ipv6: ~", "ipv6: invalid type: null, expected a boolean at line 1 column 7"},
      {"dns: []", "dns: invalid type: sequence, expected struct DNS at line 1 column 6"},
      {"profile: 1", "profile: invalid type: integer `1`, expected struct Profile at line 1 column 10"},
      {"tun: true", "tun: invalid type: boolean `true`, expected struct TunConfig at line 1 column 6"},
      {"experimental: []",
       "experimental: invalid type: sequence, expected struct Experimental at line 1 column 15"},
      {"proxies: {}", "proxies: invalid type: map, expected a sequence at line 1 column 10"},
      {"rule-providers: []", "rule-providers: invalid type: sequence, expected a map at line 1 column 17"},
      {"hosts: [a]", "hosts: invalid type: sequence, expected a map at line 1 column 8"},
      {"rules: [1]", "rules[0]: invalid type: integer `1`, expected a string at line 1 column 9"},
      {"routing-mark: -1", "routing-mark: invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {"1: x", "invalid type: integer `1`, expected field identifier at line 1 column 1"},
      // The port reader's three failures.
      {"port: 70000", "port: Port number out of range at line 1 column 7"},
      {"port: '70000'", "port: number too large to fit in target type at line 1 column 7"},
      {"mixed-port: -1",
       "mixed-port: data did not match any variant of untagged enum StrOrNum at line 1 column 13"},
      // The first failing key in document order ends the read.
      {"mode: x\nport: 99999", "mode: unknown variant `x`, expected one of `Global`, `global`, "
                               "`Rule`, `rule`, `Direct`, `direct` at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), p + c.error) << c.text;
}

// Keys left out of a section keep their defaults, and the unknown `x` in `experimental` is
// ignored. A null section gives the defaults too, but a null inside it, as in `store-selected: ~`,
// is a type error.
TEST(ParseConfigContent, ProfileAndExperimentalSections) {
  Config c = parse_ok("profile: {store-fake-ip: true}\nexperimental: {}\n");
  EXPECT_TRUE(c.profile.store_selected && c.profile.store_fake_ip && c.profile.store_smart_stats);
  ASSERT_TRUE(c.experimental);
  EXPECT_EQ(c.experimental->tcp_buffer_size, std::nullopt);
  EXPECT_FALSE(c.experimental->ignore_resolve_fail);

  c = parse_ok("profile: ~\nexperimental: {tcp-buffer-size: 0, ignore-resolve-fail: true, x: 1}\n");
  EXPECT_EQ(c.profile, Profile{});
  // Zero is a given value and must not be taken for an absent one.
  EXPECT_EQ(c.experimental->tcp_buffer_size, 0u);
  EXPECT_TRUE(c.experimental->ignore_resolve_fail);

  const std::string p = "invalid config: could not parse config content: ";
  // Written out without `p` because a repeated key is refused while the tree is built, before the
  // typed read that adds that prefix.
  EXPECT_EQ(parse_error("profile: {store-selected: true, store-selected: false}"),
            "invalid config: couldn't not parse config content: duplicate entry with key "
            "\"store-selected\" at line 1 column 33");
  EXPECT_EQ(parse_error("experimental: {tcp-buffer-size: -1}"),
            p + "experimental.tcp-buffer-size: invalid value: integer `-1`, expected u64 at line 1 "
                "column 33");
  EXPECT_EQ(parse_error("experimental: {tcp-buffer-size: 1.5}"),
            p + "experimental.tcp-buffer-size: invalid type: floating point `1.5`, expected u64 at "
                "line 1 column 33");
  EXPECT_EQ(parse_error("profile: {store-selected: ~}"),
            p + "profile.store-selected: invalid type: null, expected a boolean at line 1 column 27");
}

// One temporary file is rewritten for the successive file cases. The Io kind separates failures to
// get the text from InvalidConfig, which means the text was read but is no valid profile.
TEST(LoadConfig, SourcesAndFileErrors) {
  // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char path[] = "/tmp/skarn_load_config_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "mixed-port: 7890\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  auto from_file = load_raw_config(ConfigSource::file(path));
  ASSERT_TRUE(from_file.ok()) << from_file.error().display();
  EXPECT_EQ(from_file->mixed_port, 7890);

  // A file that is not a profile: the error tells the fault, the keys and
  // types involved and where, never a value the file holds.
  const std::string p = "invalid config: could not parse config content: ";
  struct FileCase {
    std::string_view content;
    std::string expected;
  };
  // The first content is a single plain scalar, because its colons are not followed by spaces, so
  // the whole line would be quoted as one string. In the `mode` row the value after "variant "
  // goes while the backquoted choices stay, since no value word stands before them. A quoted text
  // after "key " is kept, which is why `"enable"` and `"secret"` remain.
  const FileCase file_cases[] = {
      {"root:x:0:0:hunter2:/root:/bin/bash\n", p + "invalid type: string, expected struct Config at line 1 column 1"},
      {"mixed-port: \"hunter2\"\n", p + "mixed-port: invalid digit found in string at line 1 column 13"},
      {"mode: hunter2\n", p + "mode: unknown variant, expected one of `Global`, `global`, `Rule`, `rule`, `Direct`, `direct` at line 1 column 7"},
      {"ipv6: 42424242\n", p + "ipv6: invalid type: integer, expected a boolean at line 1 column 7"},
      {"dns:\n  enable: true\n  enable: false\n",
       "invalid config: couldn't not parse config content: duplicate entry with key \"enable\" at line 3 column 3"},
      {"secret: hunter2\nsecret: hunter2\n",
       "invalid config: couldn't not parse config content: duplicate entry with key \"secret\" at line 2 column 1"},
  };
  for (const auto& c : file_cases) {
    // Opening truncates the previous case, and the unnamed stream is flushed and closed at the end
    // of this statement, before the loader opens the file.
    std::ofstream(path, std::ios::binary) << c.content;
    auto not_profile = load_raw_config(ConfigSource::file(path));
    ASSERT_FALSE(not_profile.ok()) << c.content;
    const std::string text = not_profile.error().display();
    EXPECT_EQ(text, c.expected) << c.content;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("42424242"), std::string::npos) << text;
  }

  // 0xFF can't begin a UTF-8 sequence. The first eight bytes fail the all-ASCII test, the check
  // then steps through `port: ` byte by byte and refuses index 6, so the YAML parser never sees
  // the text and the kind is Io.
  std::ofstream(path, std::ios::binary) << "port: \xff\xfe\n";
  auto bad_utf8 = load_raw_config(ConfigSource::file(path));
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().kind(), SkarnError::Kind::Io);
  std::remove(path);

  auto missing = load_raw_config(ConfigSource::file("/nonexistent/skarn.yaml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), SkarnError::Kind::Io);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  // The length is given because a plain literal would end at the NUL and name the file "a". The
  // loader refuses such a path for the same reason: open() would see only the part before the NUL.
  auto nul = load_raw_config(ConfigSource::file(std::string("a\0b", 3)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), SkarnError::Kind::Io);

  auto from_text = load_raw_config(ConfigSource::text("socks-port: 1080"));
  ASSERT_TRUE(from_text.ok());
  EXPECT_EQ(from_text->socks_port, 1080);

  // A raw record is handed back without any parsing.
  Config raw;
  raw.mode = RunMode::Direct;
  auto from_raw = load_raw_config(ConfigSource::raw(std::move(raw)));
  ASSERT_TRUE(from_raw.ok());
  EXPECT_EQ(from_raw->mode, RunMode::Direct);
}

// Small or repetitive inputs must end in a limit error instead of using up memory or stack.
TEST(ParseConfigContent, HostileProfilesFailFast) {
  // `a` holds ten scalars and each of the ten following lists names the one before it ten times,
  // so `k` would expand to 10^11 scalars from a text of well under a kilobyte.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c) {
    // The one-character string makes this a concatenation; adding a char to a literal would move a
    // pointer instead.
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the rest
  // of the message open.
  EXPECT_EQ(parse_error(bomb).rfind(
                "invalid config: couldn't not parse config content: repetition limit exceeded", 0),
            0u);
  // The brackets are never closed, so the depth limit has to stop the parser before it reaches the
  // end of the text and reports a missing node instead.
  EXPECT_EQ(parse_error("proxies: " + std::string(40'000, '[')).rfind(
                "invalid config: couldn't not parse config content: recursion limit exceeded", 0),
            0u);
  // The same limit for nested mappings, where every level also passes through a key.
  std::string maps;
  for (int i = 0; i < 30'000; ++i) maps += "{a: ";
  EXPECT_EQ(parse_error(maps).rfind(
                "invalid config: couldn't not parse config content: recursion limit exceeded", 0),
            0u);
}

}  // namespace
}  // namespace skarn::config
