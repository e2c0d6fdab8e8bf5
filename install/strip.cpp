#include "install/strip.h"

#include <error.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "install/settings.h"
#include "install/staging.h"
#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/program_search.h"
#include "support/quote.h"

const char* strip_program_name() {
  return settings.strip_program != nullptr ? settings.strip_program : "strip";
}

void run_strip(int dir_fd, const char* name) {
  // The child must not write out what the parent has buffered: it would
  // then appear twice.
  fflush(stdout);
  // The name inside the private directory, which strip is run in: "./"
  // also keeps a name beginning with '-' from being read as an option.
  char* dotted = join_file_name(".", name, nullptr);
  const char* program = strip_program_name();
  const bool named = settings.strip_program != nullptr;
  pid_t pid = fork();
  if (pid < 0) error(fatal_error_status, errno, "%s", _("fork system call failed"));
  if (pid == 0) {
    restore_start_signals();
    char* argv[] = {const_cast<char*>(program), dotted, nullptr};
    if (fchdir(dir_fd) == 0) exec_from_start_directory(program, argv);
    if (named)
      error(0, errno, _("cannot run strip program %s"), quote_arg(program));
    else
      error(0, errno, "%s", _("cannot run strip"));
    _exit(fatal_error_status);
  }
  int status;
  if (waitpid(pid, &status, 0) < 0) {
    int e = errno;
    // Not left running in the private directory that the exit removes.
    kill(pid, SIGKILL);
    if (named) error(fatal_error_status, e, _("waiting for strip program %s"), quote_arg(program));
    error(fatal_error_status, e, "%s", _("waiting for strip"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (named)
      error(fatal_error_status, 0, _("strip program %s terminated abnormally"), quote_arg(program));
    error(fatal_error_status, 0, "%s", _("strip process terminated abnormally"));
  }
  free(dotted);
}

namespace {

// "warning: removed %s, which strip left beside %s" for one entry.
void warn_removed(const char* entry, void* context) {
  const stage* s = static_cast<const stage*>(context);
  char* name = name_beside(s->dest.whole_name, entry);
  error(0, 0, _("warning: removed %s, which strip left beside %s"), quote_arg_in_slot(0, name),
        quote_arg_in_slot(1, s->dest.whole_name));
  free(name);
}

}  // namespace

bool take_stripped_file(stage* s) {
  const int dir = s->private_dir.get();
  const char* dest_name = s->dest.whole_name;
  s->fd = unique_fd(open_to_inspect(dir, s->file_name));
  // strip may leave a file its owner cannot read: the name is then used,
  // inside a directory that nobody else can enter.
  const bool by_name = !s->fd.valid() && errno == EACCES;
  if (by_name) s->fd = unique_fd(openat_above_stdio(dir, s->file_name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat st;
  bool replaced = false;
  if (!s->fd.valid()) {
    // A link or nothing at all where the copy was.
    replaced = errno == ELOOP || errno == ENOENT;
    if (!replaced) error(0, errno, _("cannot open %s for reading"), quote_arg(dest_name));
  } else if (fstat(s->fd.get(), &st) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_arg(dest_name));
  } else {
    replaced = !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != s->copy.status.st_uid;
    if (!replaced) {
      s->file_status = st;
      s->target = by_name ? attribute_target{-1, dir, s->file_name, false} : target_of_fd(s->fd.get());
      remove_entries_but(dir, s->file_name, warn_removed, s);
      return true;
    }
  }
  if (replaced) error(0, 0, _("%s was replaced while being installed"), quote_arg(dest_name));
  return false;
}
