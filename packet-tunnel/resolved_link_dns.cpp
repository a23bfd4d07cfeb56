/*
 * Checks for systemd-resolved over D-Bus and sets or reverts the name servers and routing domains
 * of one network link through it. Every public operation opens its own bus connection and releases
 * it on return, so the operations share nothing but the configured bus address. apply() sends the
 * servers, the domains and the default-route flag as three requests in that order; a failure ends
 * it there and leaves the earlier requests in effect.
 */
#include "packet-tunnel/resolved_link_dns.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace corvane::tunnel {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

kit::Error bus_error(const std::string& what, int rc, const sd_bus_error* error = nullptr) {
  std::string text = what + ": ";
  // sd-bus reports failures as negative errno values, so -rc gives strerror its number; the
  // message that came with the bus error is preferred when there is one.
  text += error && error->message ? error->message : std::strerror(-rc);
  return kit::make_error("dnsSettingsFailed", text);
}

kit::Result<Bus> open_bus(const std::optional<std::string>& address) {
  sd_bus* raw = nullptr;
  int rc = 0;
  if (!address) {
    rc = sd_bus_open_system(&raw);
  } else {
    rc = sd_bus_new(&raw);
    if (rc >= 0) rc = sd_bus_set_address(raw, address->c_str());
    // A connection made by address has to be marked as a bus client before it starts, so that it
    // registers with the bus daemon; sd_bus_open_system does this itself.
    if (rc >= 0) rc = sd_bus_set_bus_client(raw, 1);
    if (rc >= 0) rc = sd_bus_start(raw);
  }
  // Owned before rc is checked, so a bus that failed halfway is released as well.
  Bus bus(raw);
  if (rc < 0) return bus_error("cannot reach the system bus", rc);
  return bus;
}

// Sends one call and waits for its answer.
kit::Result<void> call(sd_bus* bus, sd_bus_message* request, const std::string& what) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_call(bus, request, 0, &error, &reply);
  Message answered(reply);
  if (rc < 0) {
    // The text is copied into the failure before error, which owns the message, is freed.
    auto failure = bus_error(what, rc, &error);
    sd_bus_error_free(&error);
    return failure;
  }
  return kit::ok();
}

kit::Result<Message> new_call(sd_bus* bus, const char* method) {
  sd_bus_message* raw = nullptr;
  int rc = sd_bus_message_new_method_call(bus, &raw, kService, kPath, kManager, method);
  Message m(raw);
  if (rc < 0) return bus_error(method, rc);
  return m;
}

}  // namespace

bool ResolvedLinkDns::available() const {
  auto bus = open_bus(bus_address_);
  if (!bus.ok()) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Asks the bus daemon whether the name has an owner, which does not start the service as a call
  // to it could.
  int rc = sd_bus_call_method(bus.value().get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kService);
  Message answered(reply);
  sd_bus_error_free(&error);
  int owned = 0;
  if (rc < 0 || sd_bus_message_read(reply, "b", &owned) < 0) return false;
  return owned != 0;
}

kit::Result<void> ResolvedLinkDns::apply(std::uint32_t ifindex, const std::vector<std::string>& servers,
                                         const std::vector<std::string>& match_domains) const {
  KIT_TRY(Bus bus, open_bus(bus_address_));
  const auto index = static_cast<std::int32_t>(ifindex);

  {
    KIT_TRY(Message m, new_call(bus.get(), "SetLinkDNS"));
    // rc carries the first error through the chain: once it is negative, later appends are skipped
    // and the check after the loop reports it.
    int rc = sd_bus_message_append(m.get(), "i", index);
    if (rc >= 0) rc = sd_bus_message_open_container(m.get(), 'a', "(iay)");
    for (const auto& server : servers) {
      unsigned char bytes[16];
      int family = AF_INET;
      std::size_t size = 4;
      if (::inet_pton(AF_INET, server.c_str(), bytes) != 1) {
        if (::inet_pton(AF_INET6, server.c_str(), bytes) != 1)
          return kit::make_error("invalidNetworkSettings", "\"" + server + "\" is not an address.");
        family = AF_INET6;
        size = 16;
      }
      if (rc >= 0) rc = sd_bus_message_open_container(m.get(), 'r', "iay");
      if (rc >= 0) rc = sd_bus_message_append(m.get(), "i", family);
      if (rc >= 0) rc = sd_bus_message_append_array(m.get(), 'y', bytes, size);
      if (rc >= 0) rc = sd_bus_message_close_container(m.get());
    }
    if (rc >= 0) rc = sd_bus_message_close_container(m.get());
    if (rc < 0) return bus_error("SetLinkDNS", rc);
    KIT_TRY_VOID(call(bus.get(), m.get(), "SetLinkDNS"));
  }

  // "" (every name) makes the link the default route; other names are
  // routing-only domains, so they steer lookups without being searched.
  bool every_name = false;
  {
    KIT_TRY(Message m, new_call(bus.get(), "SetLinkDomains"));
    int rc = sd_bus_message_append(m.get(), "i", index);
    if (rc >= 0) rc = sd_bus_message_open_container(m.get(), 'a', "(sb)");
    for (const auto& domain : match_domains) {
      if (domain.empty()) every_name = true;
      const std::string name = domain.empty() ? "." : domain;
      // The 1 marks the domain as routing-only. For {"", "example.org"} the entries are "." and
      // "example.org", both marked, and every_name becomes true.
      if (rc >= 0) rc = sd_bus_message_append(m.get(), "(sb)", name.c_str(), 1);
    }
    if (rc >= 0) rc = sd_bus_message_close_container(m.get());
    if (rc < 0) return bus_error("SetLinkDomains", rc);
    KIT_TRY_VOID(call(bus.get(), m.get(), "SetLinkDomains"));
  }

  {
    KIT_TRY(Message m, new_call(bus.get(), "SetLinkDefaultRoute"));
    // Sent also when false, so a default route set by an earlier apply() is taken back.
    int rc = sd_bus_message_append(m.get(), "ib", index, every_name ? 1 : 0);
    if (rc < 0) return bus_error("SetLinkDefaultRoute", rc);
    KIT_TRY_VOID(call(bus.get(), m.get(), "SetLinkDefaultRoute"));
  }
  return kit::ok();
}

kit::Result<void> ResolvedLinkDns::revert(std::uint32_t ifindex) const {
  KIT_TRY(Bus bus, open_bus(bus_address_));
  KIT_TRY(Message m, new_call(bus.get(), "RevertLink"));
  // The index is enough: one request resets the link's DNS settings together, whichever steps of
  // apply() had succeeded.
  int rc = sd_bus_message_append(m.get(), "i", static_cast<std::int32_t>(ifindex));
  if (rc < 0) return bus_error("RevertLink", rc);
  return call(bus.get(), m.get(), "RevertLink");
}

}  // namespace corvane::tunnel
