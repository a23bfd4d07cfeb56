/*
 * Drives the exported C functions the way a host would. A table of refused starts is compared with
 * the exact error texts, then further tests run an engine on a worker thread, wait until the
 * control slot holds a sender, and stop it with skarn_shutdown. A start form blocks for the
 * engine's life, so a run that succeeds needs a thread of its own. The control slot, the log sink
 * and the log level are shared by the whole process, so a test has to end its run, and put back
 * the log settings it changed, before the next one begins.
 */
#include "skarn-ffi/include/skarn.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>
#include <string>
#include <thread>

#include "skarn-lib/app/engine/engine_control.h"
#include "skarn-lib/app/engine/testing_listener.h"
#include "skarn-lib/common/log.h"

namespace {

// Takes the text a start form returned and frees it.
std::string take(char* text) {
  // A null return becomes "<null>", so the comparison fails with a readable text instead of
  // building a string from a null pointer. The copy comes before the free, since the bytes are
  // gone afterwards.
  std::string out = text ? text : "<null>";
  skarn_free_string(text);
  return out;
}

constexpr const char* kProfile = "rules:\n  - MATCH,DIRECT\n";

// `expected` is the whole text, or null for a row where only the prefix "Error: invalid config: "
// is compared. `name` labels the failure message.
struct Case {
  const char* name;
  std::function<char*()> call;
  const char* expected;
};

TEST(StartForms, EveryFailureHasItsText) {
  // The first field is the record's size. The three bad_* policies each put one value out of range
  // (3, 2, -2) beside fields of -1, which good_policy shows to be accepted: with it, the "local
  // size" row gets as far as the local proxy's own error.
  SkarnDnsPolicy good_policy{16, -1, -1, -1};
  SkarnDnsPolicy small_policy{12, 0, 0, 0};
  SkarnDnsPolicy bad_mode{16, 3, -1, -1};
  SkarnDnsPolicy bad_ipv6{16, -1, 2, -1};
  SkarnDnsPolicy bad_respect{16, -1, -1, -2};
  // Each record breaks one rule: size 8, enabled 2, a port beside enabled 0, port 1023, two equal
  // ports.
  SkarnLocalProxy bad_size{8, 1, 7890, 7891};
  SkarnLocalProxy bad_enabled{16, 2, 7890, 7891};
  SkarnLocalProxy disabled_port{16, 0, 8080, 0};
  SkarnLocalProxy low_port{16, 1, 1023, 1080};
  SkarnLocalProxy same_ports{16, 1, 7890, 7890};
  std::array<uint8_t, 32> key{};
  const char* d = "/nonexistent-runtime";
  // The inner lambda copies the arguments, because v1's parameters are gone by the time the row is
  // called. The records are only pointed at and live until the test ends.
  auto v1 = [&](const char* p, uint32_t mtu, uint32_t mode, const SkarnDnsPolicy* pol,
                const SkarnLocalProxy* lp) {
    return [=] { return skarn_start_packet_flow_with_policy_and_local_proxy_v1(p, "", d, mtu, mode, pol, lp, 0); };
  };
  // The key's pointer and length are separate arguments, so a row can offer 31 bytes of the
  // 32-byte array, or a null pointer with length 32.
  auto v2 = [&](const SkarnDnsPolicy* pol, const SkarnLocalProxy* lp, const uint8_t* k, size_t n,
                uint32_t mode = 0) {
    return [=] {
      return skarn_start_packet_flow_with_policy_local_proxy_and_cache_v2(kProfile, "", d, 1500, mode, pol, lp, k, n, 0);
    };
  };
  // Rows with two faults pin the order of the checks: mode 3 wins over a bad policy, and a bad
  // policy over a bad local proxy. The v2 form answers with a shorter text ("invalid DNS policy")
  // where v1 gives the precise reason. In the "profile error" row, column 13 is the "[" after the
  // twelve characters of "mixed-port: ".
  const Case cases[] = {
      {"legacy", [] { return skarn_start(); }, "Error: legacy launcher is unavailable in embedded mode"},
      {"null profile", [&] { return skarn_start_packet_flow(nullptr, "", d, 1500, 0); }, "Error: null startup argument"},
      {"null second", [&] { return skarn_start_packet_flow(kProfile, nullptr, d, 1500, 0); }, "Error: null startup argument"},
      {"null dir", [&] { return skarn_start_packet_flow(kProfile, "", nullptr, 1500, 0); }, "Error: null startup argument"},
      {"mtu 1279", [&] { return skarn_start_packet_flow(kProfile, "", d, 1279, 0); }, "Error: MTU is outside the supported range"},
      {"mtu 9001", [&] { return skarn_start_packet_flow(kProfile, "", d, 9001, 0); }, "Error: MTU is outside the supported range"},
      {"mode 3", [&] { return skarn_start_packet_flow_with_mode(kProfile, "", d, 1500, 3, 0); }, "Error: invalid routing mode"},
      {"mode 3 before policy", v1(kProfile, 1500, 3, &small_policy, nullptr), "Error: invalid routing mode"},
      {"policy size", [&] { return skarn_start_packet_flow_with_policy_v1(kProfile, "", d, 1500, 0, &small_policy, 0); },
       "Error: invalid DNS policy structure size"},
      {"policy mode", v1(kProfile, 1500, 0, &bad_mode, nullptr), "Error: invalid DNS policy value"},
      {"policy ipv6", v1(kProfile, 1500, 0, &bad_ipv6, nullptr), "Error: invalid DNS policy value"},
      {"policy respect", v1(kProfile, 1500, 0, &bad_respect, nullptr), "Error: invalid DNS policy value"},
      {"policy before local proxy", v1(kProfile, 1500, 0, &bad_mode, &same_ports), "Error: invalid DNS policy value"},
      {"local size", v1(kProfile, 1500, 0, &good_policy, &bad_size), "Error: invalid local proxy structure size"},
      {"local enabled", v1(kProfile, 1500, 0, nullptr, &bad_enabled), "Error: invalid local proxy enabled value"},
      {"local disabled port", v1(kProfile, 1500, 0, nullptr, &disabled_port), "Error: disabled local proxy must use zero ports"},
      {"local range", v1(kProfile, 1500, 0, nullptr, &low_port), "Error: local proxy port is outside the supported range"},
      {"local distinct", v1(kProfile, 1500, 0, nullptr, &same_ports), "Error: local proxy ports must be distinct"},
      {"v2 mode", v2(nullptr, nullptr, key.data(), 32, 7), "Error: invalid routing mode"},
      {"v2 policy", v2(&bad_mode, nullptr, key.data(), 32), "Error: invalid DNS policy"},
      {"v2 local", v2(nullptr, &same_ports, key.data(), 32), "Error: invalid local proxy"},
      {"v2 short key", v2(nullptr, nullptr, key.data(), 31), "Error: invalid Fake-IP cache key"},
      {"v2 null key", v2(nullptr, nullptr, nullptr, 32), "Error: invalid Fake-IP cache key"},
      {"v2 null profile after key", [&] {
         // Called directly because the v2 lambda has kProfile built in.
         return skarn_start_packet_flow_with_policy_local_proxy_and_cache_v2(nullptr, "", d, 1500, 0, nullptr, nullptr,
                                                                             key.data(), 32, 0);
       }, "Error: null startup argument"},
      {"profile error", [&] { return skarn_start_packet_flow("mixed-port: [1]\n", "", d, 1500, 0); },
       "Error: invalid config: could not parse config content: mixed-port: data did not match any variant of untagged enum StrOrNum at line 1 column 13"},
      {"file rule provider", [&] {
         // What is refused here is the provider's type, not the YAML, so the text begins with
         // "invalid embedded profile" and not with "invalid config".
         return skarn_start_packet_flow(
             "rule-providers:\n  local:\n    type: file\n    behavior: domain\n    path: rules.yaml\nrules:\n  - RULE-SET,local,DIRECT\n  - MATCH,DIRECT\n",
             "", d, 1500, 0);
       }, "Error: invalid embedded profile: file-backed rule providers are unavailable in embedded mode"},
      {"geodata escape", [&] { return skarn_start_packet_flow("mmdb: ../Country.mmdb\n", "", d, 1500, 0); },
       "Error: invalid embedded profile: geodata paths must stay inside the app container"},
      {"host null", [] { return skarn_start_host_v1(nullptr, "."); }, "Error: null startup argument"},
      {"host profile", [] { return skarn_start_host_v1("port: -1\n", "."); }, nullptr},
  };
  // The calls run on this thread, so a start that was wrongly accepted would block here until a
  // shutdown.
  for (const auto& c : cases) {
    std::string got = take(c.call());
    if (c.expected) {
      EXPECT_EQ(got, c.expected) << c.name;
    } else {
      EXPECT_TRUE(got.starts_with("Error: invalid config: ")) << c.name << ": " << got;
    }
  }
  // Nothing of a refused start is left behind.
  EXPECT_FALSE(skarn_shutdown());
  EXPECT_FALSE(skarn::app::engine::lock_engine_control().control.sender);
}

// Gives each test an empty runtime directory, named after the process and the test so that
// parallel runs don't share one. The worker reads dir_ through c_str(), so it must be joined
// before TearDown.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("skarn-ffi-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// The tests poll this because the start call itself returns only once the engine has ended.
bool engine_registered() { return static_cast<bool>(skarn::app::engine::lock_engine_control().control.sender); }

TEST_F(Lifecycle, StartOnAThreadShutDownStartAgain) {
  EXPECT_FALSE(skarn_shutdown());  // nothing running
  // The third round repeats the first kind, so a run of one kind must leave nothing that stops a
  // later run of the other.
  for (uint32_t kind : {0u, 1u, 0u}) {
    // A clean stop returns "", so the placeholder tells a finished run from one that never wrote
    // its result.
    std::string result = "<running>";
    std::thread worker([&] {
      result = take(skarn_start_packet_flow_with_mode(kProfile, "", dir_.c_str(), 1500, 2, kind));
    });
    // A shutdown before the run is registered would find nothing to cancel and return false.
    ASSERT_TRUE(skarn::app::testing::eventually(engine_registered)) << kind;
    EXPECT_TRUE(skarn_shutdown());
    EXPECT_FALSE(skarn_shutdown());  // the second call finds no run
    // skarn_shutdown only cancels; the join waits for the engine's end and makes it valid to read
    // `result` without a lock.
    worker.join();
    EXPECT_EQ(result, "") << kind;
    EXPECT_FALSE(engine_registered());
  }
}

TEST_F(Lifecycle, HostFormServesTheProfileListenersAndReloads) {
  auto port = skarn::app::testing::free_port();
  std::string profile = "socks-port: " + std::to_string(port) + "\nbind-address: 127.0.0.1\n";
  std::string result = "<running>";
  std::thread worker([&] { result = take(skarn_start_host_v1(profile.c_str(), dir_.c_str())); });
  ASSERT_TRUE(skarn::app::testing::eventually(engine_registered));
  // Reload answers 1 for a null profile, 0 when the running engine takes it, and 4 after the join
  // below, when no engine is left.
  EXPECT_EQ(skarn_host_reload_v1(nullptr), 1u);
  EXPECT_EQ(skarn_host_reload_v1(profile.c_str()), 0u);
  EXPECT_TRUE(skarn_shutdown());
  worker.join();
  EXPECT_EQ(result, "");
  EXPECT_EQ(skarn_host_reload_v1(profile.c_str()), 4u);
}

}  // namespace

