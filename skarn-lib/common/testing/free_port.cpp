#include "skarn-lib/common/testing/free_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace skarn::testing {
namespace {

constexpr int kLowestPort = 10000;

// The first port of the kernel's ephemeral range (32768 by default).
int ephemeral_start() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low <= 0) return 32768;
  return low;
}

bool can_bind(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The folder of claims every test of this tree shares with the shell tests'
// free_port (scripts/testing/free_port.sh): one file per claimed port,
// holding the claimant's process id. Made on the first draw of this process.
const std::string& claims_folder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/skarn-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    return path;
  }();
  return folder;
}

bool create_claim(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string pid = std::to_string(::getpid()) + "\n";
  const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  ::close(fd);
  return written;
}

// Claims `port` for this process: a port drawn here may be drawn again (by
// this process or a test beside it) before its listener binds it. A claim
// lasts as long as its process; one whose process is gone is taken over.
bool claim(std::uint16_t port) {
  const std::string file = claims_folder() + "/" + std::to_string(port);
  if (create_claim(file)) return true;
  if (errno != EEXIST) return true;  // no claims folder to share: the bind check alone
  std::ifstream in(file);
  long owner = 0;
  if (in >> owner && owner > 0 && std::filesystem::exists("/proc/" + std::to_string(owner))) return false;
  ::unlink(file.c_str());
  return create_claim(file);
}

// A port the kernel picks (inside the ephemeral range): the fallback when
// the range leaves no room below it.
std::uint16_t kernel_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::uint16_t free_port() {
  const int high = ephemeral_start() - 1;
  if (high - kLowestPort < 1000) return kernel_port();
  static thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(kLowestPort, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port) && claim(port)) return port;
  }
  return kernel_port();
}

}  // namespace skarn::testing
