// corvane-packet-tunnel-ctl: start, stop and talk to a running provider
// (the packet tunnel, or with --channel the transparent proxy) over its
// channel from a shell.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/channel/channel_socket.h"
#include "kit/codecs/launch_snapshot.h"
#include "kit/codecs/provider_configuration.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/codecs/reload_payload.h"
#include "kit/core/crypto.h"

namespace {

using namespace std::chrono_literals;
using Request = kit::ProxySelectionProviderRequest;
using Response = kit::ProxySelectionProviderResponse;

// Printed to stderr with exit code 2 when there is no command or when no command matches; the
// failures that go through fail() exit with 1 instead.
constexpr const char* kUsage =
    "usage: corvane-packet-tunnel-ctl [--channel PATH] COMMAND\n"
    "  start PROFILE [--mode rule|global|direct] [--ipv6] [--timeout SECONDS]\n"
    "  stop\n"
    "  status\n"
    "  snapshot GROUP | select GROUP MEMBER | latency GROUP URL | telemetry [N] | routing-mode MODE\n"
    "  diagnostics | reset-network | log-level 0|1|2 | recent-log [KB] | reload [PROFILE]\n";

// Reads in binary so the profile's bytes stay unchanged. A file that cannot be opened gives
// nullopt, while an empty file gives an empty string and so counts as read.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the exit code, so a caller can report and leave main in one statement.
int fail(const std::string& what) {
  std::cerr << "corvane-packet-tunnel-ctl: " << what << "\n";
  return 1;
}

// The flush lets a reader on a pipe see each status while wait_status() is still waiting for the
// next one.
void print_status(const kit::ChannelStatus& status) {
  std::cout << "status " << kit::provider_status_name(status.status);
  if (status.connectedDate) std::cout << " connectedAt=" << kit::unix_ms(*status.connectedDate);
  std::cout << "\n" << std::flush;
}

// Turns a decoded response into the text printed for the user, choosing the format at compile time
// for each alternative of the variant. A telemetry answer spans several lines, one more for each
// connection.
std::string describe(const Response& r) {
  std::ostringstream out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // With A selected out of A and B this gives "selected=A members=A,B"; without a selection
        // the name is "-".
        if constexpr (std::is_same_v<T, Response::SelectionState>) {
          out << "selected=" << v.state.selected.value_or("-") << " members=";
          for (std::size_t i = 0; i < v.state.members.size(); ++i) out << (i ? "," : "") << v.state.members[i];
        } else if constexpr (std::is_same_v<T, Response::LatencyState>) {
          // A member without a delay did not answer the test: delays of 35 for A and none for B
          // print as "A=35 B=failed ".
          for (const auto& m : v.state.results)
            out << m.member << "=" << (m.delayMilliseconds ? std::to_string(*m.delayMilliseconds) : "failed") << " ";
        } else if constexpr (std::is_same_v<T, Response::Telemetry>) {
          out << "connections=" << v.snapshot.connections.size() << " upTotal=" << v.snapshot.uploadTotal
              << " downTotal=" << v.snapshot.downloadTotal;
          for (const auto& c : v.snapshot.connections)
            out << "\n  " << c.destination << ":" << c.destinationPort << " " << c.rule << " " << c.chain;
        } else if constexpr (std::is_same_v<T, Response::Diagnostics>) {
          out << "served=" << v.provider.messagesServed << " failures=";
          for (auto n : v.provider.failuresByCode) out << n << ",";
          out << " dataPlane=" << (v.dataPlane ? "present" : "absent");
        } else if constexpr (std::is_same_v<T, Response::RoutingModeApplied>) {
          out << "routing=" << kit::routing_mode_name(v.mode);
        } else if constexpr (std::is_same_v<T, Response::ClosedConnections>) {
          out << "closed=" << v.count;
        } else if constexpr (std::is_same_v<T, Response::RecentLog>) {
          out << kit::to_string(v.text);
        } else if constexpr (std::is_same_v<T, Response::Failure>) {
          out << "failure=" << static_cast<int>(v.code);
        } else if constexpr (std::is_same_v<T, Response::NetworkResetAccepted>) {
          out << "networkResetAccepted";
        } else if constexpr (std::is_same_v<T, Response::ProfileReloaded>) {
          out << "profileReloaded";
        } else {
          // This branch takes whatever alternative was not tested above, so a new response kind
          // needs its own branch or it will be printed as an applied log level.
          out << "logLevelApplied";
        }
      },
      r.kind);
  return out.str();
}

