#include "install/staging.h"

#include <dirent.h>
#include <error.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "copy_engine/replacement.h"
#include "install/metalog.h"
#include "install/settings.h"
#include "support/assertion.h"
#include "support/diagnostics.h"
#include "support/file_identity.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

// ---------------------------------------------------------------------
// Hidden names.

constexpr char hidden_letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t hidden_random_length = 6;
// A name that is taken (planted, or made by another install) costs a try.
constexpr int hidden_name_tries = 100;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Random bytes from the kernel's generator; where that fails, the 16
// bytes the kernel gave the program when it started, a nanosecond clock
// and a counter, mixed: never something another run can predict from the
// process ID alone.
void random_bytes(unsigned char* bytes, std::size_t count) {
  if (getrandom(bytes, count, GRND_NONBLOCK) == static_cast<ssize_t>(count)) return;
  static std::uint64_t counter = 0;
  std::uint64_t start[2] = {};
  if (const auto* given = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM)))
    std::memcpy(start, given, sizeof start);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t nanoseconds =
      static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
  std::uint64_t x = mix(start[0] ^ mix(start[1] ^ mix(nanoseconds ^ mix(++counter))));
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0 && i % 8 == 0) x = mix(x);
    bytes[i] = static_cast<unsigned char>(x >> (8 * (i % 8)));
  }
}

// An entry made under a fresh hidden name by make (a result of 0 or more,
// or -1 with errno); names that are taken are passed over, up to the
// limit. The last result.
template <typename maker>
int make_hidden_entry(char* name, std::size_t size, maker make) {
  for (int attempt = 1;; ++attempt) {
    fresh_hidden_name(name, size);
    const int r = make(name);
    if (r >= 0 || errno != EEXIST || attempt == hidden_name_tries) return r;
  }
}

// ---------------------------------------------------------------------
// Removing what was made, with system calls only, so that a signal
// handler may do it too.

// Removes the entry name of dir_fd, a directory with all it holds, without
// following links; 0 or -1 with errno.
int remove_entry_tree(int dir_fd, const char* name, int depth);

// Removes every entry of the directory dir_fd but keep (null: none); each
// one removed is named to removed (null: nobody) afterwards.
void remove_entries(int dir_fd, const char* keep, void (*removed)(const char* name, void* context),
                    void* context, int depth) {
  alignas(dirent64) char buffer[4096];
  for (int round = 0; round < 64; ++round) {
    if (lseek(dir_fd, 0, SEEK_SET) < 0) return;
    const long n = syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer);
    if (n <= 0) return;
    bool any = false;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (keep != nullptr && std::strcmp(name, keep) == 0) continue;
      if (remove_entry_tree(dir_fd, name, depth) != 0) continue;
      any = true;
      if (removed != nullptr) removed(name, context);
    }
    if (!any) return;
  }
}

int remove_entry_tree(int dir_fd, const char* name, int depth) {
  if (unlinkat(dir_fd, name, 0) == 0) return 0;
  if ((errno != EISDIR && errno != EPERM) || depth >= 16) return -1;
  const int sub = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return -1;
  remove_entries(sub, nullptr, nullptr, nullptr, depth + 1);
  close(sub);
  return unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// Whether the directory holds nothing but "." and "..".
bool directory_is_empty(int dir_fd) {
  alignas(dirent64) char buffer[1024];
  const long n = syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer);
  if (n < 0) return false;
  for (long at = 0; at < n;) {
    const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
    at += entry->d_reclen;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
  }
  return true;
}

