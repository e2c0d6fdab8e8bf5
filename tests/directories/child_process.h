// Running a piece of a test in a forked child: for work that changes
// process-wide state (user IDs, limits, signal actions) or that must be
// watched from outside (signals, process IDs).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "harness/harness.h"

namespace directories_test {

struct child_result {
  int wait_status = 0;
  std::string report;  // what the body returned; empty when it never did
  pid_t pid = -1;
  bool exited_with(int code) const {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
  }
};

// Drops root for the unprivileged user; a no-op for an ordinary user.
inline bool become_unprivileged() {
  if (!harness::running_as_root()) return true;
  return setgroups(0, nullptr) == 0 && setgid(harness::unprivileged_gid) == 0 &&
         setuid(harness::unprivileged_uid) == 0;
}

// Runs body in a child. Its text is sent back through a pipe and the
// child ends with _exit(0) (no exit hooks, no gtest teardown).
inline child_result run_in_child(const std::function<std::string()>& body,
                                 bool unprivileged = false) {
  child_result result;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.report = "pipe failed";
    return result;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string report =
        unprivileged && !become_unprivileged() ? std::string("cannot drop root") : body();
    size_t done = 0;
    while (done < report.size()) {
      ssize_t n = write(pipe_fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  result.pid = pid;
  if (pid < 0) {
    close(pipe_fds[0]);
    result.report = "fork failed";
    return result;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.report.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  while (waitpid(pid, &result.wait_status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace directories_test
