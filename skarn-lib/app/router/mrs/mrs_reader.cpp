/*
 * Turns a zstd-compressed rule set into a DomainSet or a CidrTrie. `read_mrs` hands the compressed
 * bytes to an MrsParser, which checks the common header and then reads either the domain arrays or
 * the IP ranges. Its methods share one ZstdStream that moves forward only, so fields must be read
 * in exactly the order of the format. Ranges are split into CIDR blocks with 128-bit arithmetic
 * before they enter the trie. A failed field check or short read ends the parse with its own text,
 * while a block the trie refuses is merely logged.
 */
#include "skarn-lib/app/router/mrs/mrs_reader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "skarn-lib/common/log.h"

namespace skarn::router {
namespace {

constexpr std::string_view kLog = "skarn::app::router";
constexpr std::array<uint8_t, 4> kMagic = {'M', 'R', 'S', 1};
// Labels take one byte each, so this allows 536870912 bytes; the word limit derived from it comes
// to 16777217.
constexpr int64_t kMaxLabels = int64_t{1} << 29;
// A bitmap holds at most one bit per label and one per node (at most one
// more node than labels), so no valid file needs more words than this.
constexpr int64_t kMaxBitmapWords = (2 * kMaxLabels + 1 + 63) / 64;

// The decompressed stream, read in exact pieces. A short read leaves the
// decompressor's error in `damage()`, or nothing when the stream just ended.
class ZstdStream {
 public:
  // Keeps a pointer into the caller's bytes, which must outlive the stream.
  explicit ZstdStream(std::string_view compressed)
      : stream_(ZSTD_createDStream()), input_{compressed.data(), compressed.size(), 0} {}
  ~ZstdStream() { ZSTD_freeDStream(stream_); }
  // The decoder is owned through a raw pointer, so a copy would free it twice.
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;

  // To be checked before the first read, because the decoder's allocation can fail.
  bool created() const { return stream_ != nullptr; }
  const std::string& damage() const { return damage_; }

  // A request may span several buffers: with 3 bytes left and 8 wanted, it copies 3, refills and
  // copies 5. On false, part of `out` may already be written and those bytes are gone from the
  // stream.
  bool read(void* out, size_t size) {
    auto* target = static_cast<uint8_t*>(out);
    while (size > 0) {
      // Both are 0 at the start, so the first read also goes through `refill`.
      if (head_ == buffer_.size() && !refill()) return false;
      size_t piece = std::min(size, buffer_.size() - head_);
      std::copy_n(buffer_.data() + head_, piece, target);
      head_ += piece;
      target += piece;
      size -= piece;
    }
    return true;
  }

  bool read_byte(uint8_t& out) { return read(&out, 1); }

  bool read_i64(int64_t& out) {
    uint8_t bytes[8];
    if (!read(bytes, 8)) return false;
    // Collected unsigned, so the top bit can be shifted in freely. Eight 0xff bytes come out as
    // -1, which is how negative lengths reach the callers' checks.
    uint64_t value = 0;
    for (uint8_t b : bytes) value = value << 8 | b;
    out = static_cast<int64_t>(value);
    return true;
  }

  bool read_u64(uint64_t& out) {
    int64_t value = 0;
    if (!read_i64(value)) return false;
    out = static_cast<uint64_t>(value);
    return true;
  }

 private:
  // True means at least one unread byte is in the buffer. False leaves it empty with `head_` at 0,
  // so a later read comes back here and fails again.
  bool refill() {
    if (!damage_.empty()) return false;
    // Back to full capacity, since the previous round shrank the buffer to what was produced.
    buffer_.resize(ZSTD_DStreamOutSize());
    head_ = 0;
    while (true) {
      ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
      size_t consumed_before = input_.pos;
      size_t rc = ZSTD_decompressStream(stream_, &output, &input_);
      if (ZSTD_isError(rc)) {
        damage_ = ZSTD_getErrorName(rc);
        buffer_.clear();
        return false;
      }
      // 0 ends a frame; anything else inside a frame wants more input.
      if (rc == 0) {
        frame_open_ = false;
      } else if (input_.pos > consumed_before || output.pos > 0) {
        // Requires progress because, after a finished frame and with no input left, the decoder
        // still returns a nonzero hint. Without the test a clean end would be reported as
        // truncated.
        frame_open_ = true;
      }
      if (output.pos > 0) {
        buffer_.resize(output.pos);
        return true;
      }
      // Tested after the output, because the decoder may still hold data once the last input byte
      // is consumed. If input remains, the loop goes on, also into a following frame.
      if (input_.pos == input_.size) {
        if (frame_open_) damage_ = "truncated zstd stream";
        buffer_.clear();
        return false;
      }
    }
  }

  ZSTD_DStream* stream_;
  ZSTD_inBuffer input_;
  std::vector<uint8_t> buffer_;
  // Index of the next unread byte in `buffer_`; equal to its size when nothing is left.
  size_t head_ = 0;
  bool frame_open_ = false;
  std::string damage_;
};

// Good for one file and one call of `read`, as `in_` cannot be rewound.
class MrsParser {
 public:
  explicit MrsParser(std::string_view compressed) : in_(compressed) {}

