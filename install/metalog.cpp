#include "install/metalog.h"

#include <error.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>

#include "install/staging.h"
#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

// The directory install started in, looked up once for the whole run
// (as the system gives it: absolute, normalised), without its slash for
// the root; null with the reason when it could not be had.
char* start_dir = nullptr;
std::size_t start_dir_length = 0;
int start_dir_errno = 0;
unsigned long write_failures = 0;

// A text that grows as an entry is put together.
struct text {
  char* data = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
};

// Room for n more bytes and a terminating null.
void reserve(text* t, std::size_t n) {
  if (t->length + n + 1 <= t->capacity) return;
  // One allocation is enough for nearly every entry.
  t->capacity = 2 * (t->length + n + 1) + 256;
  t->data = static_cast<char*>(realloc_or_die(t->data, t->capacity));
}

// The writers below put their text at p, in room the caller made, and
// return its end: an entry is put together without a check per piece.
template <std::size_t n>
char* put(char* p, const char (&s)[n]) {
  std::memcpy(p, s, n - 1);
  return p + n - 1;
}

// value in decimal or octal, zero-padded to width digits.
template <unsigned base>
char* put_number(char* p, std::uintmax_t value, int width = 1) {
  char digits[24];
  int n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % base);
    value /= base;
  } while (value != 0 || n < width);
  std::memcpy(p, digits + sizeof digits - n, static_cast<std::size_t>(n));
  return p + n;
}
// The most a number takes.
constexpr std::size_t number_room = 24;

// The bytes the format gives a meaning of its own, besides those that are
// no visible ASCII.
struct byte_table {
  bool escaped[256];
};
constexpr byte_table make_escaped_bytes() {
  byte_table t{};
  for (int c = 0; c < 256; c++) t.escaped[c] = c < 0x21 || c > 0x7e;
  const char specials[] = "\\#*?[=";
  for (std::size_t i = 0; specials[i] != '\0'; i++)
    t.escaped[static_cast<unsigned char>(specials[i])] = true;
  return t;
}
constexpr byte_table escaped_bytes = make_escaped_bytes();

// s with each escaped byte as a backslash and three octal digits: up to
// four bytes for each of s.
char* put_escaped(char* p, const char* s) {
  for (; *s != '\0'; s++) {
    const auto c = static_cast<unsigned char>(*s);
    if (!escaped_bytes.escaped[c]) {
      *p++ = static_cast<char>(c);
      continue;
    }
    *p++ = '\\';
    *p++ = static_cast<char>('0' + (c >> 6));
    *p++ = static_cast<char>('0' + ((c >> 3) & 7));
    *p++ = static_cast<char>('0' + (c & 7));
  }
  return p;
}

// "./" and the escaped name below the staging directory; "." for the
// staging directory itself. Up to four bytes for each of below, and two.
char* put_entry_name(char* p, const char* below) {
  if (*below == '\0') return put(p, ".");
  return put_escaped(put(p, "./"), below);
}

// Adds the components of path to the normalised absolute name in out
// (empty for the root), which has room for them.
void add_components(char* out, std::size_t* length, const char* path) {
  while (*path) {
    while (*path == '/') path++;
    const char* end = strchrnul(path, '/');
    const std::size_t n = static_cast<std::size_t>(end - path);
    if (n == 2 && path[0] == '.' && path[1] == '.') {
      while (*length > 0 && out[*length - 1] != '/') --*length;
      if (*length > 0) --*length;
    } else if (n > 0 && !(n == 1 && path[0] == '.')) {
      out[(*length)++] = '/';
      std::memcpy(out + *length, path, n);
      *length += n;
    }
    path = end;
  }
}

// name made absolute from prefix (an absolute normalised name of
// prefix_length bytes, none for the root) and normalised, in out.
void put_absolute_name(text* out, const char* prefix, std::size_t prefix_length, const char* name) {
  out->length = 0;
  const bool relative = name[0] != '/';
  reserve(out, (relative ? prefix_length : 0) + std::strlen(name) + 1);
  if (relative) {
    std::memcpy(out->data, prefix, prefix_length);
    out->length = prefix_length;
  }
  add_components(out->data, &out->length, name);
  if (out->length == 0) out->data[out->length++] = '/';
  out->data[out->length] = '\0';
}

// The most an account's keywords take beyond its escaped name.
constexpr std::size_t account_room = 16 + number_room;

