#include "directories/savewd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "support/assertion.h"
#include "support/descriptors.h"
#include "support/diagnostics.h"

namespace {

// Opens above the standard streams, not inherited by programs run later.
int open_cloexec_above_stdio(const char* name, int flags) {
  return open_above_stdio(name, flags | O_CLOEXEC, 0);
}

// Saves the starting directory. True when this process is now the parent
// of a child that does the directory work.
bool wd_save(saved_wd* wd) {
  switch (wd->state) {
    case wd_untouched: {
      int fd = open_cloexec_above_stdio(".", O_RDONLY);
      if (fd >= 0) {
        wd->state = wd_fd_kept;
        wd->val.dir_fd = fd;
        return false;
      }
      if (errno != EACCES && errno != ESTALE) {
        wd->state = wd_failed;
        wd->val.saved_errno = errno;
        return false;
      }
      wd->state = wd_forking;
      wd->val.child = -1;
    }
      [[fallthrough]];
    case wd_forking:
      if (wd->val.child < 0) {
        // The child must stay ours to wait for: with SIGCHLD ignored the
        // system would reap it and its status would be lost.
        signal(SIGCHLD, SIG_DFL);
        // Output still buffered now would otherwise be written twice if
        // the child flushes standard output (every diagnostic does).
        fflush(stdout);
        pid_t child = fork();
        if (child < 0) {
          wd->state = wd_failed;
          wd->val.saved_errno = errno;
          return false;
        }
        wd->val.child = child;
        return child > 0;
      }
      return false;
    case wd_fd_kept:
    case wd_fd_moved:
    case wd_failed:
    case wd_finished:
      return false;
  }
  module_assert("savewd", false);
  return false;
}

}  // namespace

void wd_init(saved_wd* wd) { wd->state = wd_untouched; }

int wd_chdir(saved_wd* wd, const char* dir, int options, int open_result[2]) {
  int fd = -1;
  int result = 0;

  if (open_result) {
    int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_DIRECTORY;
    if (options & wd_chdir_nofollow) flags |= O_NOFOLLOW;
    fd = open_cloexec_above_stdio(dir, flags);
    open_result[0] = fd;
    open_result[1] = errno;
    if (fd < 0 && (errno != EACCES || (options & wd_chdir_need_read))) result = -1;
  }

  if (result == 0 && !(fd >= 0 && (options & wd_chdir_skip_if_opened))) {
    if (wd_save(wd)) {
      open_result = nullptr;
      result = -2;
    } else {
      result = fd < 0 ? chdir(dir) : fchdir(fd);
      if (result == 0) {
        switch (wd->state) {
          case wd_fd_kept:
            wd->state = wd_fd_moved;
            break;
          case wd_fd_moved:
          case wd_failed:
          case wd_finished:
            break;
          case wd_forking:
            module_assert("savewd", wd->val.child == 0);
            break;
          default:
            module_assert("savewd", false);
        }
      }
    }
  }

  if (fd >= 0 && !open_result) close_keeping_errno(fd);
  return result;
}

int wd_restore(saved_wd* wd, int status) {
  switch (wd->state) {
    case wd_untouched:
    case wd_fd_kept:
      return 0;
    case wd_fd_moved:
      if (fchdir(wd->val.dir_fd) == 0) {
        wd->state = wd_fd_kept;
        return 0;
      } else {
        int e = errno;
        close(wd->val.dir_fd);
        wd->state = wd_failed;
        wd->val.saved_errno = e;
      }
      [[fallthrough]];
    case wd_failed:
      errno = wd->val.saved_errno;
      return -1;
    case wd_forking:
      if (wd->val.child == 0) _exit(status);
      if (wd->val.child > 0) {
        int child_status;
        while (waitpid(wd->val.child, &child_status, 0) < 0)
          module_assert("savewd", errno == EINTR);
        wd->val.child = -1;
        if (!WIFEXITED(child_status)) {
          raise(WTERMSIG(child_status));
          // Still here: the signal is ignored or caught in this process.
          // The child's work did not finish, so that is no success.
          return std::max(failure_exit_status, fatal_error_status);
        }
        return WEXITSTATUS(child_status);
      }
      return 0;
    default:
      module_assert("savewd", false);
      return -1;
  }
}

void wd_finish(saved_wd* wd) {
  switch (wd->state) {
    case wd_fd_kept:
    case wd_fd_moved:
      close(wd->val.dir_fd);
      break;
    case wd_forking:
      module_assert("savewd", wd->val.child < 0);
      break;
    case wd_untouched:
    case wd_failed:
      break;
    default:
      module_assert("savewd", false);
  }
  wd->state = wd_finished;
}

int wd_error(const saved_wd* wd) { return wd->state == wd_failed ? wd->val.saved_errno : 0; }

bool wd_delegating(const saved_wd* wd) { return wd->state == wd_forking && wd->val.child > 0; }

bool wd_forking_child(const saved_wd* wd) { return wd->state == wd_forking && wd->val.child == 0; }

int wd_for_each_operand(int n, char** names, wd_operand_fn per_operand, void* arg) {
  int status = 0;
  saved_wd wd;
  wd_init(&wd);

  int last_relative = -1;
  for (int i = 0; i < n; i++)
    if (names[i][0] != '/') last_relative = i;

  int i = 0;
  for (; i < last_relative; i++) {
    if (!wd_delegating(&wd)) status = std::max(status, per_operand(names[i], &wd, arg));
    if (names[i + 1][0] != '/') status = std::max(status, wd_restore(&wd, status));
  }
  // A failed record keeps its error for the last relative name, which
  // would otherwise be taken relative to wherever the process was left.
  bool finish_later = wd_error(&wd) != 0;
  if (!finish_later) wd_finish(&wd);

  // Absolute names, or the last relative one: nothing to return to after.
  for (; i < n; i++) status = std::max(status, per_operand(names[i], &wd, arg));
  if (finish_later) wd_finish(&wd);
  return status;
}
