#pragma once
// One Xvfb for the whole test binary, on a display number it picks itself; tests that need a
// display skip when none can be started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace sorvane::shell::testing {

class VirtualDisplay {
 public:
  static VirtualDisplay& get() {
    static VirtualDisplay d;
    return d;
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  VirtualDisplay() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fd[2];
    if (pipe(fd) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test binary
      close(fd[0]);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      const std::string dfd = std::to_string(fd[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", dfd.c_str(), "-screen", "0", "1280x1024x24",
            "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fd[1]);
    pollfd p{fd[0], POLLIN, 0};
    std::string number;
    while (poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fd[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fd[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace sorvane::shell::testing
