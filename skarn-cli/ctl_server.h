#pragma once

#include <string>
#include <thread>

namespace skarn::cli {

// Serves `skarn ctl` requests for the engine of this process on the
// runtime directory's control socket, one at a time, on a thread of its
// own. Each request becomes one exported control call.
class CtlServer {
 public:
  // Does nothing when the socket cannot be opened (the reason goes to
  // standard error); the engine runs on without it.
  explicit CtlServer(std::string runtime_dir);
  ~CtlServer();  // stops serving and removes the socket
  CtlServer(const CtlServer&) = delete;
  CtlServer& operator=(const CtlServer&) = delete;

 private:
  void serve();
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace skarn::cli
