/*
 * Drives read_exact_into_buffer() with scripted readers to check how it resumes, how it fails at
 * an early end of stream, and what it leaves in the buffer when the reader fails.
 */
#include "skarn-lib/common/io/read_exact.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace skarn::io {
namespace {

// A reader that plays back a script of chunks; an empty optional is a
// pending poll and an empty string the end of the stream.
struct ScriptedReader {
  std::deque<std::optional<std::string>> script;
  ReadPoll operator()(std::span<uint8_t> out) {
    // A script that has run out behaves like the end of the stream.
    if (script.empty()) return std::optional<size_t>(0);
    // A copy, so `step` stays valid after pop_front().
    auto step = script.front();
    if (!step) {
      script.pop_front();
      return std::optional<size_t>();
    }
    // An empty string gives n = 0, is popped and returns 0, the end-of-stream answer.
    size_t n = std::min(out.size(), step->size());
    std::copy_n(step->begin(), n, out.begin());
    if (n == step->size()) {
      script.pop_front();
    } else {
      // A chunk larger than the space offered keeps its tail for the next poll.
      script.front() = step->substr(n);
    }
    return std::optional<size_t>(n);
  }
};

TEST(ReadExactTest, ResumesAfterPending) {
  ScriptedReader reader{{std::string("abcd"), std::nullopt, std::string("efghij")}};
  std::vector<uint8_t> buffer;
  size_t progress = 0;
  auto first = read_exact_into_buffer(reader, buffer, 10, progress);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, ReadState::Pending);
  // "abcd" was stored before the pending poll, so the second call offers just the remaining 6
  // bytes.
  EXPECT_EQ(progress, 4u);
  auto second = read_exact_into_buffer(reader, buffer, 10, progress);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, ReadState::Ready);
  EXPECT_EQ(progress, 0u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abcdefghij");
}

TEST(ReadExactTest, EndOfStreamBeforeLengthFails) {
  // Four of ten bytes arrive before the end, so the partial data becomes an error, not a short
  // success.
  ScriptedReader reader{{std::string("abcd"), std::string()}};
  std::vector<uint8_t> buffer;
  size_t progress = 0;
  auto result = read_exact_into_buffer(reader, buffer, 10, progress);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "unexpected eof");
}

TEST(ReadExactTest, ReaderErrorPassesUpAndBufferShrinksToWanted) {
  std::vector<uint8_t> buffer(64, 0xff);
  size_t progress = 0;
  auto failing = [](std::span<uint8_t>) -> ReadPoll { return SkarnError::other("boom"); };
  auto result = read_exact_into_buffer(failing, buffer, 8, progress);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "boom");
  // The resize happens before the first poll, so 64 bytes become 8 even though nothing was read.
  EXPECT_EQ(buffer.size(), 8u);
}

}  // namespace
}  // namespace skarn::io
