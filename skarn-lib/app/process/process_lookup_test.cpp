/*
 * Checks the lookup that turns a pair of TCP ports into the owning process. Some tests build a
 * ProcessLookup on an in-memory socket list and a clock moved by hand, so the number of list
 * reads, the age of the table and the size of the path cache can be stated exactly. Others feed
 * raw bytes to the list walker or text to the /proc/net/tcp line parser, and one looks up a real
 * loopback connection of the test process itself.
 */
#include "skarn-lib/app/process/process_lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "skarn-lib/proxy/loopback_pair.h"

namespace skarn::app::process {
namespace {

using namespace std::chrono_literals;

// Encodes `entries` afresh on each read, so a test can change them between lookups; `reads` shows
// how often the lookup went back to the source.
class FakeSource final : public SocketListSource {
 public:
  std::vector<SocketEntry> entries;
  bool broken = false;
  int reads = 0;
  std::optional<std::vector<std::uint8_t>> read_list() override {
    ++reads;
    auto list = encode_socket_list(entries);
    if (broken) {
      // One control block without its socket record.
      const std::size_t at = list.size();
      // Adds 24 zero bytes, then writes length 24 and kind 16 over the first eight: the list ends
      // in a block of valid size with nothing after it.
      list.resize(at + 24, 0);
      const std::uint32_t len = 24, kind = 16;
      std::memcpy(list.data() + at, &len, 4);
      std::memcpy(list.data() + at + 4, &kind, 4);
    }
    return list;
  }
  std::optional<std::string> executable_path(std::int32_t pid) override {
    if (pid == 666) return std::string("no-slash");
    return "/usr/bin/app" + std::to_string(pid);
  }
};

// The function from `fn` points back at this object, so a Clock must outlive the lookup that holds
// it; the tests declare it first.
struct Clock {
  ProcessLookup::Clock::time_point t{};
  auto fn() {
    return [this] { return t; };
  }
};

TEST(ProcessLookupTest, ReusesTheTableAndGuardsRefreshes) {
  auto source = std::make_shared<FakeSource>();
  source->entries = {{5000, 443, 42}, {5001, 80, 43}};
  Clock clock;
  clock.t += 1h;
  ProcessLookup lookup(source, clock.fn());
  EXPECT_EQ(lookup.find_process(5000, 443), (ProcessInfo{"/usr/bin/app42", "app42"}));
  clock.t += 100ms;
  EXPECT_EQ(lookup.find_process(5001, 80)->name, "app43");
  EXPECT_EQ(source->reads, 1);

  // A miss half a millisecond after a refresh reads nothing; 2 ms later it does.
  clock.t += 300ms;
  // 400 ms after the first read, a miss brings the second one.
  EXPECT_FALSE(lookup.find_process(6000, 1));
  EXPECT_EQ(source->reads, 2);
  clock.t += 500us;
  EXPECT_FALSE(lookup.find_process(6000, 1));
  EXPECT_EQ(source->reads, 2);
  clock.t += 2ms;
  EXPECT_FALSE(lookup.find_process(6000, 1));
  EXPECT_EQ(source->reads, 3);
}

TEST(ProcessLookupTest, AnInconsistentListKeepsThePreviousTable) {
  auto source = std::make_shared<FakeSource>();
  source->entries = {{5000, 443, 42}};
  Clock clock;
  clock.t += 1h;
  ProcessLookup lookup(source, clock.fn());
  ASSERT_TRUE(lookup.find_process(5000, 443));
  source->broken = true;
  // The new entry stands ahead of the broken tail, so a walk that kept partial results would find
  // port 7000.
  source->entries.push_back({7000, 53, 50});
  clock.t += 10ms;
  EXPECT_FALSE(lookup.find_process(7000, 53));
  clock.t += 10ms;
  EXPECT_TRUE(lookup.find_process(5000, 443));  // the old table, still fresh
}

TEST(ProcessLookupTest, WalkerSkipsUnownedSocketsAndRejectsShortRecords) {
  // Pids 0 and -5 are left out and the last two entries share the key {5, 6}, so four records give
  // one row.
  auto list = encode_socket_list({{1, 2, 0}, {3, 4, -5}, {5, 6, 7}, {5, 6, 8}});
  auto table = walk_socket_list(list);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 1u);
  EXPECT_EQ(table->at({5, 6}), 8);  // a later record overwrites
  // A socket record shorter than 72 bytes fails the walk.
  const std::uint32_t short_len = 40;
  // Byte 48 lies past the 24 leading bytes and the first 24-byte control block: it is the length
  // field of the first socket record.
  std::memcpy(list.data() + 24 + 24, &short_len, 4);
  EXPECT_FALSE(walk_socket_list(list));
}

TEST(ProcessLookupTest, PathCacheBoundAndBadPaths) {
  auto source = std::make_shared<FakeSource>();
  for (int pid = 1; pid <= 513; ++pid) {
    source->entries.push_back({static_cast<std::uint16_t>(pid), 1, pid});
  }
  source->entries.push_back({9999, 1, 666});
  Clock clock;
  clock.t += 1h;
  ProcessLookup lookup(source, clock.fn());
  // The clock stands still, so no cached path ages; each pid has its own path and takes one place.
  for (int pid = 1; pid <= 512; ++pid) ASSERT_TRUE(lookup.find_process(static_cast<std::uint16_t>(pid), 1));
  EXPECT_EQ(lookup.path_cache_size(), 512u);
  ASSERT_TRUE(lookup.find_process(513, 1));
  EXPECT_EQ(lookup.path_cache_size(), 1u);  // all young: emptied first
  EXPECT_FALSE(lookup.find_process(9999, 1));  // a path without "/"
}

TEST(ProcessLookupTest, FindsThisProcessThroughProc) {
  boost::asio::io_context ioc;
  auto [client, server] = proxy::loopback_tcp_pair(ioc);
  auto info = find_process(client.local_endpoint().port(), client.remote_endpoint().port());
  // Skips only if the lookup failed and the file is unreadable; with a readable file a failed
  // lookup still fails the test.
  if (!info && ::access("/proc/net/tcp", R_OK) != 0) GTEST_SKIP() << "no /proc/net/tcp";
  ASSERT_TRUE(info);
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof(self));
  ASSERT_GT(n, 0);
  // readlink adds no terminating NUL, so the length has to come from `n`.
  EXPECT_EQ(info->path, std::string(self, static_cast<std::size_t>(n)));
  EXPECT_EQ(info->name, "skarn_process_lookup_test");
}

