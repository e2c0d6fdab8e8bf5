#include "install/private_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/descriptors.h"

namespace {

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
struct sigaction previous_actions[sizeof cleanup_signals / sizeof cleanup_signals[0]];
bool signals_caught = false;

// The directory that an exit or a signal must remove; only what is safe
// in a signal handler is done with it.
private_directory* volatile active = nullptr;
// The same for a hidden temporary file.
hidden_temporary* volatile active_temporary = nullptr;

// Removes every entry left in the directory (strip's leftovers); only
// system calls, so that the signal handler may use it too.
void empty_directory(int fd) {
  alignas(dirent64) char buffer[4096];
  for (int round = 0; round < 64; ++round) {
    if (lseek(fd, 0, SEEK_SET) < 0) return;
    long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) return;
    bool removed = false;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        if (unlinkat(fd, name, 0) == 0 || unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
      }
      at += entry->d_reclen;
    }
    if (!removed) return;
  }
}

// Everything remove_private_directory does but the bookkeeping.
void undo(private_directory* dir, bool file_in_place) {
  unlinkat(dir->fd, dir->file, 0);
  empty_directory(dir->fd);
  dir->removal_errno = unlinkat(dir->parent_fd, dir->name, AT_REMOVEDIR) == 0 ? 0 : errno;
  if (!file_in_place && dir->backup != nullptr)
    renameat(dir->parent_fd, dir->backup, dir->parent_fd, dir->dest);
}

void remove_on_signal(int sig) {
  if (private_directory* dir = active) {
    active = nullptr;
    undo(dir, false);
  }
  if (hidden_temporary* temp = active_temporary) {
    active_temporary = nullptr;
    if (temp->created) unlinkat(temp->parent_fd, temp->name, 0);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void remove_at_exit() {
  if (private_directory* dir = active) remove_private_directory(dir, false);
  if (hidden_temporary* temp = active_temporary) end_hidden_temporary(temp, false);
}

// Once: the handlers, for the signals that were not ignored when the
// program started, and the exit hook.
void catch_signals() {
  if (signals_caught) return;
  signals_caught = true;
  std::atexit(remove_at_exit);
  for (std::size_t i = 0; i < sizeof cleanup_signals / sizeof cleanup_signals[0]; ++i) {
    sigaction(cleanup_signals[i], nullptr, &previous_actions[i]);
    if (previous_actions[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_on_signal;
    sigemptyset(&action.sa_mask);
    for (int other : cleanup_signals) sigaddset(&action.sa_mask, other);
    sigaction(cleanup_signals[i], &action, nullptr);
  }
}

// A hidden name that is hard to guess: ".install-" and six letters or digits.
void make_hidden_name(char* name, std::size_t size) {
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned long counter = 0;
    unsigned long seed = static_cast<unsigned long>(getpid()) * 2654435761UL + ++counter;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(seed >>= 5);
  }
  char tail[7];
  for (std::size_t i = 0; i < sizeof bytes; ++i) tail[i] = letters[bytes[i] % (sizeof letters - 1)];
  tail[6] = '\0';
  std::snprintf(name, size, ".install-%s", tail);
}

}  // namespace

bool make_private_directory(int parent_fd, const char* file, const char* dest,
                            private_directory* dir) {
  catch_signals();
  *dir = {parent_fd, {}, -1, file, dest, nullptr, 0};
  for (int attempt = 0;; ++attempt) {
    make_hidden_name(dir->name, sizeof dir->name);
    if (mkdirat(parent_fd, dir->name, 0700) == 0) break;
    if (errno != EEXIST || attempt == 100) return false;
  }
  dir->fd = openat_above_stdio(parent_fd, dir->name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  struct stat st;
  int e = 0;
  if (dir->fd < 0 || fstat(dir->fd, &st) != 0)
    e = errno;
  else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
    e = EEXIST;  // another directory in its place, which is theirs to keep
  if (e == 0) {
    active = dir;
    return true;
  }
  // The empty directory just made goes again (removing fails for one
  // that is not empty, which is not ours).
  if (e != EEXIST) unlinkat(parent_fd, dir->name, AT_REMOVEDIR);
  if (dir->fd >= 0) close(dir->fd);
  dir->fd = -1;
  errno = e;
  return false;
}

namespace {

void finish(private_directory* dir, bool file_in_place) {
  if (active == dir) active = nullptr;
  undo(dir, file_in_place);
  close(dir->fd);
  dir->fd = -1;
}

}  // namespace

void remove_private_directory(private_directory* dir, bool file_in_place) {
  if (dir->fd < 0) return;
  cleanup_signals_held held;
  finish(dir, file_in_place);
}

bool place_private_file(private_directory* dir) {
  cleanup_signals_held held;
  const bool placed = renameat(dir->fd, dir->file, dir->parent_fd, dir->dest) == 0;
  const int e = errno;
  finish(dir, placed);
  errno = e;
  return placed;
}

cleanup_signals_held::cleanup_signals_held() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : cleanup_signals) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

cleanup_signals_held::~cleanup_signals_held() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void begin_hidden_temporary(int parent_fd, hidden_temporary* temp) {
  catch_signals();
  temp->parent_fd = parent_fd;
  make_hidden_name(temp->name, sizeof temp->name);
  temp->created = 0;
  active_temporary = temp;
}

void end_hidden_temporary(hidden_temporary* temp, bool placed) {
  cleanup_signals_held held;
  if (active_temporary == temp) active_temporary = nullptr;
  if (!placed && temp->created) unlinkat(temp->parent_fd, temp->name, 0);
  temp->created = 0;
}

void restore_private_directory_signals() {
  if (!signals_caught) return;
  for (std::size_t i = 0; i < sizeof cleanup_signals / sizeof cleanup_signals[0]; ++i)
    sigaction(cleanup_signals[i], &previous_actions[i], nullptr);
}