char* put_account(char* p, const char (&name_key)[8], const char (&id_key)[6], const recorded_account& a) {
  if (a.name != nullptr) p = put_escaped(put(p, name_key), a.name);
  if (a.numbered) p = put_number<10>(put(p, id_key), a.id);
  return p;
}

// One entry's line, with its newline, appended to t.
void put_line(text* t, const char* below, bool directory, const recorded_account& owner,
              const recorded_account& group, mode_t mode, const struct stat& st) {
  const auto name_length = [](const recorded_account& a) { return a.name ? std::strlen(a.name) : 0; };
  reserve(t, 4 * (std::strlen(below) + name_length(owner) + name_length(group)) + 2 + 2 * account_room +
                 64 + 4 * number_room);
  char* p = t->data + t->length;
  p = put_entry_name(p, below);
  p = directory ? put(p, " type=dir") : put(p, " type=file");
  p = put_account(p, " uname=", " uid=", owner);
  p = put_account(p, " gname=", " gid=", group);
  p = put_number<8>(put(p, " mode="), mode & 07777);
  // A directory's time moves as entries are added to it: none is recorded.
  if (!directory) {
    p = put_number<10>(put(p, " size="), static_cast<std::uintmax_t>(st.st_size));
    // The seconds with their sign, then the nanoseconds as the status
    // holds them.
    p = put(p, " time=");
    const time_t sec = st.st_mtim.tv_sec;
    if (sec < 0) p = put(p, "-");
    p = put_number<10>(p, sec < 0 ? static_cast<std::uintmax_t>(-(sec + 1)) + 1 : static_cast<std::uintmax_t>(sec));
    p = put_number<10>(put(p, "."), static_cast<std::uintmax_t>(st.st_mtim.tv_nsec), 9);
  }
  p = put(p, "\n");
  *p = '\0';
  t->length = static_cast<std::size_t>(p - t->data);
}


// Names of the owners and groups met, looked up once each.
struct cached_name {
  bool user;
  unsigned long id;
  char* name;  // null: the ID has no name here
};
constexpr std::size_t name_cache_size = 16;
cached_name name_cache[name_cache_size];
std::size_t names_cached = 0;

// May end the process: memory exhausted (also when a lookup ran out).
const char* account_name(bool user, unsigned long id) {
  const std::size_t used = names_cached < name_cache_size ? names_cached : name_cache_size;
  for (std::size_t i = 0; i < used; i++)
    if (name_cache[i].user == user && name_cache[i].id == id) return name_cache[i].name;
  errno = 0;
  const char* found = nullptr;
  if (user) {
    if (const passwd* pw = getpwuid(static_cast<uid_t>(id))) found = pw->pw_name;
  } else {
    if (const group* gr = getgrgid(static_cast<gid_t>(id))) found = gr->gr_name;
  }
  if (found == nullptr && errno == ENOMEM) die_memory_exhausted();
  cached_name& slot = name_cache[names_cached++ % name_cache_size];
  std::free(slot.name);
  slot = {user, id, found != nullptr ? strdup_or_die(found) : nullptr};
  return slot.name;
}

// The owner (or group) an item has, as the metalog records it.
recorded_account account_of(bool user, unsigned long id) {
  return {account_name(user, id), true, id};
}

const recorded_account root_account{"root", true, 0};

// Writes bytes (whole lines) to the metalog in one write. After a short
// write the line it cut is cut back off, unless another process has
// appended since, so the metalog ends with whole lines. -1 with errno
// after a failed write, 0 after a short one (which has no reason of its
// own), 1 when all went out. Only system calls: a signal handler uses it.
int write_lines(const char* bytes, std::size_t length) {
  const int fd = settings.metalog_fd;
  ssize_t n;
  do {
    n = write(fd, bytes, length);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(length)) return 1;
  if (n <= 0) return n < 0 ? -1 : 0;
  // The whole lines that went out stay.
  std::size_t whole = static_cast<std::size_t>(n);
  while (whole > 0 && bytes[whole - 1] != '\n') whole--;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  struct stat st;
  if (whole < static_cast<std::size_t>(n) && end >= 0 && fstat(fd, &st) == 0 && st.st_size == end)
    (void)!ftruncate(fd, end - (n - static_cast<off_t>(whole)));
  return 0;
}

