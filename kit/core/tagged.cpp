/*
 * Writes and reads records of tagged fields behind a magic and a version byte. TaggedWriter puts
 * the header down when it is constructed, and each field call appends one field and returns the
 * writer, so calls chain until take() ends the record. TaggedReader::open cuts the whole input
 * into fields grouped by tag and judges only the framing. The getters check count, width and
 * encoding later, so a bad field fails when it is read, not when the record is opened. Failures
 * here are reported through malformed().
 */
#include "kit/core/tagged.h"

namespace kit {

Error malformed(std::string what) {
  return make_error("malformed", "The data could not be read: " + what + ".");
}

// Strict check: each sequence is decoded to its code point, because the bit patterns alone would
// let overlong forms and surrogates through. For example E2 82 AC gives 2, then 0x82, then 0x20AC,
// which needs three bytes and passes. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    int extra;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte's high bits give the number of continuation bytes, and its remaining bits
    // start the code point. A stray continuation byte such as 0x80 matches none of the patterns
    // and is refused.
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    for (int k = 1; k <= extra; ++k) {
      // Checked before the byte is read, so text that ends inside a sequence is refused instead of
      // read past its end.
      if (i + k >= n) return false;
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point for each length rules out overlong forms: C0 80 decodes to 0, which
    // is below 0x80 and should have taken one byte.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// The magic is written without a length, so a reader finds the version only when it is given a
// magic of the same length.
TaggedWriter::TaggedWriter(std::string_view magic, std::uint8_t version) {
  out_.raw(magic);
  out_.u8(version);
}

// The integer writers state the width of their value as the length, and the matching getters
// demand exactly that width: a field written with u8 cannot be read back with u32.
TaggedWriter& TaggedWriter::u8(std::uint8_t tag, std::uint8_t v) {
  out_.u8(tag); out_.u32(1); out_.u8(v);
  return *this;
}
TaggedWriter& TaggedWriter::u16(std::uint8_t tag, std::uint16_t v) {
  out_.u8(tag); out_.u32(2); out_.u16(v);
  return *this;
}
TaggedWriter& TaggedWriter::u32(std::uint8_t tag, std::uint32_t v) {
  out_.u8(tag); out_.u32(4); out_.u32(v);
  return *this;
}
TaggedWriter& TaggedWriter::u64(std::uint8_t tag, std::uint64_t v) {
  out_.u8(tag); out_.u32(8); out_.u64(v);
  return *this;
}
TaggedWriter& TaggedWriter::text(std::uint8_t tag, std::string_view v) {
  out_.u8(tag); out_.text32(v);
  return *this;
}
TaggedWriter& TaggedWriter::bytes(std::uint8_t tag, ByteView v) {
  out_.u8(tag); out_.blob32(v);
  return *this;
}

Result<TaggedReader> TaggedReader::open(ByteView data, std::string_view magic,
                                        std::uint8_t max_version) {
  ByteReader in(data);
  auto head = in.take(magic.size());
  if (!head || to_string(*head) != magic) return malformed("wrong magic");
  auto version = in.u8();
  // Version 0 is refused whatever max_version is, so max_version 0 accepts no record at all.
  if (!version || *version == 0 || *version > max_version) return malformed("unsupported version");
  TaggedReader out;
  out.version_ = *version;
  // A record may end right after its version and then has no fields. Any byte beyond that must
  // begin a complete field.
  while (!in.at_end()) {
    auto tag = in.u8();
    auto len = in.u32();
    if (!tag || !len) return malformed("truncated field header");
    auto body = in.take(*len);
    if (!body) return malformed("field runs past the end");
    // Unknown tags are stored like the others and merely never asked for. Repeats keep their input
    // order, which all() and texts() rely on.
    out.fields_[*tag].push_back(*body);
  }
  return out;
}

// Finds a field that must occur exactly once; a repeat is an error, so neither value is silently
// preferred. An exact_size of 0 turns the size check off.
Result<ByteView> TaggedReader::one(std::uint8_t tag, std::size_t exact_size) const {
  auto it = fields_.find(tag);
  if (it == fields_.end()) return malformed("missing field " + std::to_string(tag));
  if (it->second.size() != 1) return malformed("repeated field " + std::to_string(tag));
  if (exact_size != 0 && it->second.front().size() != exact_size)
    return malformed("field " + std::to_string(tag) + " has the wrong size");
  return it->second.front();
}

// Folds the bytes with the most significant first: 12 34 gives 0x12, then 0x1234. The callers have
// one() check the width against T first, so the cast drops no bits. For i64, eight FF bytes become
// -1.
template <typename T>
static Result<T> read_int(Result<ByteView> field) {
  if (!field.ok()) return std::move(field).error();
  std::uint64_t v = 0;
  for (auto b : *field) v = (v << 8) | b;
  return static_cast<T>(v);
}

Result<std::uint8_t> TaggedReader::u8(std::uint8_t tag) const { return read_int<std::uint8_t>(one(tag, 1)); }
Result<std::uint16_t> TaggedReader::u16(std::uint8_t tag) const { return read_int<std::uint16_t>(one(tag, 2)); }
Result<std::uint32_t> TaggedReader::u32(std::uint8_t tag) const { return read_int<std::uint32_t>(one(tag, 4)); }
Result<std::uint64_t> TaggedReader::u64(std::uint8_t tag) const { return read_int<std::uint64_t>(one(tag, 8)); }
Result<std::int64_t> TaggedReader::i64(std::uint8_t tag) const { return read_int<std::int64_t>(one(tag, 8)); }

Result<bool> TaggedReader::boolean(std::uint8_t tag) const {
  KIT_TRY(auto v, u8(tag));
  // Only 0 and 1 are accepted, so a boolean has a single encoding for each value.
  if (v > 1) return malformed("field " + std::to_string(tag) + " is not a boolean");
  return v == 1;
}

Result<std::string> TaggedReader::text(std::uint8_t tag) const {
  auto it = fields_.find(tag);
  if (it == fields_.end()) return malformed("missing field " + std::to_string(tag));
  if (it->second.size() != 1) return malformed("repeated field " + std::to_string(tag));
  auto s = to_string(it->second.front());
  if (!is_valid_utf8(s)) return malformed("field " + std::to_string(tag) + " is not UTF-8");
  return s;
}

// Unlike all(), which returns the stored views, this builds Bytes of its own from the field.
Result<Bytes> TaggedReader::bytes(std::uint8_t tag) const {
  auto it = fields_.find(tag);
  if (it == fields_.end()) return malformed("missing field " + std::to_string(tag));
  if (it->second.size() != 1) return malformed("repeated field " + std::to_string(tag));
  return Bytes(it->second.front().begin(), it->second.front().end());
}

std::vector<ByteView> TaggedReader::all(std::uint8_t tag) const {
  auto it = fields_.find(tag);
  return it == fields_.end() ? std::vector<ByteView>{} : it->second;
}

// An absent tag gives an empty list, not an error as in text(). One entry that is not UTF-8 fails
// the whole list.
Result<std::vector<std::string>> TaggedReader::texts(std::uint8_t tag) const {
  std::vector<std::string> out;
  for (auto view : all(tag)) {
    auto s = to_string(view);
    if (!is_valid_utf8(s)) return malformed("field " + std::to_string(tag) + " is not UTF-8");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kit
