#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/model/provider/scripted_provider_connection.h"
#include "kit/codecs/close_request_codec.h"
#include "kit/codecs/provider_message_codec.h"

namespace app::testing {

// The engine end of the provider channel for model tests: groups with
// their members and the member in use, a figure per member for latency
// requests, and every request kept in order. Answers are encoded as a
// provider encodes them, so the model's client reads real replies.
struct FakeEngine {
  using Request = kit::ProxySelectionProviderRequest;
  using Response = kit::ProxySelectionProviderResponse;

  std::map<std::string, kit::ProxySelectionState> groups;
  // A member's delay; a member without an entry answers without one.
  std::map<std::string, std::uint32_t> delays;
  // Select requests for these members are refused by the engine.
  std::vector<std::string> refusedMembers;
  // Members whose select the engine answers with another member in use.
  std::map<std::string, std::string> misroutedMembers;
  kit::NetworkTelemetrySnapshot telemetry;
  std::vector<Request> requests;
  std::vector<kit::ConnectionCloseRequest> closes;

  // Answers at once (on the next turn).
  void attach(ScriptedProviderConnection& provider) {
    provider.responder = [this](const kit::Bytes& bytes) -> std::optional<kit::Bytes> {
      auto request = kit::ProxySelectionProviderMessageCodec::decodeRequest(bytes);
      if (!request.ok()) return std::nullopt;
      requests.push_back(*request);
      return kit::ProxySelectionProviderMessageCodec::encode(answer(*request)).value();
    };
  }

  Response answer(const Request& request) {
    if (auto* r = std::get_if<Request::Snapshot>(&request.kind)) return state_of(r->group);
    if (auto* r = std::get_if<Request::Select>(&request.kind)) {
      auto it = groups.find(r->group);
      if (it == groups.end() || std::find(refusedMembers.begin(), refusedMembers.end(), r->member) != refusedMembers.end()) {
        return Response::failure(kit::ProxySelectionProviderFailure::rejected);
      }
      auto misrouted = misroutedMembers.find(r->member);
      it->second.selected = misrouted == misroutedMembers.end() ? r->member : misrouted->second;
      return Response{Response::SelectionState{it->second}};
    }
    if (auto* r = std::get_if<Request::Latency>(&request.kind)) return latency_of(r->group);
    if (auto* r = std::get_if<Request::ActiveLatency>(&request.kind)) return latency_of(r->group);
    if (std::get_if<Request::Telemetry>(&request.kind)) return Response{Response::Telemetry{telemetry}};
    if (auto* r = std::get_if<Request::CloseConnections>(&request.kind)) {
      if (auto decoded = kit::ConnectionCloseRequestCodec::decode(r->request); decoded.ok()) closes.push_back(*decoded);
      return Response{Response::ClosedConnections{3}};
    }
    return Response::failure(kit::ProxySelectionProviderFailure::invalidRequest);
  }

  Response state_of(const std::string& group) {
    auto it = groups.find(group);
    if (it == groups.end()) return Response::failure(kit::ProxySelectionProviderFailure::unavailable);
    return Response{Response::SelectionState{it->second}};
  }

  // Measures the member in use (an active check) or every member.
  Response latency_of(const std::string& group) {
    auto it = groups.find(group);
    if (it == groups.end()) return Response::failure(kit::ProxySelectionProviderFailure::unavailable);
    kit::ProxyLatencyState state;
    for (const auto& member : it->second.members) {
      auto d = delays.find(member);
      state.results.push_back({member, d == delays.end() ? std::nullopt : std::optional<std::uint32_t>(d->second)});
    }
    return Response{Response::LatencyState{state}};
  }

  // The kinds of the requests so far, as words ("snapshot", "select Proxy B").
  std::vector<std::string> transcript() const {
    std::vector<std::string> out;
    for (const auto& request : requests) {
      if (auto* r = std::get_if<Request::Snapshot>(&request.kind)) out.push_back("snapshot " + r->group);
      if (auto* r = std::get_if<Request::Select>(&request.kind)) out.push_back("select " + r->group + " " + r->member);
      if (auto* r = std::get_if<Request::Latency>(&request.kind)) out.push_back("latency " + r->group);
      if (auto* r = std::get_if<Request::ActiveLatency>(&request.kind)) out.push_back("activeLatency " + r->group);
      if (std::get_if<Request::Telemetry>(&request.kind)) out.push_back("telemetry");
      if (std::get_if<Request::CloseConnections>(&request.kind)) out.push_back("close");
    }
    return out;
  }
};

}  // namespace app::testing
