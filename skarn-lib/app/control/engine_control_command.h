#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skarn-lib/app/dispatcher/statistics_manager.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/oneshot.h"
#include "skarn-lib/proxy/outbound_handler.h"

// The commands the host's control calls send into the running engine. Each
// carries its own one-answer reply; the requester waits on it with its own
// deadline, and an answer nobody waits for is dropped.
namespace skarn::app::control {

template <typename T>
using Reply = typename runtime::OneShot<T>::Sender;

// Which tracked connections a close-connections request selects. Texts are
// compared byte for byte; a missing source application or text counts as "".
struct ConnectionFilter {
  enum class Kind : std::uint8_t {
    All = 0,
    Application = 1,   // one (signing identifier, executable path)
    Connection = 2,    // network, host, port and start time
    ChainMember = 3,   // one name of the chain
    Applications = 4,  // any of 1..64 applications
    AllConnections = 5,
  };
  struct App {
    std::string signing_identifier;
    std::string executable_path;
  };

  Kind kind = Kind::All;
  std::vector<App> apps;  // Application (one) and Applications
  session::Network network = session::Network::Tcp;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t start_millis = 0;
  std::string chain_member;

  static ConnectionFilter all() { return {}; }
  // Signing identifier first, executable path second.
  static ConnectionFilter application(std::string signing_identifier, std::string executable_path);
  static ConnectionFilter connection(session::Network network, std::string host, std::uint16_t port,
                                     std::uint64_t start_millis);
  static ConnectionFilter chain(std::string member);
  static ConnectionFilter applications(std::vector<App> apps);

  bool matches(const dispatcher::TrackerInfo& tracker) const;
};

// One latency result: the member and its delay in whole milliseconds (none
// for a failed test or one that does not fit in 32 bits).
struct LatencyEntry {
  std::string name;
  std::optional<std::uint32_t> delay_ms;
  bool operator==(const LatencyEntry&) const = default;
};

// 0
struct SetRoutingMode {
  std::uint8_t mode = 1;
  Reply<bool> reply;
};
// 1: none when no such group
struct GetGroupSnapshot {
  std::string group;
  Reply<std::optional<proxy::GroupSnapshot>> reply;
};
// 2: true when selected; false for an unknown group or member; the group's
// refusal as an error.
struct SelectMember {
  std::string group;
  std::string member;
  Reply<Result<bool>> reply;
};
// 3: every member of the group tested; none for no group / not a group /
// more than 64 members.
struct TestLatency {
  std::string group;
  std::string url;
  std::uint32_t timeout_ms = 5000;
  Reply<std::optional<std::vector<LatencyEntry>>> reply;
};
// 4: the member in use, followed through nested groups, tested.
struct TestActiveLatency {
  std::string group;
  std::string url;
  std::uint32_t timeout_ms = 5000;
  Reply<std::optional<LatencyEntry>> reply;
};
// 5
struct GetTelemetry {
  std::uint64_t connection_limit = 0;
  Reply<dispatcher::TelemetrySnapshot> reply;
};
// 6
struct ResetNetwork {
  std::optional<std::uint32_t> interface_index;
  Reply<Result<void>> reply;
};
// 7: answers how many connections matched
struct CloseConnections {
  ConnectionFilter filter;
  Reply<std::uint64_t> reply;
};

using EngineControlCommand = std::variant<SetRoutingMode, GetGroupSnapshot, SelectMember, TestLatency,
                                          TestActiveLatency, GetTelemetry, ResetNetwork,
                                          CloseConnections>;

// The command's kind number (0..7).
inline std::uint8_t kind_of(const EngineControlCommand& command) {
  return static_cast<std::uint8_t>(command.index());
}

}  // namespace skarn::app::control