// write_lines, reported: false after "cannot write to metalog %s".
bool write_reporting(const char* bytes, std::size_t length) {
  const int written = write_lines(bytes, length);
  if (written == 1) return true;
  error(0, written < 0 ? errno : 0, _("cannot write to metalog %s"), quote_arg(settings.metalog_name));
  write_failures++;
  return false;
}

// The entries of a metalog that is a regular file wait here and go out
// together, whole lines in one write: a write per entry was most of what
// the metalog cost, and one write of whole lines never interleaves with
// the appends of parallel installs. Up to PIPE_BUF bytes: some dozens of
// entries, what a SIGKILL can lose. Only added to below pending_length,
// so that a signal handler can write them out.
char pending[PIPE_BUF];
volatile sig_atomic_t pending_length = 0;
// Entries wait: a regular metalog, in the process that opened it (a
// child writes its own at once, since it ends without exit hooks).
bool grouping = false;

// The waiting entries go out now; false after the message.
bool write_pending() {
  if (pending_length == 0) return true;
  cleanup_signals_held held;
  const bool ok = write_reporting(pending, static_cast<std::size_t>(pending_length));
  pending_length = 0;
  return ok;
}

// One entry: written at once, or left to wait with the others.
bool put_entry(const char* line, std::size_t length) {
  if (!grouping) return write_reporting(line, length);
  bool ok = true;
  if (length > sizeof pending - static_cast<std::size_t>(pending_length)) ok = write_pending();
  if (length > sizeof pending) return write_reporting(line, length) && ok;
  const auto used = static_cast<std::size_t>(pending_length);
  std::memcpy(pending + used, line, length);
  // The entry is whole before a handler can see it.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending_length = static_cast<sig_atomic_t>(used + length);
  return ok;
}

// Before a fork: the child must not write the parent's entries again.
void write_pending_before_fork() { write_pending(); }
void write_own_entries_in_child() {
  grouping = false;
  pending_length = 0;
}

// One buffer for the lines of the whole run.
text line_buffer;

// The last destination made absolute, and its name as given: the check
// of a destination and its entry ask for the same one. Null when the
// start directory is not known; the result lives until the next call.
// May end the process: memory exhausted.
const char* absolute_name_of(const char* whole_name) {
  static text last_whole, last_absolute;
  if (last_whole.data != nullptr && std::strcmp(last_whole.data, whole_name) == 0) return last_absolute.data;
  if (whole_name[0] != '/' && start_dir == nullptr) return nullptr;
  put_absolute_name(&last_absolute, start_dir, start_dir_length, whole_name);
  const std::size_t n = std::strlen(whole_name);
  last_whole.length = 0;
  reserve(&last_whole, n);
  std::memcpy(last_whole.data, whole_name, n + 1);
  return last_absolute.data;
}

// May end the process: memory exhausted.
bool record(const char* whole_name, const struct stat& st, bool directory, bool named) {
  if (settings.metalog_fd < 0) return true;
  const char* absolute = absolute_name_of(whole_name);
  if (absolute == nullptr) {
    error(0, start_dir_errno, _("cannot make %s absolute"), quote_arg(whole_name));
    write_failures++;
    return false;
  }
  bool ok = true;
  // Above the staging directory: made, and not part of the package.
  if (const char* below = name_below(absolute, settings.destdir ? settings.destdir : "/")) {
    recorded_account owner, group;
    if (settings.unprivileged) {
      owner = named ? settings.recorded_owner : root_account;
      group = named ? settings.recorded_group : root_account;
    } else {
      owner = account_of(true, st.st_uid);
      group = account_of(false, st.st_gid);
    }
    const mode_t mode = directory ? st.st_mode & 07777 : settings.file_mode;
    line_buffer.length = 0;
    put_line(&line_buffer, below, directory, owner, group, mode, st);
    ok = put_entry(line_buffer.data, line_buffer.length);
  }
  return ok;
}

// At exit: the entries still waiting (an exit on a fatal error, whose
// status is a failure already) go out, and the metalog is closed like the
// other descriptors of the run.
void close_metalog() {
  if (settings.metalog_fd < 0) return;
  write_pending();
  close(settings.metalog_fd);
  settings.metalog_fd = -1;
}

}  // namespace