// Waits for one of the wanted statuses, printing every status seen.
int wait_status(kit::ChannelConnection& c, std::vector<kit::ProviderStatus> wanted, std::chrono::seconds timeout,
                bool success_is_first) {
  // The deadline covers the whole wait, so a run of unrelated frames cannot stretch it. With a
  // timeout of 30 seconds, a frame that arrives after 12 leaves the next receive at most 18. The
  // steady clock keeps changes of the system time out of this.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<kit::Error> error;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = c.receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!frame.ok()) return fail(frame.error().description);
    // Receiving nothing means the remaining time ran out, and the code after the loop reports it.
    if (!frame->has_value()) break;
    const auto& f = **frame;
    // An error is printed but does not end the wait; only a wanted status decides the exit code.
    if (f.type == kit::ChannelFrameType::disconnectError) {
      auto e = kit::ChannelPayloadCodec::decodeDisconnectError(f.payload);
      if (e.ok() && e->error) {
        error = e->error;
        std::cout << "error " << error->code << ": " << error->description << "\n";
      }
    } else if (f.type == kit::ChannelFrameType::status) {
      auto s = kit::ChannelPayloadCodec::decodeStatus(f.payload);
      if (!s.ok()) continue;
      print_status(*s);
      // The position in the list decides the result. The start command passes connected, then
      // disconnected, with success_is_first set, so connected gives 0 and disconnected gives 1.
      // The stop command passes only disconnected with the flag off and gets 0.
      for (std::size_t i = 0; i < wanted.size(); ++i)
        if (s->status == wanted[i]) return success_is_first && i != 0 ? 1 : 0;
    }
  }
  return fail("no answer in time");
}

}  // namespace

