#include "skarn-lib/proxy/tun/tun_queues.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skarn::proxy::tun {

namespace {

// One descriptor attached to the interface `name` with `flags`; -errno on
// failure, `at_open` telling the open from the attach.
int attach(const std::string& name, short flags, std::string& given, bool& at_open) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    at_open = true;
    return -errno;
  }
  ifreq req{};
  req.ifr_flags = flags;
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &req) != 0) {
    const int err = errno;
    ::close(fd);
    at_open = false;
    return -err;
  }
  given = req.ifr_name;
  return fd;
}

}  // namespace

OpenedTunQueues open_tun_queues(const std::string& name, std::size_t queues, short flags) {
  OpenedTunQueues opened;
  if (queues == 0) queues = 1;
  const short multi = short(flags | IFF_MULTI_QUEUE);
  int first = attach(name, queues > 1 ? multi : flags, opened.name, opened.failed_at_open);
  // EINVAL: a kernel without multi-queue devices, or an interface of this
  // name that has one queue.
  if (first == -EINVAL && queues > 1) {
    opened.single_queue = true;
    queues = 1;
    first = attach(name, flags, opened.name, opened.failed_at_open);
  }
  if (first < 0) {
    opened.error = -first;
    return opened;
  }
  opened.fds.push_back(first);
  for (std::size_t i = 1; i < queues; ++i) {
    std::string attached;
    bool at_open = false;
    const int fd = attach(opened.name, multi, attached, at_open);
    if (fd < 0) break;
    opened.fds.push_back(fd);
  }
  return opened;
}

}  // namespace skarn::proxy::tun