// Removes what a record made under its hidden name, and a copy made in
// place while its name is still that file; 0, or the error of the
// removal of the hidden entry that failed.
int remove_what_was_made(stage& s) {
  const int dir = s.dest.dir_fd;
  int r = 0;
  switch (s.kind) {
    case stage_in_place: {
      const int fd = s.copy.fd;
      struct stat made, named;
      if (fd >= 0 && fstat(fd, &made) == 0 &&
          fstatat(dir, s.dest.name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(made, named))
        unlinkat(dir, s.dest.name, 0);
      return 0;
    }
    case stage_hidden_file:
      if (s.made != 0) r = unlinkat(dir, s.hidden, 0);
      break;
    case stage_private_directory:
      if (s.made == 0) return 0;
      if (s.private_dir.valid()) {
        unlinkat(s.private_dir.get(), s.file_name, 0);
        remove_entries(s.private_dir.get(), nullptr, nullptr, nullptr, 0);
      }
      r = unlinkat(dir, s.hidden, AT_REMOVEDIR);
      break;
  }
  return r == 0 || errno == ENOENT ? 0 : errno;
}

// ---------------------------------------------------------------------
// The registry: every record that may be live at once, a full batch and
// the file being made.

constexpr std::size_t batch_limit = 256;
// Never destroyed: the exit hook cleans what is live, and a destructor
// run at every exit would page in the whole table for nothing (the
// start-up and exit of `install --version` would pay for it).
union record_table {
  constexpr record_table() : all() {}
  ~record_table() {}
  stage all[batch_limit + 1];
};
record_table table;
stage (&records)[batch_limit + 1] = table.all;
constexpr std::size_t record_count = batch_limit + 1;
// No record below this one is free.
std::size_t lowest_free = 0;
// The process the records belong to: a child (the one that makes -D's
// directories, say) never cleans them.
pid_t registry_owner = 0;

void set_live(stage& s, bool live) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s.live = live ? 1 : 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Every signal whose default action ends the process, except those a
// fault raises and SIGPIPE, which install ignores.
constexpr int listed_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGALRM, SIGTERM,
                                  SIGUSR1, SIGUSR2,   SIGXCPU, SIGXFSZ, SIGVTALRM,
                                  SIGPROF, SIGPOLL,   SIGSTKFLT, SIGPWR};

template <typename action>
void for_each_cleanup_signal(action act) {
  for (int sig : listed_signals) act(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) act(sig);
}

// The dispositions the program started with, of the signals it changed.
struct sigaction start_actions[NSIG];
bool start_action_saved[NSIG];
// The signals whose handler cleans the records (not those ignored at start).
sigset_t cleanup_set;
bool handlers_installed = false;

