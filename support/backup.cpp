#include "support/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/file_names.h"

const char* backup_suffix = "~";
void (*bad_argument_exit_hook)() = nullptr;

const char* const backup_words[] = {
    "none", "off", "simple", "never", "existing", "nil", "numbered", "t", nullptr,
};
const backup_kind backup_word_kinds[] = {
    backup_none,            backup_none,             // none, off
    backup_simple,          backup_simple,           // simple, never
    backup_numbered_if_any, backup_numbered_if_any,  // existing, nil
    backup_numbered,        backup_numbered,         // numbered, t
};

namespace {

enum scan_outcome {
  scan_same_length,
  scan_longer,
  scan_none_found,
};

// Makes buf name the directory that holds its last component ("." when
// it has none) for as long as the object lives.
class directory_view {
 public:
  explicit directory_view(char* buf) : base_(final_component(buf)) {
    saved_[0] = base_[0];
    saved_[1] = base_[1];
    base_[0] = '.';
    base_[1] = '\0';
  }
  ~directory_view() {
    base_[0] = saved_[0];
    base_[1] = saved_[1];
  }
  directory_view(const directory_view&) = delete;
  directory_view& operator=(const directory_view&) = delete;

 private:
  char* base_;
  char saved_[2];
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// opendir of name relative to dir_fd; null with errno.
DIR* open_directory_stream(int dir_fd, const char* name) {
  // Above the standard streams, as every descriptor the engine opens.
  int fd = openat_above_stdio(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) close_keeping_errno(fd);
  return dir;
}

// pathconf's name-length limit of the directory name relative to dir_fd.
long name_max_of(int dir_fd, const char* name) {
  if (dir_fd == AT_FDCWD) return pathconf(name, _PC_NAME_MAX);
  unique_fd fd(open_directory_path(dir_fd, name));
  if (!fd.valid()) return -1;
  return fpathconf(fd.get(), _PC_NAME_MAX);
}

// Without a listing (a directory with write but no read permission, say)
// the next number is found by trying the names one by one: taking ".~1~"
// for free would let the backup's rename destroy an older backup.
// May end the process: memory exhausted.
scan_outcome probe_numbered_backups(int dir_fd, char** buf, std::size_t* size, std::size_t n) {
  for (unsigned long long number = 1;; ++number) {
    char digits[24];
    const int len = snprintf(digits, sizeof digits, "%llu", number);
    const std::size_t needed = n + 2 + static_cast<std::size_t>(len) + 2;
    if (*size < needed) {
      *size = 2 * needed;
      *buf = static_cast<char*>(realloc_or_die(*buf, *size));
    }
    snprintf(*buf + n, *size - n, ".~%s~", digits);
    struct stat st;
    // The number may have gained a digit: the caller then applies the
    // name-length limit, which leaves a name that fits as it is.
    const int r = dir_fd == AT_FDCWD ? lstat(*buf, &st) : fstatat(dir_fd, *buf, &st, AT_SYMLINK_NOFOLLOW);
    if (r != 0) return number == 1 ? scan_none_found : scan_longer;
  }
}

// Looks for numbered backups of the file named by the first n bytes of
// *buf and leaves the next free numbered name there (".~1~" when none
// was found). *buf may be replaced by a larger block.
// May end the process: memory exhausted.
scan_outcome scan_numbered_backups(int dir_fd, char** buf, std::size_t* size, std::size_t n) {
  const std::size_t base_offset = static_cast<std::size_t>(final_component(*buf) - *buf);
  const std::size_t base_len = final_component_length(*buf + base_offset);

  DIR* opened;
  int open_errno;
  {
    directory_view view(*buf);
    opened = open_directory_stream(dir_fd, *buf);
    open_errno = errno;
  }
  unique_dir dir(opened);
  memcpy(*buf + n, ".~1~", 5);
  if (!dir) {
    // A missing directory holds no backups; any other failure may hide some.
    if (open_errno == ENOENT) return scan_none_found;
    return probe_numbered_backups(dir_fd, buf, size, n);
  }

  std::size_t best_len = 1;
  scan_outcome outcome = scan_none_found;
  for (;;) {
    errno = 0;
    const dirent* entry = read_dir_entry(dir.get());
    if (entry == nullptr) {
      // A listing cut short may have missed the highest number.
      if (errno != 0) return probe_numbered_backups(dir_fd, buf, size, n);
      break;
    }
    const char* name = entry->d_name;
    if (entry->d_ino == 0 || strlen(name) < base_len + 4) continue;
    // The buffer holds the base followed by ".~".
    if (memcmp(name, *buf + base_offset, base_len + 2) != 0) continue;
    const char* digits = name + base_len + 2;
    if (*digits < '1' || *digits > '9') continue;
    std::size_t len = 0;
    bool all_nines = true;
    while (is_digit(digits[len])) {
      all_nines &= digits[len] == '9';
      ++len;
    }
    if (digits[len] != '~' || digits[len + 1] != '\0') continue;
    // The buffer holds the highest number accepted so far plus one.
    if (len < best_len || (len == best_len && memcmp(*buf + n + 2, digits, len) > 0)) continue;

    best_len = len + (all_nines ? 1 : 0);
    outcome = all_nines ? scan_longer : scan_same_length;
    const std::size_t needed = n + 2 + best_len + 1;
    if (*size <= needed) {
      if (needed > SIZE_MAX / 2) die_memory_exhausted();
      *size = 2 * needed;
      *buf = static_cast<char*>(realloc_or_die(*buf, *size));
    }
    char* p = *buf + n;
    *p++ = '.';
    *p++ = '~';
    if (all_nines) *p++ = '0';
    memcpy(p, digits, len);
    p += len;
    p[0] = '~';
    p[1] = '\0';
    // Add one; the "0" in front of a run of nines takes the last carry.
    char* q = p - 1;
    while (*q == '9') *q-- = '0';
    ++*q;
  }
  return outcome;
}

// Cuts the last component of buf to what its directory accepts: the
// component of the original name (the first n bytes) plus replacement.
void limit_name_length(int dir_fd, char* buf, std::size_t n, char replacement) {
  char* base = final_component(buf);
  const std::size_t base_len = final_component_length(base);
  std::size_t limit = 255;
  if (base_len > limit) {
    directory_view view(buf);
    errno = 0;
    const long answer = name_max_of(dir_fd, buf);
    if (answer >= 0) {
      limit = static_cast<std::size_t>(answer);
    } else if (errno == 0) {
      limit = SIZE_MAX;
    }
  }
  if (base_len > limit) {
    std::size_t k = n - static_cast<std::size_t>(base - buf);
    if (k >= limit) k = limit > 0 ? limit - 1 : 0;
    base[k] = replacement;
    base[k + 1] = '\0';
  }
}

}  // namespace

char* make_backup_name(const char* file_name, backup_kind kind) {
  return make_backup_name_at(AT_FDCWD, file_name, kind);
}

char* make_backup_name_at(int dir_fd, const char* file_name, backup_kind kind) {
  const std::size_t n = strlen(file_name);
  const std::size_t suffix_len = strlen(backup_suffix);
  // 9 bytes hold a five-digit numbered suffix and its NUL.
  const std::size_t room = std::max<std::size_t>(suffix_len + 1, 9);
  if (n > SIZE_MAX - room - 1) die_memory_exhausted();
  std::size_t size = n + room + 1;
  char* buf = static_cast<char*>(alloc_or_die(size));
  memcpy(buf, file_name, n + 1);

  bool simple = kind == backup_simple;
  if (!simple) {
    switch (scan_numbered_backups(dir_fd, &buf, &size, n)) {
      case scan_same_length:
        // A name of this length exists already.
        return buf;
      case scan_longer:
        break;
      case scan_none_found:
        simple = kind == backup_numbered_if_any;
        break;
    }
  }
  if (simple) memcpy(buf + n, backup_suffix, suffix_len + 1);
  limit_name_length(dir_fd, buf, n, '~');
  return buf;
}

backup_kind backup_kind_from_word(const char* context, const char* word) {
  if (word == nullptr || *word == '\0') return backup_numbered_if_any;
  const long i = match_argument_or_die(context, word, backup_words, backup_word_kinds,
                                       sizeof backup_word_kinds[0], bad_argument_exit_hook);
  // A bad word is fatal even when no hook ends the process.
  if (i < 0) exit(failure_exit_status);
  return backup_word_kinds[i];
}

backup_kind backup_kind_from_option(const char* context, const char* word) {
  if (word != nullptr && *word != '\0') return backup_kind_from_word(context, word);
  return backup_kind_from_word("$VERSION_CONTROL", getenv("VERSION_CONTROL"));
}
