/*
 * Checks record reading from YAML text through to the final values or the exact error texts. Small
 * helpers parse a document, declare fields into a local struct and return either the result or the
 * error's text, so a test can compare whole strings including path, line and column. The cases
 * cover mappings, positional sequences and sequences led by a kind, along with the value readers
 * for variants, tag fields and untagged choices. Because positions are part of the expected text,
 * changing a sample's spacing means recounting its columns.
 */
#include "skarn-lib/config/yaml/record_reader.h"

#include <gtest/gtest.h>

#include "skarn-lib/config/yaml/parser.h"

namespace skarn::config::yaml {
namespace {

// The presets matter: udp starts as true, so a test can tell a kept default from a value that was
// read.
struct Entry {
  std::string name;
  std::optional<uint16_t> port;
  bool udp = true;
  std::vector<std::string> tags;
  std::optional<OrderedMap<std::string>> headers;
};

// The destinations are members of the local `e`, which is returned only after read() succeeds; on
// an error the half-filled record is dropped. `also` has to follow `port` directly, since it
// changes the field declared last.
Result<Entry> read_entry(const Node& node, const Path& path) {
  Entry e;
  SKARN_TRY_VOID(RecordReader("struct Entry")
                     .required("name", e.name)
                     .optional("port", e.port)
                     .also("server-port")
                     .with_default("udp", e.udp)
                     .with_default("tags", e.tags, &read_string_list, OnNull::KeepDefault)
                     .optional("headers", e.headers)
                     .read(node, path));
  return e;
}

// Reads `text` as {entries: [...]} and gives the first entry or the error.
Result<std::vector<Entry>> read_entries(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc.ok()) return std::move(doc).error();
  Path root;
  Path at = root.key("entries");
  const Node* list = doc->find("entries");
  if (list == nullptr) return SkarnError::invalid_config("no entries");
  return read_list<Entry>(*list, at, &read_entry);
}

std::string error_of(std::string_view text) {
  auto r = read_entries(text);
  return r.ok() ? "(no error)" : r.error().text();
}

TEST(RecordReader, ReadsFieldsAndSkipsUnknownKeys) {
  auto r = read_entries(
      "entries:\n"
      "  - {name: a, port: 80, tags: [x, y], headers: {h: v}, whatever: [1, {2: 3}]}\n"
      "  - {name: b, port: ~, udp: false, tags: ~}\n");
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].port, 80);
  EXPECT_EQ((*r)[0].tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((*r)[0].headers->at(0), (std::pair<std::string, std::string>{"h", "v"}));
  EXPECT_TRUE((*r)[0].udp);
  // A null port counts as absent, so the optional stays empty rather than failing as a u16.
  EXPECT_EQ((*r)[1].port, std::nullopt);
  EXPECT_FALSE((*r)[1].udp);
  EXPECT_TRUE((*r)[1].tags.empty());
}