void clean_on_signal(int sig) {
  const int saved_errno = errno;
  if (getpid() == registry_owner)
    for (stage& s : records)
      if (s.live != 0) remove_what_was_made(s);
  // What was installed before the signal keeps its entries.
  write_metalog_entries_on_signal();
  signal(sig, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  errno = saved_errno;
}

// ---------------------------------------------------------------------
// The pending batch.

struct pending_batch {
  stage* files[batch_limit];
  std::size_t count = 0;
  // The directory descriptor the files' destinations were given with,
  // and the one the renames use: a duplicate, since the caller may close
  // its own first. The current directory needs none: it is only a batch's
  // in the forms of one file, which commit it before they return.
  int caller_dir_fd = -1;
  unique_fd duplicate;
  int dir_fd = -1;
  // An open file on the batch's file system, whose data is waited for.
  int wait_fd = -1;
  dev_t device = 0;
  // The directory could not be held: the batch is committed at once.
  bool at_once = false;
  bool committing = false;
};
pending_batch batch;

bool staged_in_batch(const copy_destination& dest) {
  if (dest.dir_fd != batch.caller_dir_fd) return false;
  for (std::size_t i = 0; i < batch.count; ++i)
    if (std::strcmp(batch.files[i]->dest.name, dest.name) == 0) return true;
  return false;
}

// The record goes back to the registry's free ones.
void release(stage* s) {
  set_live(*s, false);
  const auto index = static_cast<std::size_t>(s - records);
  if (index < lowest_free) lowest_free = index;
  if (s->copy.fd >= 0) close(s->copy.fd);
  std::free(s->copy.backup_name);
  if (s->pending) {
    std::free(const_cast<char*>(s->dest.name));
    std::free(const_cast<char*>(s->dest.whole_name));
  }
  s->private_dir.close_now();
  s->fd.close_now();
  s->copy = copy_handover{};
  s->made = 0;
  s->pending = false;
}

void finish_stages_at_exit() {
  if (getpid() != registry_owner) return;
  // An exit in the middle of a commit: what is not in place yet goes.
  if (batch.committing) batch.count = 0;
  for (stage& s : records)
    if (s.live != 0 && (batch.committing || !s.pending)) stage_abandon(&s);
  // The status the program was ending with cannot stand: the exit goes
  // on with the failure status (the C library runs the remaining exit
  // hooks, the check of the output among them).
  if (!commit_pending_stages()) exit(install_failure);
}


// ---------------------------------------------------------------------
// Making the file the engine copies into.

// The private directory: used only when, opened, it is the empty 0700
// directory of the effective user that was just made. False after the
// message; whatever is found in its place otherwise is left as it is.
bool make_private_directory(stage* s) {
  const int dir = s->dest.dir_fd;
  const int r = make_hidden_entry(s->hidden, sizeof s->hidden,
                                  [dir](const char* name) { return mkdirat(dir, name, 0700); });
  int e = errno;
  if (r == 0) {
    s->made = 1;
    unique_fd fd(openat_above_stdio(dir, s->hidden, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
      e = errno;
    } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700 ||
               !directory_is_empty(fd.get())) {
      e = EEXIST;  // another directory in its place, which is theirs
    } else {
      s->private_dir = std::move(fd);
      return true;
    }
    s->made = 0;
    // Only an entry that is not a directory of someone else's is ours to
    // remove: removing a directory that is not empty fails anyway.
    if (e != EEXIST && e != ELOOP && e != ENOTDIR) unlinkat(dir, s->hidden, AT_REMOVEDIR);
  }
  char* name = name_beside(s->dest.whole_name, s->hidden);
  error(0, e, _("cannot create directory %s"), quote_arg(name));
  std::free(name);
  return false;
}

int make_staged_file(void* context) {
  stage* s = static_cast<stage*>(context);
  if (s->dir_errno != 0) {
    error(0, s->dir_errno, _("cannot create regular file %s"), quote_arg(s->dest.whole_name));
    return -1;
  }
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int fd;
  if (s->kind == stage_private_directory) {
    if (!make_private_directory(s)) return -1;
    fd = openat_above_stdio(s->private_dir.get(), s->file_name, flags, S_IRUSR | S_IWUSR);
  } else {
    const int dir = s->dest.dir_fd;
    fd = make_hidden_entry(s->hidden, sizeof s->hidden, [dir](const char* name) {
      return openat_above_stdio(dir, name, flags, S_IRUSR | S_IWUSR);
    });
  }
  if (fd < 0) {
    error(0, errno, _("cannot create regular file %s"), quote_arg(s->dest.whole_name));
    return -1;
  }
  s->fd = unique_fd(fd);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s->made = 2;
  return fd;
}

// ---------------------------------------------------------------------
// Committing.

// Announces a file of the batch and puts it in place, with the backup
// the options ask for; false after the message.
bool place_staged_file(stage* s) {
  const copy_options* x = s->options;
  const bool in_directory = s->kind == stage_private_directory;
  char* backup_rel = nullptr;
  char* backup_whole = nullptr;
  if (s->copy.dest_existed && backup_asked_for(s->source_name, s->copy.dest_status, x) &&
      !choose_backup_name(s->source_name, s->copy.source_status, s->dest, x, &backup_rel,
                          &backup_whole)) {
    stage_abandon(s);
    return false;
  }
  const replacement r{.dest_dir_fd = s->dest.dir_fd,
                      .dest_name = s->dest.name,
                      .dest_whole_name = s->dest.whole_name,
                      .staged_dir_fd = in_directory ? s->private_dir.get() : s->dest.dir_fd,
                      .staged_name = in_directory ? s->file_name : s->hidden,
                      .dest_existed = s->copy.dest_existed,
                      .dest_status = s->copy.dest_status,
                      .backup_name = backup_rel,
                      .backup_whole_name = backup_whole,
                      .fresh_hidden_name = fresh_hidden_name};
  // Announced as it is committed, before the rename: nothing that could
  // run out of memory comes after the file is in place.
  if (x->verbose) emit_verbose_line(s->source_name, s->dest.whole_name, backup_whole);
  replacement_result result;
  {
    cleanup_signals_held held;
    result = replace_destination(r);
    // Nothing of value is left under the hidden name now.
    if (result.outcome == replacement_done && !in_directory) s->made = 0;
  }
  bool ok = result.outcome == replacement_done;
  if (ok) ok = file_installed(x, s->dest.whole_name, s->file_status);
  std::free(backup_rel);
  std::free(backup_whole);
  if (result.outcome != replacement_done) {
    if (result.outcome == replacement_failed)
      error(0, result.error_number, _("cannot replace %s"), quote_arg(s->dest.whole_name));
    stage_abandon(s);
    return false;
  }
  if (in_directory && unlinkat(s->dest.dir_fd, s->hidden, AT_REMOVEDIR) != 0) {
    char* leftover = name_beside(s->dest.whole_name, s->hidden);
    error(0, errno, _("cannot remove %s"), quote_arg(leftover));
    std::free(leftover);
    ok = false;
  }
  s->made = 0;
  release(s);
  return ok;
}

// The batch's directory and file system, from its first file. Where the
// directory cannot be held, that file is committed alone, at once.
void open_batch(stage* s) {
  batch.caller_dir_fd = s->dest.dir_fd;
  if (s->dest.dir_fd == AT_FDCWD) {
    batch.dir_fd = AT_FDCWD;
  } else {
    batch.duplicate = unique_fd(dup_above_stdio(s->dest.dir_fd));
    batch.dir_fd = batch.duplicate.valid() ? batch.duplicate.get() : s->dest.dir_fd;
    batch.at_once = !batch.duplicate.valid();
  }
  batch.device = s->file_status.st_dev;
  batch.wait_fd = s->kind == stage_private_directory ? s->private_dir.get() : s->fd.get();
}

// Joins the batch: the record keeps its own names, and its file is
// closed unless the batch waits through it. False after the message.
bool join_batch(stage* s) {
  if (batch.count == 0) open_batch(s);
  s->dest.name = strdup_or_die(s->dest.name);
  s->dest.whole_name = strdup_or_die(s->dest.whole_name);
  s->file_name = final_component(s->dest.name);
  s->pending = true;
  s->dest.dir_fd = batch.dir_fd;
  if (s->fd.get() != batch.wait_fd && !close_reporting(s->fd, s->dest.whole_name)) {
    if (batch.count == 0) batch.wait_fd = -1;
    stage_abandon(s);
    return false;
  }
  batch.files[batch.count++] = s;
  return true;
}

}  // namespace

