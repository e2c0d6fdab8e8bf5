/*
 * Prepares runs that go through the fault shim, and forks children that feed a fifo. The setters
 * only edit spec.env, so they belong before the run is started. A fifo_writer keeps its child's
 * pid until wrote_all() or the destructor has reaped it, and the child reports success through its
 * exit status alone.
 */
#include "harness/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace harness {

void use_fault_shim(run_spec& spec) {
  set_env(spec.env, "LD_PRELOAD", fault_shim());
  set_env(spec.env, "QS_FAULT_TARGET", spec.program);
  // In a sanitizer build the shim comes before the sanitizer runtime.
  set_env(spec.env, "ASAN_OPTIONS", "verify_asan_link_order=0");
}

void fail_call(run_spec& spec, const std::string& family, int nth, const std::string& error) {
  use_fault_shim(spec);
  set_env(spec.env, "QS_FAULT_CALL", family);
  set_env(spec.env, "QS_FAULT_NTH", std::to_string(nth));
  set_env(spec.env, "QS_FAULT_ERRNO", error);
}

void hook_call(run_spec& spec, const std::string& family, const std::string& name,
               const std::string& command, int nth) {
  use_fault_shim(spec);
  set_env(spec.env, "QS_HOOK_CALL", family);
  set_env(spec.env, "QS_HOOK_PATH", name);
  set_env(spec.env, "QS_HOOK_NTH", std::to_string(nth));
  set_env(spec.env, "QS_HOOK_RUN", command);
}

fifo_writer::fifo_writer(const std::string& fifo, const feed& what) : hold_open_(what.hold_open) {
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    alarm(60);  // should no reader ever open it
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) _exit(1);
    // A piece of 0 would make write return 0, which ends the child as failed, so at least one byte
    // is asked for each time.
    const std::size_t piece = std::max<std::size_t>(what.piece, 1);
    for (std::size_t at = 0; at < what.data.size();) {
      const ssize_t n = write(fd, what.data.data() + at, std::min(piece, what.data.size() - at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(1);
      at += static_cast<std::size_t>(n);
    }
    if (what.hold_open) {
      alarm(300);  // should the test never end it
      for (;;) pause();
    }
    _exit(close(fd) == 0 ? 0 : 1);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
}

fifo_writer::~fifo_writer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool fifo_writer::wrote_all() {
  // A child that holds the fifo open would block the wait until its 300-second alarm. A second
  // call also gives false, since the first cleared pid_.
  if (pid_ <= 0 || hold_open_) return false;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The child is reaped and its pid may be reused, so the destructor must not signal it.
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace harness