  Result<MrsContent> read(std::string_view provider, RuleSetBehavior expected) {
    if (!in_.created()) return SkarnError::other("Failed to create zstd decoder");
    std::array<uint8_t, 4> magic{};
    if (!in_.read(magic.data(), magic.size())) return short_read("Failed to read MRS magic bytes");
    if (magic != kMagic) {
      return SkarnError::other(fmt::format("Invalid MRS magic bytes. Expected {} but got {}", kMagic, magic));
    }
    uint8_t behavior = 0;
    if (!in_.read_byte(behavior)) return short_read("Failed to read MRS behavior byte");
    // Checked before the cast, so the value of Classical is refused here too.
    if (behavior >= 2) return SkarnError::other(fmt::format("Invalid MRS behavior byte: {}", behavior));
    auto found = static_cast<RuleSetBehavior>(behavior);
    if (found != expected) {
      return SkarnError::other(fmt::format("MRS behavior mismatch: file contains {} but expected {}",
                                           behavior_name(found), behavior_name(expected)));
    }
    int64_t rule_count = 0;
    if (!in_.read_i64(rule_count)) return short_read("Failed to read MRS rule count");
    // The count is checked and logged but does not steer the parse; the sections carry their own
    // lengths.
    if (rule_count < 0) return SkarnError::other(fmt::format("Invalid MRS rule count: {}", rule_count));
    log::debug(kLog, "MRS rule count: {}", rule_count);
    int64_t extra = 0;
    if (!in_.read_i64(extra)) return short_read("Failed to read MRS extra length");
    // Must be zero: nothing here skips extra bytes, so the next section would be read from the
    // wrong place.
    if (extra != 0) return SkarnError::other(fmt::format("Invalid MRS extra length for v1: expected 0, got {}", extra));
    if (found == RuleSetBehavior::Domain) return read_domain_set();
    return read_cidr_set();
  }

 private:
  SkarnError short_read(std::string text) const {
    if (!in_.damage().empty()) text += ": " + in_.damage();
    return SkarnError::other(std::move(text));
  }

  // Zero is a valid length. Upper limits are left to the callers, as they differ by field.
  Result<int64_t> read_length(std::string_view field) {
    int64_t length = 0;
    if (!in_.read_i64(length)) return short_read(fmt::format("Failed to read MRS {} length", field));
    if (length < 0) return SkarnError::other(fmt::format("Invalid negative length for {}: {}", field, length));
    return length;
  }

  Result<std::vector<uint64_t>> read_words(std::string_view field) {
    SKARN_TRY(int64_t count, read_length(field));
    if (count > kMaxBitmapWords) {
      return SkarnError::other(
          fmt::format("{} data length ({}) exceeds maximum allowed size ({})", field, count, kMaxBitmapWords));
    }
    std::vector<uint64_t> words;
    // Grown as words arrive: a count alone allocates nothing.
    words.reserve(static_cast<size_t>(std::min<int64_t>(count, 1 << 16)));
    for (int64_t i = 0; i < count; ++i) {
      uint64_t word = 0;
      if (!in_.read_u64(word)) return short_read(fmt::format("Failed to read {} data element #{}", field, i));
      words.push_back(word);
    }
    return words;
  }

  Result<MrsContent> read_domain_set() {
    uint8_t version = 0;
    if (!in_.read_byte(version)) return short_read("Failed to read DomainSet version");
    if (version != 1) {
      return SkarnError::other(fmt::format("Unsupported DomainSet version: expected {}, got {}", 1, version));
    }
    SKARN_TRY(std::vector<uint64_t> leaves, read_words("Leaves"));
    SKARN_TRY(std::vector<uint64_t> bitmap, read_words("LabelBitmap"));
    SKARN_TRY(int64_t count, read_length("Labels"));
    if (count > kMaxLabels) {
      return SkarnError::other(
          fmt::format("{} data length ({}) exceeds maximum allowed size ({})", "Labels", count, kMaxLabels));
    }
    std::string labels;
    // The string grows by at most 1 MiB ahead of the data, so a large count over a short stream
    // fails before much is allocated. A count of 2.5 MiB is read as 1, 1 and 0.5 MiB.
    constexpr size_t kChunk = 1 << 20;
    for (size_t done = 0; done < static_cast<size_t>(count);) {
      size_t piece = std::min(kChunk, static_cast<size_t>(count) - done);
      labels.resize(done + piece);
      if (!in_.read(labels.data() + done, piece)) {
        return short_read(fmt::format("Failed to read {} data ({} bytes)", "Labels", count));
      }
      done += piece;
    }
    return MrsContent(DomainSet::from_arrays(std::move(leaves), std::move(bitmap), std::move(labels)));
  }

  // Defined further down, after the address helpers it needs.
  Result<MrsContent> read_cidr_set();