void install_cleanup_handlers() {
  if (handlers_installed) return;
  handlers_installed = true;
  registry_owner = getpid();
  std::atexit(finish_stages_at_exit);
  sigemptyset(&cleanup_set);
  for_each_cleanup_signal([](int sig) { sigaddset(&cleanup_set, sig); });
  struct sigaction action {};
  action.sa_handler = clean_on_signal;
  action.sa_mask = cleanup_set;
  for_each_cleanup_signal([&action](int sig) {
    sigaction(sig, &action, &start_actions[sig]);
    start_action_saved[sig] = true;
    // A signal ignored at the start stays ignored.
    if (start_actions[sig].sa_handler == SIG_IGN) {
      sigaction(sig, &start_actions[sig], nullptr);
      sigdelset(&cleanup_set, sig);
    }
  });
}

cleanup_signals_held::cleanup_signals_held() { sigprocmask(SIG_BLOCK, &cleanup_set, &saved_); }
cleanup_signals_held::~cleanup_signals_held() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void remove_entries_but(int dir_fd, const char* keep,
                        void (*removed)(const char* name, void* context), void* context) {
  remove_entries(dir_fd, keep, removed, context, 0);
}

bool fresh_hidden_name(char* name, std::size_t size) {
  unsigned char bytes[hidden_random_length];
  random_bytes(bytes, sizeof bytes);
  char tail[hidden_random_length + 1];
  for (std::size_t i = 0; i < sizeof bytes; ++i)
    tail[i] = hidden_letters[bytes[i] % (sizeof hidden_letters - 1)];
  tail[hidden_random_length] = '\0';
  std::snprintf(name, size, ".install-%s", tail);
  return true;
}