namespace {

// The sink's context. The callback may run on an engine thread while the test polls has(), so both
// take the mutex.
struct HostLines {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> lines;
  bool has(uint32_t level) {
    std::lock_guard lock(mutex);
    for (const auto& [l, text] : lines)
      if (l == level) return true;
    return false;
  }
};

void collect_host_line(uint32_t level, const char*, size_t, const char* message, size_t message_len, void* context) {
  auto* got = static_cast<HostLines*>(context);
  std::lock_guard lock(got->mutex);
  // Built from pointer and length, so the message needs no NUL at its end.
  got->lines.emplace_back(level, std::string(message, message_len));
}

// A host's level holds over the profile's own ("log-level: silent") and
// over its reload, and the engine's lines reach the host's sink; without a
// host level the profile's holds again.
TEST_F(Lifecycle, TheHostsLogLevelHoldsOverTheProfileAndItsSinkGetsTheEnginesLines) {
  HostLines got;
  // Sink and level are set before the start, so they are in force when the profile's "silent" is
  // loaded.
  skarn_set_log_sink_v1(&collect_host_line, &got);
  skarn_set_host_log_level_v1(1);
  auto port = skarn::app::testing::free_port();
  std::string profile = "log-level: silent\nsocks-port: " + std::to_string(port) + "\nbind-address: 127.0.0.1\n";
  std::string result = "<running>";
  std::thread worker([&] { result = take(skarn_start_host_v1(profile.c_str(), dir_.c_str())); });
  ASSERT_TRUE(skarn::app::testing::eventually(engine_registered));
  EXPECT_EQ(skarn_host_reload_v1(profile.c_str()), 0u);
  EXPECT_TRUE(skarn::app::testing::eventually([&] { return got.has(2); }));
  // Level 1 lets Debug through and holds Trace back, although the profile has by now been loaded
  // twice.
  EXPECT_TRUE(skarn::log::enabled(skarn::log::Level::Debug, "skarn::test"));
  EXPECT_FALSE(skarn::log::enabled(skarn::log::Level::Trace, "skarn::test"));
  // 99 counts as no host level: the profile's "silent" applies at once, and even Error is off.
  skarn_set_host_log_level_v1(99);
  EXPECT_FALSE(skarn::log::enabled(skarn::log::Level::Error, "skarn::test"));
  EXPECT_TRUE(skarn_shutdown());
  worker.join();
  EXPECT_EQ(result, "");
  // Cleared after the join and before `got` goes out of scope, or a later line would be written
  // into a dead object. The next line undoes the silent level for the tests that follow.
  skarn_set_log_sink_v1(nullptr, nullptr);
  skarn::log::set_level(skarn::log::Level::Info);
}

}  // namespace