  ZstdStream in_;
};

using U128 = unsigned __int128;

U128 to_u128(const uint8_t* bytes) {
  U128 value = 0;
  for (int i = 0; i < 16; ++i) value = value << 8 | bytes[i];
  return value;
}

// For IPv4 the low 32 bits are the address; for IPv6 the bytes are filled from the last to the
// first.
boost::asio::ip::address from_u128(U128 value, bool v4) {
  if (v4) return boost::asio::ip::address_v4(static_cast<uint32_t>(value));
  boost::asio::ip::address_v6::bytes_type bytes;
  for (int i = 15; i >= 0; --i) {
    bytes[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  return boost::asio::ip::address_v6(bytes);
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool is_v4_mapped(U128 value) { return value >> 32 == U128{0xffff}; }

// Splits [start, end] into ascending CIDR blocks, each the largest block
// that begins at the current start and does not pass the end.
template <typename Add>
void for_each_block(U128 start, U128 end, unsigned bits, Add&& add) {
  // Size 128 is handled apart because shifting a 128-bit value by 128 is undefined.
  auto block_end = [](U128 from, unsigned size) { return from + (size == 128 ? ~U128{0} : (U128{1} << size) - 1); };
  while (true) {
    unsigned size = 0;  // log2 of the block's size
    while (size < bits && (start >> size & 1) == 0) ++size;
    // One less than the number of addresses, so that the whole IPv6 space still fits in 128 bits.
    // Needs start <= end.
    const U128 span = end - start;
    while (size > 0 && (size == 128 ? span != ~U128{0} : (U128{1} << size) - 1 > span)) --size;
    add(start, bits - size);
    U128 last = block_end(start, size);
    if (last >= end) return;  // also the end of the address space
    start = last + 1;
  }
}

Result<MrsContent> MrsParser::read_cidr_set() {
  uint8_t version = 0;
  if (!in_.read_byte(version)) return short_read("Failed to read IpCidrSet version");
  if (version != 1) {
    return SkarnError::other(fmt::format("Unsupported IpCidrSet version: expected {}, got {}", 1, version));
  }
  SKARN_TRY(int64_t ranges, read_length("Ranges"));
  log::debug(kLog, "Expecting {} IP ranges", ranges);
  CidrTrie trie;
  // The range count has no upper limit, but every round needs 32 more bytes, so an overstated
  // count ends in a short read.
  for (int64_t i = 0; i < ranges; ++i) {
    uint8_t range[32];
    if (!in_.read(range, sizeof range)) return short_read(fmt::format("Failed to read IP range #{}", i));
    U128 start = to_u128(range);
    U128 end = to_u128(range + 16);
    // A reversed range is dropped silently, though it still counts in the totals logged. This
    // precedes the family check, so a reversed pair of mixed families is skipped rather than
    // refused.
    if (start > end) continue;
    // Looks at the two ends alone: a range from :: to the last IPv6 address counts as IPv6
    // although it spans the mapped block.
    bool start_v4 = is_v4_mapped(start);
    bool end_v4 = is_v4_mapped(end);
    if (start_v4 != end_v4) {
      std::string why = "Start and end IP addresses must be of the same family";
      log::error(kLog, "Failed to convert range {} - {} to CIDRs for range #{}: {}", from_u128(start, false).to_string(),
                 from_u128(end, false).to_string(), i, why);
      return SkarnError::other(fmt::format("Error processing IP range #{}: {}", i, why));
    }
    unsigned bits = start_v4 ? 32 : 128;
    if (start_v4) {
      start &= 0xffffffff;
      end &= 0xffffffff;
    }
    for_each_block(start, end, bits, [&](U128 block, unsigned prefix) {
      auto address = from_u128(block, start_v4);
      // A refused block is logged and the rest of the file still loads.
      if (!trie.insert(address, prefix)) {
        log::warn(kLog, "Failed to insert CIDR {}/{} derived from range {} - {} into CidrTrie", address.to_string(),
                  prefix, from_u128(start, start_v4).to_string(), from_u128(end, start_v4).to_string());
      }
    });
  }
  log::debug(kLog, "Successfully parsed and inserted CIDRs from {} ranges.", ranges);
  return MrsContent(std::move(trie));
}

}  // namespace

std::string_view behavior_name(RuleSetBehavior behavior) {
  switch (behavior) {
    case RuleSetBehavior::Domain:
      return "Domain";
    case RuleSetBehavior::Ipcidr:
      return "Ipcidr";
    case RuleSetBehavior::Classical:
      return "Classical";
  }
  // Reached for a value outside the enumerators, which a cast can produce.
  return "Classical";
}

Result<MrsContent> read_mrs(std::string_view compressed, std::string_view provider, RuleSetBehavior expected) {
  // Refused before a decoder is created, so the bytes are not looked at.
  if (expected == RuleSetBehavior::Classical) {
    return SkarnError::other(
        fmt::format("MRS format is not supported for classical behavior in rule provider {}", provider));
  }
  MrsParser parser(compressed);
  return parser.read(provider, expected);
}

}  // namespace skarn::router