stage* stage_begin(stage_kind kind, const copy_destination& dest, int dir_errno,
                   const char* source_name, const copy_options* options, bool* earlier_ok) {
  install_cleanup_handlers();
  *earlier_ok = true;
  // The engine's refusal of a destination this run just wrote needs it
  // in place; a batch has one directory.
  if (batch.count > 0 && (dest.dir_fd != batch.caller_dir_fd || staged_in_batch(dest)))
    *earlier_ok = commit_pending_stages();
  // The lowest free record: a file in place takes the same one each time,
  // and filling a batch does not scan the table per file.
  stage* s = nullptr;
  for (std::size_t i = lowest_free; i < record_count && s == nullptr; ++i)
    if (records[i].live == 0) s = &records[i];
  module_assert("staging", s != nullptr);
  lowest_free = static_cast<std::size_t>(s - records) + 1;
  s->kind = kind;
  s->dest = dest;
  s->dir_errno = dir_errno;
  s->source_name = source_name;
  s->options = options;
  s->file_name = final_component(dest.name);
  s->copy = copy_handover{};
  // Without its directory, nothing is made: the engine's checks name the
  // destination as plain install would, and its creation fails.
  if (kind != stage_in_place || dir_errno != 0) {
    s->copy.ready_file = make_staged_file;
    s->copy.ready_context = s;
  }
  set_live(*s, true);
  return s;
}

bool stage_commit(stage* s) {
  if (s->kind == stage_in_place) {
    set_live(*s, false);
    unique_fd copy(s->copy.fd);
    s->copy.fd = -1;
    const bool closed = close_reporting(copy, s->dest.whole_name);
    const bool recorded = closed && file_installed(s->options, s->dest.whole_name, s->file_status);
    release(s);
    return recorded;
  }
  // The data starts on its way to the disk now; the batch waits for it
  // once, before its renames.
  if (sync_file_range(s->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EBADF &&
      errno != ESPIPE && errno != EINVAL) {
    error(0, errno, _("writing %s"), quote_arg(s->dest.whole_name));
    stage_abandon(s);
    return false;
  }
  bool ok = true;
  if (batch.count > 0 && s->file_status.st_dev != batch.device) ok = commit_pending_stages();
  if (!join_batch(s)) return false;
  if (batch.at_once || batch.count == batch_limit) ok = commit_pending_stages() && ok;
  return ok;
}

bool stage_abandon(stage* s) {
  const int e = s->kind == stage_in_place ? 0 : remove_what_was_made(*s);
  if (e != 0) {
    char* leftover = name_beside(s->dest.whole_name, s->hidden);
    error(0, e, _("cannot remove %s"), quote_arg(leftover));
    std::free(leftover);
  }
  release(s);
  return e == 0;
}

bool stage_leave_alone(stage* s, const struct stat& dest_status) {
  const bool recorded = file_installed(s->options, s->dest.whole_name, dest_status);
  return stage_abandon(s) && recorded;
}

bool commit_pending_stages() {
  if (batch.count == 0) return true;
  batch.committing = true;
  const int wait_error = syncfs(batch.wait_fd) == 0 ? 0 : errno;
  bool ok = true;
  for (std::size_t i = 0; i < batch.count; ++i) {
    stage* s = batch.files[i];
    batch.files[i] = nullptr;
    if (wait_error != 0) {
      error(0, wait_error, _("writing %s"), quote_arg(s->dest.whole_name));
      stage_abandon(s);
      ok = false;
    } else if (!place_staged_file(s)) {
      ok = false;
    }
  }
  batch.count = 0;
  batch.caller_dir_fd = -1;
  batch.wait_fd = -1;
  batch.at_once = false;
  batch.dir_fd = -1;
  batch.duplicate.close_now();
  batch.committing = false;
  return ok;
}

bool file_installed(const copy_options* options, const char* dest_whole_name,
                    const struct stat& status) {
  record_written_destination(options, dest_whole_name, &status);
  return record_installed_file(dest_whole_name, status);
}

void ignore_broken_pipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, &start_actions[SIGPIPE]) == 0) start_action_saved[SIGPIPE] = true;
}

void restore_start_signals() {
  for (int sig = 1; sig < NSIG; ++sig)
    if (start_action_saved[sig]) sigaction(sig, &start_actions[sig], nullptr);
}