char* normalised_absolute_name(const char* start, const char* name) {
  const bool relative = name[0] != '/';
  if (relative && start == nullptr) return nullptr;
  text prefix;
  if (relative) {
    put_absolute_name(&prefix, "", 0, start);
    if (prefix.length == 1) prefix.length = 0;
  }
  text out;
  put_absolute_name(&out, prefix.data, prefix.length, name);
  std::free(prefix.data);
  return out.data;
}

const char* name_below(const char* name, const char* root) {
  if (std::strcmp(root, "/") == 0) return name + 1;
  const std::size_t n = std::strlen(root);
  if (std::strncmp(name, root, n) != 0) return nullptr;
  if (name[n] == '\0') return name + n;
  return name[n] == '/' ? name + n + 1 : nullptr;
}

char* metalog_entry_name(const char* below) {
  text t;
  reserve(&t, 4 * std::strlen(below) + 2);
  *put_entry_name(t.data, below) = '\0';
  return t.data;
}

char* metalog_line(const char* below, bool directory, const recorded_account& owner,
                   const recorded_account& group, mode_t mode, const struct stat& st) {
  text t;
  put_line(&t, below, directory, owner, group, mode, st);
  return t.data;
}

void prepare_metalog(const char* destdir_text, mode_t start_umask) {
  if (settings.metalog_name == nullptr && destdir_text == nullptr) return;
  errno = 0;
  start_dir = getcwd(nullptr, 0);
  if (start_dir == nullptr) {
    if (errno == ENOMEM) die_memory_exhausted();
    start_dir_errno = errno;
  } else {
    start_dir_length = std::strlen(start_dir);
    if (start_dir_length == 1) start_dir_length = 0;
  }
  if (destdir_text != nullptr) {
    char* absolute = normalised_absolute_name(start_dir, destdir_text);
    if (absolute == nullptr)
      error(fatal_error_status, start_dir_errno, _("cannot make %s absolute"), quote_arg(destdir_text));
    settings.destdir = absolute;
  }
  if (settings.metalog_name == nullptr) return;
  settings.metalog_fd = open_above_stdio(settings.metalog_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY,
                                         0666 & ~start_umask);
  if (settings.metalog_fd < 0)
    error(fatal_error_status, errno, _("cannot open metalog %s"), quote_arg(settings.metalog_name));
  // Before the records' exit hook, so that it runs after it: the files a
  // fatal exit still puts in place are recorded.
  atexit(close_metalog);
  // Without the fork hooks, each entry goes out at once.
  struct stat st;
  if (fstat(settings.metalog_fd, &st) == 0 && S_ISREG(st.st_mode) &&
      pthread_atfork(write_pending_before_fork, nullptr, write_own_entries_in_child) == 0) {
    grouping = true;
    install_cleanup_handlers();
  }
}

bool destination_allowed(const char* whole_name) {
  if (settings.metalog_fd < 0 && settings.destdir == nullptr) return true;
  const char* absolute = absolute_name_of(whole_name);
  if (absolute == nullptr) {
    error(0, start_dir_errno, _("cannot make %s absolute"), quote_arg(whole_name));
    return false;
  }
  const bool inside = settings.destdir == nullptr || name_below(absolute, settings.destdir) != nullptr;
  if (!inside)
    error(0, 0, _("%s is outside the staging directory %s"), quote_arg_in_slot(0, whole_name),
          quote_arg_in_slot(1, settings.destdir));
  return inside;
}

bool record_installed_file(const char* whole_name, const struct stat& st) {
  return record(whole_name, st, false, true);
}

bool record_directory(const char* whole_name, const struct stat& st, bool named) {
  return record(whole_name, st, true, named);
}

bool record_new_directory(int dir_fd, const char* name, const char* whole_name) {
  if (settings.metalog_fd < 0) return true;
  // The walk down checks this very status before it enters it.
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error(0, errno, _("cannot stat %s"), quote_arg(whole_name));
    write_failures++;
    return false;
  }
  return !S_ISDIR(st.st_mode) || record(whole_name, st, true, false);
}

bool write_metalog_entries() { return write_pending(); }

void write_metalog_entries_on_signal() {
  if (!grouping || pending_length == 0) return;
  const int saved_errno = errno;
  write_lines(pending, static_cast<std::size_t>(pending_length));
  pending_length = 0;
  errno = saved_errno;
}

unsigned long metalog_write_failures() { return write_failures; }

void count_metalog_write_failures(unsigned long n) { write_failures += n; }
