#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "skarn-lib/common/dns/message.h"
#include "skarn-lib/common/result.h"

namespace skarn::proxy::tun {

// What the tun needs of the engine above it, handed in by start-up so that
// this layer never reaches up into the DNS or process modules.
struct TunHooks {
  // Answers one hijacked DNS request (the tun asks for fake IPs). Unset: no
  // local answering; hijacked requests are dropped.
  std::function<boost::asio::awaitable<Result<dns::wire::Message>>(dns::wire::Message)> answer_dns;
  // The executable path of the process owning the local TCP connection
  // between these ports, if any. Blocking: the tun calls it off the loop.
  std::function<std::optional<std::string>(std::uint16_t local_port, std::uint16_t remote_port)> find_owner;
};

}  // namespace skarn::proxy::tun