TEST(RecordReader, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Missing and duplicate fields are placed on the record's path, while a bad value gets the
  // field's own path. In the duplicate sample the `{` is column 11, `port` column 21 and
  // `server-port` column 30, so the error points at the second key. 70000 is an integer but
  // exceeds the u16 maximum of 65535, hence an invalid value and not an invalid type.
  const Case cases[] = {
      {"entries: [{port: 1}]", "entries[0]: missing field `name` at line 1 column 11"},
      {"entries: [{name: ~}]", "entries[0]: missing field `name` at line 1 column 11"},
      {"entries: [{name: a, port: 1, server-port: 2}]",
       "entries[0]: duplicate field `port` at line 1 column 30"},
      {"entries: [{name: a, port: \"80\"}]",
       "entries[0].port: invalid type: string \"80\", expected u16 at line 1 column 27"},
      {"entries: [{name: a, port: 70000}]",
       "entries[0].port: invalid value: integer `70000`, expected u16 at line 1 column 27"},
      {"entries: [{name: a, port: -1}]",
       "entries[0].port: invalid value: integer `-1`, expected u16 at line 1 column 27"},
      {"entries: [{name: a, udp: ~}]",
       "entries[0].udp: invalid type: null, expected a boolean at line 1 column 26"},
      {"entries: [{name: 5}]",
       "entries[0].name: invalid type: integer `5`, expected a string at line 1 column 18"},
      {"entries: [{name: a, tags: x}]",
       "entries[0].tags: invalid type: string \"x\", expected a sequence at line 1 column 27"},
      {"entries: [{name: a, tags: [x, 1]}]",
       "entries[0].tags[1]: invalid type: integer `1`, expected a string at line 1 column 31"},
      {"entries: [{name: a, headers: [1]}]",
       "entries[0].headers: invalid type: sequence, expected a map at line 1 column 30"},
      {"entries: [[1]]", "entries[0]: invalid type: sequence, expected struct Entry at line 1 column 11"},
      {"entries: [~]", "entries[0]: invalid type: null, expected struct Entry at line 1 column 11"},
      {"entries: [{1: a}]",
       "entries[0]: invalid type: integer `1`, expected field identifier at line 1 column 12"},
      // Document order decides which error comes first.
      {"entries: [{udp: 1, port: x}]",
       "entries[0].udp: invalid type: integer `1`, expected a boolean at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(ValueReaders, VariantsTagsAndUntagged) {
  auto doc = parse_document("a: Rule\nb: RULE\nc: !direct\nd: 5\ne: [1]\n");
  ASSERT_TRUE(doc.ok());
  static constexpr std::string_view kNames[] = {"Global", "global", "Rule", "rule"};
  Path root;
  // find() is dereferenced unchecked, so pass only keys that the document above contains.
  auto read = [&](const char* key) { return read_variant(*doc->find(key), root.key(key), kNames, "enum Mode"); };
  EXPECT_EQ(*read("a"), 2u);
  EXPECT_EQ(read("b").error().text(),
            "b: unknown variant `RULE`, expected one of `Global`, `global`, `Rule`, `rule` at line 2 column 4");
  // A tag without content is matched by its name without the `!`, so it fails as an unknown
  // variant, not as a wrong type.
  EXPECT_EQ(read("c").error().text(),
            "c: unknown variant `direct`, expected one of `Global`, `global`, `Rule`, `rule` at line 3 column 4");
  EXPECT_EQ(read("d").error().text(), "d: invalid type: integer `5`, expected enum Mode at line 4 column 4");

  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_message("x", two), "unknown variant `x`, expected `a` or `b`");

  // Tries the integer reader, then the text reader: 5 passes the first and comes back as text,
  // `Rule` needs the second, and `[1]` fits neither, so only the general untagged message is left.
  auto number_or_text = [&](const char* key) {
    return read_untagged<std::string>(
        *doc->find(key), root.key(key), "NumOrText",
        {[](const Node& n, const Path& p) -> Result<std::string> {
           SKARN_TRY(uint64_t v, read_int<uint64_t>(n, p));
           return std::to_string(v);
         },
         &read_string});
  };
  EXPECT_EQ(*number_or_text("d"), "5");
  EXPECT_EQ(*number_or_text("a"), "Rule");
  EXPECT_EQ(number_or_text("e").error().text(),
            "e: data did not match any variant of untagged enum NumOrText at line 5 column 4");
}

TEST(ValueReaders, TagFieldChoosesTheKind) {
  auto doc = parse_document("- {name: a, type: ss}\n- {name: b}\n- {type: Trojan}\n");
  ASSERT_TRUE(doc.ok());
  static constexpr std::string_view kKinds[] = {"direct", "ss", "trojan"};
  Path root;
  // `type` is the second key here, so the kind need not come first in the mapping.
  EXPECT_EQ(*read_tag_field(doc->items()[0], root.index(0), "type", kKinds), 1u);
  // An absent key has no node of its own, so the error points at the record's opening brace; the
  // unknown kind below points at the value.
  EXPECT_EQ(read_tag_field(doc->items()[1], root.index(1), "type", kKinds).error().text(),
            "[1]: missing field `type` at line 2 column 3");
  EXPECT_EQ(read_tag_field(doc->items()[2], root.index(2), "type", kKinds).error().text(),
            "[2].type: unknown variant `Trojan`, expected one of `direct`, `ss`, `trojan` at line 3 column 10");
}

// A record read as a mapping, as a sequence or as a kind-led sequence.
struct Pair {
  std::string name;
  std::optional<uint16_t> port;
  bool udp = true;
};

// One declaration serves the mapping and both sequence forms, so its order is also the order of
// sequence elements: name, port, udp. KeepDefault on udp lets a null element stand for the preset
// true.
RecordReader& pair_fields(RecordReader& reader, Pair& p) {
  return reader.required("name", p.name).optional("port", p.port).with_default(
      "udp", p.udp, &read_bool, OnNull::KeepDefault);
}

std::string read_pair(std::string_view text, Pair* out = nullptr) {
  auto doc = parse_document(text);
  if (!doc.ok()) return doc.error().text();
  Pair p;
  RecordReader reader("struct Pair");
  auto r = pair_fields(reader.positional().through_tags(), p).read(*doc, Path());
  // Copied whether or not the read succeeded; p starts fresh on each call, so one call's values
  // cannot leak into the next.
  if (out) *out = p;
  return r.ok() ? "ok" : r.error().text();
}

TEST(RecordReader, SequenceFormAndTags) {
  Pair p;
  EXPECT_EQ(read_pair("[a, 80, false]", &p), "ok");
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(p.port, 80);
  EXPECT_FALSE(p.udp);
  EXPECT_EQ(read_pair("[a, ~, ~]", &p), "ok");
  EXPECT_FALSE(p.port);
  EXPECT_TRUE(p.udp);
  // Tags are peeled at both levels: `!pair` from the record, `!n` and `!p` from the field values.
  EXPECT_EQ(read_pair("!pair {name: !n a, port: !p 8}", &p), "ok");
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(p.port, 8);
  // Text, then the error.
  const std::pair<const char*, const char*> cases[] = {
      {"[a, 80]", "invalid length 2, expected struct Pair with 3 elements at line 1 column 1"},
      {"[a, 80, true, x]", "invalid length 4, expected struct Pair with 3 elements at line 1 column 1"},
      // An element's own fault comes before the wrong length.
      {"[a, x, true, x]", "[1]: invalid type: string \"x\", expected u16 at line 1 column 5"},
      {"[~, 1, true]", "[0]: invalid type: null, expected a string at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Pair with 3 elements at line 1 column 1"},
      {"{port: !p x, name: a}", "port: invalid type: string \"x\", expected u16 at line 1 column 8"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_pair(text), message) << text;

  // Without positional() a sequence is the wrong kind of value.
  auto doc = parse_document("[a, 1, true]");
  Pair q;
  RecordReader plain("struct Pair");
  EXPECT_EQ(pair_fields(plain, q).read(*doc, Path()).error().text(),
            "invalid type: sequence, expected struct Pair at line 1 column 1");
}

TEST(KindedRecord, MappingOrKindLedSequence) {
  auto doc = parse_document(
      "- {type: b, name: x, port: 1}\n- [b, y, 2, false]\n- [c]\n- []\n- 5\n- [b, y]\n- {name: z}\n");
  ASSERT_TRUE(doc.ok());
  Path root;
  auto read = [&](size_t i, Pair* out) -> std::string {
    // KindedRecord keeps the address of its path, so `at` needs a name; a temporary would be gone
    // before read_fields runs.
    Path at = root.index(i);
    auto entry = KindedRecord::read(doc->items()[i], at, "type", {"a", "b"}, "internally tagged enum P");
    if (!entry.ok()) return entry.error().text();
    // Holds for each sample that gets this far, since those pick `b`, the second of the two kinds.
    EXPECT_EQ(entry->kind(), 1u);
    RecordReader reader("struct Pair");
    auto r = entry->read_fields(pair_fields(reader, *out));
    return r.ok() ? "ok" : r.error().text();
  };
  Pair p;
  EXPECT_EQ(read(0, &p), "ok");
  EXPECT_EQ(p.port, 1);
  EXPECT_EQ(read(1, &p), "ok");
  EXPECT_EQ(p.name, "y");
  // p is reused from the mapping read, where udp stayed true, so false here shows that the last
  // element was read.
  EXPECT_FALSE(p.udp);
  EXPECT_EQ(read(2, &p), "[2][0]: unknown variant `c`, expected `a` or `b` at line 3 column 4");
  EXPECT_EQ(read(3, &p), "[3]: missing field `type` at line 4 column 3");
  EXPECT_EQ(read(4, &p), "[4]: invalid type: integer `5`, expected internally tagged enum P at line 5 column 3");
  // The count leaves out the leading kind: after `b` only y remains, giving length 1 against three
  // fields. The position is that of the whole sequence.
  EXPECT_EQ(read(5, &p), "[5]: invalid length 1, expected struct Pair with 3 elements at line 6 column 3");
  EXPECT_EQ(read(6, &p), "[6]: missing field `type` at line 7 column 3");
}

}  // namespace
}  // namespace skarn::config::yaml