TEST(ProcNetLine, RecordsParseAndOddLinesAreSkipped) {
  const std::string ok4 =
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41235 1 "
      "0000000000000000 100 0 0 10 0";
  const std::string ok6 =
      "  12: 00000000000000000000000001000000:C350 00000000000000000000000001000000:01BB 01 "
      "00000000:00000000 02:0000A1B2 00000000  1000 0 18446744073709551615 2 0";
  // Ports are hex, while the inode, the tenth field, is decimal: 1F90 is port 8080.
  EXPECT_EQ(parse_proc_net_line(ok4), (ProcNetSocket{0x1F90, 0, 41235}));
  EXPECT_EQ(parse_proc_net_line(ok6), (ProcNetSocket{0xC350, 0x01BB, 18446744073709551615u}));
  EXPECT_EQ(parse_proc_net_line("0:\tA:FFFF\tB:1 x x x x x x 7"), (ProcNetSocket{0xFFFF, 1, 7}));

  // After the first three, each line has ten fields and a single fault; 10000 hex is 65536, one
  // more than a port can hold.
  const char* odd[] = {
      "",
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
      "   0: 0100007F:1F90",                                          // cut short
      "   0: 0100007F:ZZZZ 00000000:0000 0A 0:0 0:0 0 0 0 1",          // not hex
      "   0: 0100007F:10000 00000000:0000 0A 0:0 0:0 0 0 0 1",         // beyond 16 bits
      "   0: 0100007F: 00000000:0000 0A 0:0 0:0 0 0 0 1 2",            // empty port
      "   0: 0100007F 00000000:0000 0A 0:0 0:0 0 0 0 1",               // no colon
      "   0: 0100007F:-1 00000000:0000 0A 0:0 0:0 0 0 0 1",            // signed
      "   0: 0100007F:0x50 00000000:0000 0A 0:0 0:0 0 0 0 1",          // prefixed
      "   0: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 99999999999999999999",  // inode too big
      "   0: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 12ab",       // inode not a number
      "   x: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 1",          // slot not a number
      "   0 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 1",           // slot without colon
  };
  for (const char* line : odd) EXPECT_EQ(parse_proc_net_line(line), std::nullopt) << line;
}

}  // namespace
}  // namespace skarn::app::process
