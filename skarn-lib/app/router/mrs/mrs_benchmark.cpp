// MRS parse rate of generated domain and IP range sets (MB/s of the
// decompressed content).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <random>
#include <string>

#include "skarn-lib/app/router/mrs/mrs_reader.h"

namespace skarn::router {
namespace {

// Big-endian, as `ZstdStream::read_i64` expects: 258 becomes six zero bytes, then 1 and 2.
void put_i64(std::string& out, int64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(static_cast<uint64_t>(value) >> shift));
}

void put_words(std::string& out, const std::vector<uint64_t>& words) {
  put_i64(out, static_cast<int64_t>(words.size()));
  for (uint64_t w : words) put_i64(out, static_cast<int64_t>(w));
}

// The extra length must be written as 0, since the reader refuses other values, and the section
// version byte must be 1.
std::string header(uint8_t behavior, int64_t rules) {
  std::string out = "MRS\x01";
  out.push_back(static_cast<char>(behavior));
  put_i64(out, rules);
  put_i64(out, 0);
  out.push_back(1);  // section version
  return out;
}

struct File {
  std::string compressed;
  size_t raw_size = 0;
};

File compress(const std::string& raw) {
  File file;
  file.raw_size = raw.size();
  file.compressed.resize(ZSTD_compressBound(raw.size()));
  // ZSTD_compress returns the number of bytes written, so this second resize cuts the worst-case
  // buffer down to the real frame.
  file.compressed.resize(ZSTD_compress(file.compressed.data(), file.compressed.size(), raw.data(), raw.size(), 3));
  return file;
}

File domain_file(size_t count) {
  // Seeding with the count repeats the same draws on each run, which keeps timings comparable.
  std::mt19937_64 rng(count);
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::string> patterns;
  for (size_t i = 0; i < count; ++i) {
    std::string label;
    for (size_t n = 4 + rng() % 10; n > 0; --n) label += kChars[rng() % 36];
    patterns.push_back((rng() % 2 ? "+." : "") + label + (rng() % 2 ? ".com" : ".net"));
  }
  DomainSet set = DomainSet::from_patterns(patterns);
  std::string raw = header(0, static_cast<int64_t>(count));
  // The order leaves, bitmap, labels is the order in which `read_domain_set` consumes them.
  put_words(raw, set.leaves());
  put_words(raw, set.label_bitmap());
  put_i64(raw, static_cast<int64_t>(set.labels().size()));
  raw += set.labels();
  return compress(raw);
}

File cidr_file(size_t count) {
  std::mt19937_64 rng(count);
  std::string raw = header(1, static_cast<int64_t>(count));
  put_i64(raw, static_cast<int64_t>(count));
  for (size_t i = 0; i < count; ++i) {
    uint32_t start = static_cast<uint32_t>(rng());
    uint32_t end = start + static_cast<uint32_t>(rng() % 4096);
    // The 32-bit sum can wrap: 0xFFFFFFF0 + 100 gives 0x54, below the start. The reader skips
    // reversed ranges, so the end is clamped to the last address instead.
    for (uint32_t v : {start, end < start ? UINT32_MAX : end}) {
      // Ten zero bytes and ff ff form the IPv4-mapped prefix, which makes the reader treat both
      // ends as IPv4.
      raw += std::string(10, '\0') + "\xff\xff";
      for (int shift = 24; shift >= 0; shift -= 8) raw.push_back(static_cast<char>(v >> shift));
    }
  }
  return compress(raw);
}

void run(benchmark::State& state, const File& file, RuleSetBehavior behavior) {
  for (auto _ : state) {
    auto content = read_mrs(file.compressed, "bench", behavior);
    if (!content.ok()) state.SkipWithError(content.error().display().c_str());
    // Keeps the compiler from dropping a parse whose result is not used.
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(state.iterations() * file.raw_size);
  state.counters["compressed_MB"] = file.compressed.size() / 1e6;
  state.counters["raw_MB"] = file.raw_size / 1e6;
}

void BM_MrsDomainParse(benchmark::State& state) {
  // Built by the first call and kept, so generation stays outside the timed loop when the library
  // calls this again with another iteration count. The file is fixed by the first argument, so
  // register a single Arg.
  static const File file = domain_file(state.range(0));
  run(state, file, RuleSetBehavior::Domain);
}

void BM_MrsIpcidrParse(benchmark::State& state) {
  static const File file = cidr_file(state.range(0));
  run(state, file, RuleSetBehavior::Ipcidr);
}

BENCHMARK(BM_MrsDomainParse)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MrsIpcidrParse)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skarn::router
