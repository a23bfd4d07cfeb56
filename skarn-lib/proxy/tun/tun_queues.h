#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace skarn::proxy::tun {

// The queues of a TUN device as opened: every descriptor attached to the
// interface, or the step that failed first.
struct OpenedTunQueues {
  std::vector<int> fds;  // empty when the device could not be opened
  std::string name;      // the interface's name, as the kernel gave it
  // Of a failure: whether open(/dev/net/tun) failed (else TUNSETIFF) and
  // its errno.
  bool failed_at_open = false;
  int error = 0;
  // The kernel refused a multi-queue device: it has one queue.
  bool single_queue = false;
};

// Opens the TUN device `name` ("" lets the kernel choose) with `flags`
// (IFF_TUN and the like) and up to `queues` queues. More than one asks for
// a multi-queue device (IFF_MULTI_QUEUE), whose further queues attach to
// the interface the first one made; a kernel that refuses that gets a
// single-queue device, and one further queue that cannot attach leaves the
// device with the queues it has. The descriptors are blocking and the
// caller's.
OpenedTunQueues open_tun_queues(const std::string& name, std::size_t queues, short flags);

}  // namespace skarn::proxy::tun
