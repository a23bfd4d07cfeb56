/*
 * Runs a throwaway nginx for tests: it makes a certificate with openssl, writes a configuration
 * into a temporary directory, starts nginx as a child process and waits until its port answers.
 * The helpers find programs, spawn them silently and probe the port. pid_ ties start to the
 * destructor: it is positive only while there is a child to stop and reap. Files may be written at
 * any time after start, because www() is read per request.
 */
#include "kit/net/testing/https_test_server.h"

#include "skarn-lib/common/testing/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace kit::testing {
namespace {

// Searches fixed directories in this order, not PATH, and takes the first executable match; the
// sbin directories are included because servers are often installed there.
std::optional<std::string> find_test_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// One TCP connect to loopback. Success shows that something listens, without a TLS handshake being
// tried.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Returns the child's pid, or a negative value when fork fails. argv[0] must be a full path, since
// execv does no search.
pid_t spawn_quietly(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer. The others point into argv's
    // strings, which live on in the child's copy of memory.
    args.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Gives the exit code, which is 127 when the program could not be executed, and -1 when fork
// failed or a signal ended the child.
int run_to_end(const std::vector<std::string>& argv) {
  const pid_t pid = spawn_quietly(argv);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

HttpsTestServer::~HttpsTestServer() {
  // The guard matters: kill with -1 would signal every process it may reach. Waiting afterwards
  // reaps nginx and ensures it is gone before dir_ is destroyed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// The path must be relative, as an absolute one would replace www(). The temporary stream closes
// at the end of its statement, so the file is complete on return.
void HttpsTestServer::write(const std::string& path, const std::string& bytes) const {
  const auto full = www() / path;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << bytes;
}

std::string HttpsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

bool HttpsTestServer::start(const std::string& extra) {
  const auto nginx = find_test_program("nginx");
  const auto openssl = find_test_program("openssl");
  if (!nginx || !openssl) return false;
  const std::string d = dir_.path().string();
  std::filesystem::create_directories(dir_.path() / "tmp");
  std::filesystem::create_directories(www());
  if (run_to_end({*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", d + "/key.pem", "-out", d + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"}) != 0)
    return false;
  port_ = skarn::testing::free_port();
  // With daemon and master process off, the spawned pid is the server itself, so the destructor's
  // signal and wait reach it. The temp paths keep nginx out of system directories.
  std::ofstream(dir_.path() / "nginx.conf")
      << "daemon off; master_process off; worker_processes 1;\n"
      << "pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http { access_log off;\n"
      << " client_body_temp_path " << d << "/tmp/body; proxy_temp_path " << d << "/tmp/proxy;\n"
      << " fastcgi_temp_path " << d << "/tmp/fcgi; uwsgi_temp_path " << d << "/tmp/uwsgi; scgi_temp_path " << d
      << "/tmp/scgi;\n"
      << " server { listen 127.0.0.1:" << port_ << " ssl; root " << d << "/www;\n"
      << "  ssl_certificate " << d << "/cert.pem; ssl_certificate_key " << d << "/key.pem;\n"
      << "  " << extra << "\n } }\n";
  pid_ = spawn_quietly({*nginx, "-p", d, "-c", d + "/nginx.conf"});
  if (pid_ < 0) return false;
  // Bounded poll for the listener (about 5 s), not a wait for time to pass.
  for (int i = 0; i < 500; ++i) {
    if (accepts_connections(port_)) return true;
    int status = 0;
    // nginx has exited, for example over a bad `extra`. This call has reaped it, so pid_ is reset
    // to keep the destructor from signalling a pid that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // pid_ stays set here, so the destructor still stops an nginx that never answered.
  return false;
}

}  // namespace kit::testing