// Connects, reads the provider's first status, then runs one command. The status, start and stop
// commands have their own exchanges and return early; the others are turned into a single request,
// which shares the sending and the wait for the reply at the end.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> channel;
  // The option is recognised only ahead of the command and only with a value after it; both are
  // removed so that args[0] is the command from here on.
  if (args.size() >= 2 && args[0] == "--channel") {
    channel = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto path = channel ? kit::Result<std::filesystem::path>(std::filesystem::path(*channel))
                      : kit::default_channel_path(kit::ProviderKind::packetTunnel);
  if (!path.ok()) return fail(path.error().description);
  auto connection = kit::ChannelConnection::connect(*path);
  if (!connection.ok()) return fail(connection.error().description);
  auto& c = *connection;
  // The provider's first frame is its status.
  auto first = c.receive(5s);
  // Taking this frame off the connection matters for start: the wait that follows treats
  // disconnected as a failure, and the status from before the start would otherwise end it at
  // once.
  if (!first.ok() || !first->has_value()) return fail("the provider did not say its status");
  auto initial = kit::ChannelPayloadCodec::decodeStatus((*first)->payload);
  if (!initial.ok()) return fail("the provider's status does not decode");

  const std::string& command = args[0];
  if (command == "status") {
    print_status(*initial);
    auto error = c.send(kit::disconnect_error_query(1));
    auto answer = c.receive(5s);
    // The last error is an extra. If the query fails, nothing more is printed and the exit code
    // stays 0, since the status itself is already out.
    if (error.ok() && answer.ok() && answer->has_value()) {
      auto e = kit::ChannelPayloadCodec::decodeDisconnectError((*answer)->payload);
      if (e.ok() && e->error) std::cout << "lastDisconnectError " << e->error->code << ": " << e->error->description << "\n";
    }
    return 0;
  }
  if (command == "start") {
    if (args.size() < 2) return fail("start needs a profile file");
    auto profile = read_file(args[1]);
    if (!profile) return fail("cannot read " + args[1]);
    kit::TunnelProviderConfiguration configuration;
    // Limits only how long this tool waits for an outcome. When it runs out the command fails, but
    // no stop is sent to the provider.
    long timeout = 30;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--ipv6") configuration.ipv6Enabled = true;
      else if (args[i] == "--mode" && i + 1 < args.size()) {
        // The increment consumes the value, so the loop does not read it as an option. A final
        // --mode with no value fails the length test above and ends as an unknown option.
        auto mode = kit::routing_mode_from_name(args[++i]);
        if (!mode) return fail("unknown routing mode");
        configuration.routingMode = *mode;
      } else if (args[i] == "--timeout" && i + 1 < args.size()) timeout = std::atol(args[++i].c_str());
      else return fail("unknown option " + args[i]);
    }
    kit::ProviderLaunchSnapshot snapshot;
    snapshot.profileText = *profile;
    // The routing mode travels both in the snapshot and in the configuration, so it is copied
    // after the options are parsed to keep the two equal.
    snapshot.routingMode = configuration.routingMode;
    // Each start gets a fresh random key of 32 bytes.
    snapshot.fakeIPCacheKey = kit::random_bytes(32);
    kit::ChannelStart start{kit::ProviderLaunchSnapshotCodec::startOptions(snapshot),
                            kit::TunnelProviderConfigurationCodec::encode(configuration)};
    if (auto sent = c.send(kit::start_frame(1, start)); !sent.ok()) return fail(sent.error().description);
    return wait_status(c, {kit::ProviderStatus::connected, kit::ProviderStatus::disconnected},
                       std::chrono::seconds(timeout), true);
  }
  if (command == "stop") {
    // With the tunnel already down there may be no further status to wait for, so the known one is
    // printed and nothing is sent.
    if (initial->status == kit::ProviderStatus::disconnected) {
      print_status(*initial);
      return 0;
    }
    if (auto sent = c.send(kit::stop_frame(1, kit::ChannelStop{1})); !sent.ok()) return fail(sent.error().description);
    return wait_status(c, {kit::ProviderStatus::disconnected}, 30s, false);
  }

  // Provider messages.
  std::optional<Request> request;
  // A command whose argument count does not fit leaves the request empty and ends in the usage
  // text: "select GROUP" has two arguments where three are needed.
  if (command == "snapshot" && args.size() == 2) request = Request{Request::Snapshot{args[1]}};
  else if (command == "select" && args.size() == 3) request = Request{Request::Select{args[1], args[2]}};
  else if (command == "latency" && args.size() == 3) request = Request{Request::Latency{args[1], args[2], 5000}};
  else if (command == "telemetry")
    request = Request{Request::Telemetry{static_cast<std::uint16_t>(args.size() > 1 ? std::atoi(args[1].c_str()) : 128)}};
  else if (command == "routing-mode" && args.size() == 2) {
    auto mode = kit::routing_mode_from_name(args[1]);
    if (!mode) return fail("routing modes are rule, global and direct");
    request = Request{Request::SetRoutingMode{*mode}};
  } else if (command == "diagnostics") request = Request{Request::Diagnostics{}};
  else if (command == "reset-network") request = Request{Request::ResetNetwork{}};
  else if (command == "log-level" && args.size() == 2) {
    auto level = kit::diagnostic_log_level_from_raw(std::atoi(args[1].c_str()));
    if (!level) return fail("levels are 0, 1 and 2");
    request = Request{Request::SetDiagnosticLogLevel{*level}};
  } else if (command == "recent-log")
    request = Request{Request::RecentLog{static_cast<std::uint16_t>(args.size() > 1 ? std::atoi(args[1].c_str()) : 64)}};
  else if (command == "reload") {
    // Without a profile the reload request goes out with an empty payload; a file given on the
    // command line is wrapped by the payload codec first.
    kit::Bytes payload;
    if (args.size() == 2) {
      auto profile = read_file(args[1]);
      if (!profile) return fail("cannot read " + args[1]);
      kit::ReloadProfilePayload p;
      p.profileText = *profile;
      payload = kit::ReloadProfilePayloadCodec::encode(p);
    }
    request = Request{Request::ReloadProfile{payload}};
  }
  if (!request) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The id 7 ties the request to its reply and has to match the one tested in the loop below.
  if (auto sent = c.send(kit::message_frame(7, kit::ProxySelectionProviderMessageCodec::encode(*request))); !sent.ok())
    return fail(sent.error().description);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = c.receive(60s);
    if (!frame.ok()) return fail(frame.error().description);
    if (!frame->has_value()) break;
    // The provider also pushes status and error frames to this connection, so whatever is not the
    // reply to this request is passed over.
    if ((*frame)->type != kit::ChannelFrameType::reply || (*frame)->id != 7) continue;
    auto reply = kit::ChannelPayloadCodec::decodeReply((*frame)->payload);
    // A reply frame can arrive without bytes, which means the provider received the message but
    // produced no response.
    if (!reply.ok() || !reply->bytes) return fail("the provider gave no answer");
    auto response = kit::ProxySelectionProviderMessageCodec::decodeResponse(*reply->bytes);
    if (!response.ok()) return fail("the answer does not decode");
    std::cout << describe(*response) << "\n";
    // A failure reported by the provider is printed like other answers, but the exit code lets a
    // script tell it apart.
    return std::holds_alternative<Response::Failure>(response->kind) ? 1 : 0;
  }
  return fail("no answer in time");
}
