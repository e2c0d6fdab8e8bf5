#include "support/program_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/descriptors.h"
#include "support/diagnostics.h"

extern char** environ;

namespace {

int start_directory_fd = -1;
int start_directory_errno = ENOENT;  // why it is not open
bool start_directory_tried = false;

// Runs a file that the kernel would not run, as a shell script, the way
// execvp does: the shell gets the file's name and the arguments after
// argv[0]. Returns only on failure, with errno set.
void exec_through_shell(const char* file, char* const argv[]) {
  std::size_t n = 0;
  while (argv[0] != nullptr && argv[n + 1] != nullptr) n++;
  // "/bin/sh", file, argv[1..n], null
  auto** shell_argv = static_cast<char**>(alloc_or_die((n + 3) * sizeof(char*)));
  shell_argv[0] = const_cast<char*>("/bin/sh");
  shell_argv[1] = const_cast<char*>(file);
  for (std::size_t i = 1; i <= n; i++) shell_argv[i + 1] = argv[i];
  shell_argv[n + 2] = nullptr;
  execve("/bin/sh", shell_argv, environ);
  int e = errno;
  free(shell_argv);
  errno = e;
}

// Runs file, an absolute name or one relative to the start directory.
// Returns only on failure, with errno set.
void exec_one(const char* file, char* const argv[]) {
  if (file[0] == '/') {
    execve(file, argv, environ);
    if (errno == ENOEXEC) exec_through_shell(file, argv);
    return;
  }
  if (start_directory_fd < 0) {
    errno = start_directory_errno;
    return;
  }
  // A script's interpreter opens it through the descriptor, which must
  // therefore stay open across the exec; it is closed again for whatever
  // is tried next.
  fcntl(start_directory_fd, F_SETFD, 0);
  execveat(start_directory_fd, file, argv, environ, 0);
  int e = errno;
  if (e == ENOEXEC) {
    char through_fd[4096];
    if (std::snprintf(through_fd, sizeof through_fd, "/dev/fd/%d/%s", start_directory_fd, file) <
        static_cast<int>(sizeof through_fd)) {
      exec_through_shell(through_fd, argv);
      e = errno;
    } else {
      e = ENAMETOOLONG;
    }
  }
  fcntl(start_directory_fd, F_SETFD, FD_CLOEXEC);
  errno = e;
}

// Whether execvp would go on with the next directory after this error.
bool try_next_directory(int e) {
  return e == EACCES || e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV ||
         e == ETIMEDOUT;
}

void close_start_directory() {
  if (start_directory_fd >= 0) close(start_directory_fd);
  start_directory_fd = -1;
}

}  // namespace

void remember_start_directory() {
  if (start_directory_tried) return;
  start_directory_tried = true;
  start_directory_fd = open_directory_path(AT_FDCWD, ".");
  if (start_directory_fd < 0)
    start_directory_errno = errno;
  else
    atexit(close_start_directory);  // held for every file, released at the end
}

void exec_from_start_directory(const char* program, char* const argv[]) {
  if (program[0] == '\0') {
    errno = ENOENT;
    return;
  }
  if (std::strchr(program, '/') != nullptr) {
    exec_one(program, argv);
    return;
  }
  const char* path = getenv("PATH");
  if (path == nullptr) {
    execvp(program, argv);
    return;
  }

  const std::size_t program_length = std::strlen(program);
  char* file = static_cast<char*>(alloc_or_die(std::strlen(path) + program_length + 2));
  bool got_eacces = false;
  int last_error = ENOENT;
  for (const char* entry = path;; entry++) {
    const char* end = std::strchr(entry, ':');
    if (end == nullptr) end = entry + std::strlen(entry);
    const std::size_t length = end - entry;
    // An empty entry is the start directory itself.
    std::memcpy(file, entry, length);
    std::size_t at = length;
    if (length > 0) file[at++] = '/';
    std::memcpy(file + at, program, program_length + 1);

    const bool from_start = file[0] != '/';
    if (!from_start || start_directory_fd >= 0) {
      exec_one(file, argv);
      last_error = errno;
      if (last_error == EACCES) got_eacces = true;
      if (!try_next_directory(last_error)) break;
    }
    if (*end == '\0') break;
    entry = end;
  }
  free(file);
  errno = got_eacces && try_next_directory(last_error) ? EACCES : last_error;
}
