// Saved working directory: return to the starting directory after
// changing into others, by descriptor or by working in a child process.
#pragma once

#include <sys/types.h>

enum saved_wd_state {
  wd_untouched = 0,
  wd_fd_kept = 1,
  wd_fd_moved = 2,
  wd_forking = 3,
  wd_failed = 4,
  wd_finished = 5,
};

struct saved_wd {
  saved_wd_state state;
  union {
    int dir_fd;
    pid_t child;
    int saved_errno;
  } val;
};

enum wd_chdir_option {
  wd_chdir_nofollow = 1,
  wd_chdir_need_read = 2,
  wd_chdir_skip_if_opened = 4,
};

void wd_init(saved_wd* wd);
// 0, -1 with errno, or -2 when a child process now does the work.
// Before it forks, it sets the SIGCHLD action back to the default (so the
// child can be waited for) and flushes standard output.
// open_result, when given, receives {descriptor or -1, errno of the open}.
int wd_chdir(saved_wd* wd, const char* dir, int options, int open_result[2]);
// 0, -1 with errno, or the child's exit status; never returns in the child.
// May end the process: the child's, with _exit(status).
int wd_restore(saved_wd* wd, int status);
void wd_finish(saved_wd* wd);
int wd_error(const saved_wd* wd);
bool wd_delegating(const saved_wd* wd);
// Whether this process is the child that does the work for its parent.
bool wd_forking_child(const saved_wd* wd);

using wd_operand_fn = int (*)(char* name, saved_wd* wd, void* arg);
// Runs per_operand on every name; the largest exit status seen.
// May end the process: a child that did the work (wd_restore); as
// per_operand may.
int wd_for_each_operand(int n, char** names, wd_operand_fn per_operand, void* arg);
