// `skarn ctl`: drives a running `skarn run` from a shell through its
// control socket, reading the answers as a host would (kit's decoders).
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "kit/codecs/close_request_codec.h"
#include "kit/codecs/engine_blob_codecs.h"
#include "skarn-cli/commands.h"
#include "skarn-cli/ctl_protocol.h"

namespace skarn::cli {

namespace {

using ctl::Call;

// Printed with exit code 2 whenever the words don't form a command, and shown as the footer of the
// subcommand's help.
const char* kUsage =
    "usage: skarn ctl [-d DIR] COMMAND\n"
    "  mode rule|global|direct\n"
    "  groups [GROUP]             members of GROUP (default GLOBAL) and of groups among them\n"
    "  select GROUP MEMBER\n"
    "  latency GROUP URL [MS]     every member; --active: the member in use\n"
    "  telemetry [LIMIT]          traffic and up to LIMIT (1..128) connections\n"
    "  close all | close proxy NAME | close app SIGNING-ID PATH\n"
    "  reset                      network reset\n";

// Puts a non-zero status from the engine's calls into words. Status 0 doesn't reach this, since
// `ask` returns the blob first; numbers without a case of their own read as plain "failed".
const char* status_text(std::uint32_t status) {
  switch (status) {
    case 1: return "invalid argument (or no such group or member)";
    case 4: return "no engine answered (is skarn run serving this directory?)";
    case 5: return "operation already pending or queue full";
    case 6: return "answer too large";
    default: return "failed";
  }
}

// Makes one connection for one request and waits for its answer. An empty result covers every
// transport failure alike: a path too long for a socket address, no listener, a write cut short, a
// truncated or oversized answer. A status the engine refused with still comes back as a Response,
// so callers can tell the two apart.
std::optional<ctl::Response> call(const std::string& dir, const ctl::Request& request) {
  auto addr = ctl::socket_address(dir);
  if (!addr) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<ctl::Response> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0) {
    // The argument count travels in one byte, so a request can't carry more than 255; the commands
    // here send at most three.
    std::uint8_t head[2] = {std::uint8_t(request.call), std::uint8_t(request.args.size())};
    bool sent = ctl::write_all(fd, head, 2);
    for (const auto& a : request.args) {
      // `sent` short-circuits: after the first failed write nothing more goes out, and no answer
      // is waited for.
      sent = sent && ctl::write_u32(fd, std::uint32_t(a.size())) && ctl::write_all(fd, a.data(), a.size());
    }
    // The status must be read before the blob, in the order the server writes them. A failed call
    // also sends a length, of 0, so its status arrives with an empty blob rather than being lost.
    auto status = sent ? ctl::read_u32(fd) : std::nullopt;
    auto blob = status ? ctl::read_chunk(fd) : std::nullopt;
    if (blob) out = ctl::Response{*status, std::vector<std::uint8_t>(blob->begin(), blob->end())};
  }
  ::close(fd);
  return out;
}

// The call's answer, or none after printing why it failed.
std::optional<std::vector<std::uint8_t>> ask(const std::string& dir, const ctl::Request& request) {
  auto response = call(dir, request);
  if (!response) {
    std::cerr << "cannot reach " << dir << "/" << ctl::kSocketName << "\n";
    return std::nullopt;
  }
  if (response->status != 0) {
    std::cerr << "error " << response->status << ": " << status_text(response->status) << "\n";
    return std::nullopt;
  }
  // The blob may be empty for calls that return no data, such as a mode change, so callers test
  // the optional and not the size.
  return std::move(response->blob);
}

// Walks the groups breadth first from `root`, printing each with its members. It uses `call` and
// not `ask`, because status 1 is an expected answer for a member that isn't a group and must not
// be printed as an error.
int groups(const std::string& dir, const std::string& root) {
  std::vector<std::string> pending{root}, seen;
  while (!pending.empty()) {
    std::string group = pending.front();
    pending.erase(pending.begin());
    // A member can sit in several groups, and groups can contain each other. If GLOBAL holds A and
    // B, and A holds B too, B is queued twice and the second is dropped here; without this a cycle
    // would never end.
    if (std::find(seen.begin(), seen.end(), group) != seen.end()) continue;
    seen.push_back(group);
    auto response = call(dir, {Call::Snapshot, {group}});
    if (!response) return ask(dir, {Call::Snapshot, {group}}) ? 0 : 1;
    // For the root itself status 1 stays an error, as the user named a group that doesn't exist.
    if (response->status == 1 && group != root) continue;  // a member that is no group
    if (response->status != 0) return ask(dir, {Call::Snapshot, {group}}) ? 0 : 1;
    auto state = kit::decode_selector_snapshot(kit::ByteView(response->blob));
    if (!state.ok()) {
      std::cerr << "unreadable answer: " << state.error().description << "\n";
      return 1;
    }
    std::cout << group << "\n";
    for (const auto& m : state.value().members) {
      std::cout << (state.value().selected == m ? "  * " : "    ") << m << "\n";
      // Nothing read here tells a group from a plain member, so each one is queued and its own
      // snapshot decides.
      pending.push_back(m);
    }
  }
  return 0;
}

// Takes `args` by value because a missing time-out is appended to it. A member whose test failed
// has no delay and is printed as "failed"; that doesn't change the exit code, which reports only
// whether the call itself worked.
int latency(const std::string& dir, std::vector<std::string> args, bool active) {
  if (args.size() < 2) {
    std::cerr << kUsage;
    return 2;
  }
  if (args.size() < 3) args.push_back("5000");
  auto blob = ask(dir, {active ? Call::ActiveLatency : Call::Latency, {args[0], args[1], args[2]}});
  if (!blob) return 1;
  auto state = kit::decode_latency_results(kit::ByteView(*blob));
  if (!state.ok()) return 1;
  for (const auto& r : state.value().results) {
    std::cout << r.member << "\t" << (r.delayMilliseconds ? std::to_string(*r.delayMilliseconds) + " ms" : "failed")
              << "\n";
  }
  return 0;
}

// The limit is sent as typed; the server turns it into a number, and a refusal comes back as a
// status that `ask` prints.
int telemetry(const std::string& dir, const std::string& limit) {
  auto blob = ask(dir, {Call::Telemetry, {limit}});
  if (!blob) return 1;
  auto decoded = kit::NetworkTelemetryCodec::decode(kit::ByteView(*blob));
  if (!decoded.ok()) {
    std::cerr << "unreadable answer: " << decoded.error().description << "\n";
    return 1;
  }
  const auto& t = decoded.value();
  std::cout << "up " << t.uploadRate << " B/s, down " << t.downloadRate << " B/s; total up " << t.uploadTotal
            << " B, down " << t.downloadTotal << " B; memory " << t.engineMemoryBytes << " B\n";
  for (const auto& c : t.connections) {
    std::cout << (c.transport == kit::NetworkTelemetryTransport::tcp ? "TCP " : "UDP ") << c.destination << ":"
              << c.destinationPort << "\tup " << c.uploadBytes << " down " << c.downloadBytes << "\t"
              << (c.rule.empty() ? "-" : c.rule + (c.rulePayload.empty() ? "" : "(" + c.rulePayload + ")")) << "\t"
              << c.chain << "\tstart " << c.startedAtUnixMilliseconds << "\n";
  }
  return 0;
}

// The request is encoded before the server is contacted, so one that can't be encoded ends with
// exit code 2, like wrong usage.
int close(const std::string& dir, const std::vector<std::string>& args) {
  kit::ConnectionCloseRequest request;
  if (args.size() == 1 && args[0] == "all") {
    request.target = kit::ConnectionCloseRequest::All{};
  } else if (args.size() == 2 && args[0] == "proxy") {
    request.target = kit::ConnectionCloseRequest::Proxy{args[1]};
  } else if (args.size() == 3 && args[0] == "app") {
    request.target = kit::ConnectionCloseRequest::Application{{args[1], args[2]}};
  } else {
    std::cerr << kUsage;
    return 2;
  }
  auto bytes = kit::ConnectionCloseRequestCodec::encode(request);
  if (!bytes.ok()) {
    std::cerr << bytes.error().description << "\n";
    return 2;
  }
  // The encoded bytes are binary; a string holds them intact because arguments are sent with a
  // length, not ended by a zero byte.
  auto blob = ask(dir, {Call::Close, {std::string(bytes.value().begin(), bytes.value().end())}});
  if (!blob || blob->size() != 8) return 1;
  std::uint64_t closed = 0;
  // The count is big-endian, most significant byte first: six zero bytes, then 1 and 2, give 1 *
  // 256 + 2 = 258.
  for (auto b : *blob) closed = closed << 8 | b;
  std::cout << "closed " << closed << "\n";
  return 0;
}

// Returns 0 on success, 1 when the call failed and 2 for wrong usage. Most branches check the
// argument count in their condition, so a known verb with the wrong count falls through to the
// usage text; `latency` and `close` check their own.
int run_ctl(const std::string& dir, const std::vector<std::string>& words, bool active) {
  if (words.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string& verb = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  if (verb == "mode" && args.size() == 1) {
    static const std::vector<std::string> kModes = {"rule", "global", "direct"};
    auto it = std::find(kModes.begin(), kModes.end(), args[0]);
    if (it == kModes.end()) {
      std::cerr << kUsage;
      return 2;
    }
    // The position in `kModes` is the number sent, "global" giving "1", so the list's order is
    // part of the protocol and can't be rearranged.
    return ask(dir, {Call::Mode, {std::to_string(it - kModes.begin())}}) ? 0 : 1;
  }
  if (verb == "groups" && args.size() <= 1) return groups(dir, args.empty() ? "GLOBAL" : args[0]);
  if (verb == "select" && args.size() == 2) return ask(dir, {Call::Select, args}) ? 0 : 1;
  if (verb == "latency") return latency(dir, args, active);
  if (verb == "telemetry" && args.size() <= 1) return telemetry(dir, args.empty() ? "128" : args[0]);
  if (verb == "close") return close(dir, args);
  if (verb == "reset" && args.empty()) return ask(dir, {Call::Reset, {}}) ? 0 : 1;
  std::cerr << kUsage;
  return 2;
}

}  // namespace

// The parser fills these values after this function has returned, and the runner reads them later
// still. They are therefore shared pointers, which the returned function keeps alive.
CommandRunner add_ctl_command(CLI::App& app) {
  auto* cmd = app.add_subcommand("ctl", "drive a running `skarn run` (mode, groups, select, latency, telemetry, close, reset)");
  auto dir = std::make_shared<std::string>(".");
  auto words = std::make_shared<std::vector<std::string>>();
  auto active = std::make_shared<bool>(false);
  cmd->add_option("-d,--directory", *dir, "the runtime directory of the running engine");
  cmd->add_flag("--active", *active, "latency: test only the member in use");
  cmd->add_option("command", *words, "the command and its arguments");
  cmd->footer(kUsage);
  return [dir, words, active] { return run_ctl(*dir, *words, *active); };
}

}  // namespace skarn::cli
