#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "skarn-lib/session/outbound_interface.h"

// The process-wide default outbound interface: written by the engine
// start-up and the network reset, read by socket creation.
namespace skarn::net {

namespace asio = boost::asio;
using session::OutboundInterface;

// A copy of the stored interface; when none is stored, a fresh choice (not
// stored).
std::optional<OutboundInterface> default_outbound_interface_now();
asio::awaitable<std::optional<OutboundInterface>> default_outbound_interface();
// Only the stored value (no fresh choice).
std::optional<OutboundInterface> stored_default_outbound_interface();

// Stores `iface`; when it differs from the stored one (presence or index)
// the generation counter goes up. Returns whether it changed.
bool store_default_outbound_interface(std::optional<OutboundInterface> iface);

// The tun section's socket mark of the last start with tun on (none before
// one, or when neither "so-mark" nor "routing-mark" is set).
void store_tun_so_mark(std::optional<std::uint32_t> mark);
std::optional<std::uint32_t> tun_so_mark();

// Incremented whenever the chosen interface changes.
std::uint64_t interface_generation();
// The stored interface's index (0: none); an atomic any thread may read.
std::uint32_t default_interface_index();

}  // namespace skarn::net
