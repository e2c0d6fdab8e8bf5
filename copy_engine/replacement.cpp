// The deferred replacement: a finished file takes the destination's name
// in one rename, and the old file, never copied, becomes the backup.
#include "copy_engine/replacement.h"

#include <error.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "copy_engine/copy.h"
#include "support/file_identity.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

struct free_deleter {
  void operator()(void* block) const noexcept { std::free(block); }
};
using owned_chars = std::unique_ptr<char, free_deleter>;

// Room for a hidden name from the record's generator.
constexpr std::size_t hidden_name_size = 64;
// How often a hidden name found taken is chosen again.
constexpr int hidden_name_tries = 100;

constexpr replacement_result done{replacement_done, 0, false};
constexpr replacement_result backed_up{replacement_done, 0, true};
constexpr replacement_result reported{replacement_failed_reported, 0, false};

// The destination's name for a message.
const char* quoted(const replacement& r) { return quote_arg(r.dest_whole_name); }

// The refusals of a hard link that leave a rename as the other way.
bool links_refused(int error_number) {
  return error_number == EPERM || error_number == EMLINK || error_number == EOPNOTSUPP ||
         error_number == EXDEV;
}

int exchange(int a_dir, const char* a, int b_dir, const char* b) {
  return renameat2(a_dir, a, b_dir, b, RENAME_EXCHANGE);
}

// Puts from in place of to, an absent name, without replacing what
// appeared there meanwhile. 0 or -1 with errno.
int rename_without_replacing(int from_dir, const char* from, int to_dir, const char* to) {
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the exclusive rename: a link fails just as well
  // when the name exists. Without links either, only a plain rename is
  // left, which replaces what may have appeared.
  if (linkat(from_dir, from, to_dir, to, 0) != 0)
    return links_refused(errno) ? renameat(from_dir, from, to_dir, to) : -1;
  unlinkat(from_dir, from, 0);
  return 0;
}

// Whether name in dir_fd is the destination that was examined: the same
// file, or a symbolic link that, read from the destination's directory,
// leads to it (the examination followed it). 1 or 0; -1 with errno when
// name cannot be examined.
int is_examined_destination(const replacement& r, int dir_fd, const char* name) {
  struct stat now;
  if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (same_inode(now, r.dest_status)) return 1;
  if (!S_ISLNK(now.st_mode)) return 0;
  char target[PATH_MAX];
  const ssize_t length = readlinkat(dir_fd, name, target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return 0;
  target[length] = '\0';
  struct stat led_to;
  return fstatat(r.dest_dir_fd, target, &led_to, 0) == 0 && same_inode(led_to, r.dest_status);
}

// is_examined_destination with the message when it is not; true when it is.
bool check_examined_destination(const replacement& r, int dir_fd, const char* name) {
  const int examined = is_examined_destination(r, dir_fd, name);
  if (examined < 0)
    error(0, errno, _("cannot stat %s"), quoted(r));
  else if (examined == 0)
    error(0, 0, _("%s was replaced while being installed"), quoted(r));
  return examined == 1;
}

// Gives from (in from_dir) a fresh hidden name in the destination's
// directory, by a hard link or by a rename; a name found taken is chosen
// again. 0 with the name in hidden, or -1 with errno.
int to_hidden_name(const replacement& r, int from_dir, const char* from, bool by_link,
                   char (&hidden)[hidden_name_size]) {
  for (int attempt = 0; attempt < hidden_name_tries; ++attempt) {
    if (!r.fresh_hidden_name(hidden, sizeof hidden)) return -1;
    int moved;
    if (by_link) {
      moved = linkat(from_dir, from, r.dest_dir_fd, hidden, 0);
    } else {
      moved = renameat2(from_dir, from, r.dest_dir_fd, hidden, RENAME_NOREPLACE);
      // The name is fresh and hidden: without the exclusive rename, a
      // plain one.
      if (moved != 0 && (errno == EINVAL || errno == ENOSYS))
        moved = renameat(from_dir, from, r.dest_dir_fd, hidden);
    }
    if (moved == 0 || errno != EEXIST) return moved;
  }
  return -1;
}

// The old file could not be put back under the destination's name: says
// where it is. Under the staged name it is first given a hidden name of
// its own, since whatever cleans up the staging removes the staged name.
void report_old_file_left(const replacement& r, int dir_fd, const char* name,
                          bool under_staged_name, int error_number) {
  char hidden[hidden_name_size];
  owned_chars where;
  if (!under_staged_name)
    where.reset(name_beside(r.dest_whole_name, name));
  else if (to_hidden_name(r, dir_fd, name, false, hidden) == 0)
    where.reset(name_beside(r.dest_whole_name, hidden));
  error(0, error_number, _("cannot put the old %s back; it is left as %s"),
        quote_arg_in_slot(0, r.dest_whole_name), quote_arg_in_slot(1, where ? where.get() : name));
}

// --- The ways of putting the staged file in.

// Into a name that is absent, or was when the copy began.
replacement_result place_new(const replacement& r) {
  if (rename_without_replacing(r.staged_dir_fd, r.staged_name, r.dest_dir_fd, r.dest_name) == 0)
    return done;
  error(0, errno, _("cannot create regular file %s"), quoted(r));
  return reported;
}

// Over the destination, which nothing keeps.
replacement_result place_over(const replacement& r) {
  if (renameat(r.staged_dir_fd, r.staged_name, r.dest_dir_fd, r.dest_name) == 0) return done;
  error(0, errno, _("cannot replace %s"), quoted(r));
  return reported;
}

// The old file, under a hidden name in the destination's directory while
// the new one is in place, takes the backup name; where it cannot, it
// goes back over the new one.
replacement_result hidden_to_backup(const replacement& r, const char* hidden) {
  if (renameat(r.dest_dir_fd, hidden, r.dest_dir_fd, r.backup_name) == 0) return backed_up;
  error(0, errno, _("cannot backup %s"), quoted(r));
  if (renameat(r.dest_dir_fd, hidden, r.dest_dir_fd, r.dest_name) != 0)
    report_old_file_left(r, r.dest_dir_fd, hidden, false, errno);
  return reported;
}

// Where links are refused too: the old file is renamed aside, and for a
// moment the destination's name is absent.
replacement_result rename_aside_then_place(const replacement& r) {
  char hidden[hidden_name_size];
  if (to_hidden_name(r, r.dest_dir_fd, r.dest_name, false, hidden) != 0) {
    if (errno == ENOENT) return place_new(r);
    error(0, errno, _("cannot backup %s"), quoted(r));
    return reported;
  }
  if (check_examined_destination(r, r.dest_dir_fd, hidden)) {
    if (rename_without_replacing(r.staged_dir_fd, r.staged_name, r.dest_dir_fd, r.dest_name) == 0)
      return hidden_to_backup(r, hidden);
    error(0, errno, _("cannot create regular file %s"), quoted(r));
  }
  // The old file back under its name.
  if (rename_without_replacing(r.dest_dir_fd, hidden, r.dest_dir_fd, r.dest_name) != 0)
    report_old_file_left(r, r.dest_dir_fd, hidden, false, errno);
  return reported;
}

// Where the file system cannot exchange: a second, hidden link keeps the
// old file while the staged one is renamed over the destination.
replacement_result link_then_replace(const replacement& r) {
  char hidden[hidden_name_size];
  if (to_hidden_name(r, r.dest_dir_fd, r.dest_name, true, hidden) != 0) {
    if (errno == ENOENT) return place_new(r);
    if (links_refused(errno)) return rename_aside_then_place(r);
    error(0, errno, _("cannot backup %s"), quoted(r));
    return reported;
  }
  if (!check_examined_destination(r, r.dest_dir_fd, hidden)) {
    unlinkat(r.dest_dir_fd, hidden, 0);
    return reported;
  }
  if (renameat(r.staged_dir_fd, r.staged_name, r.dest_dir_fd, r.dest_name) != 0) {
    const int e = errno;
    unlinkat(r.dest_dir_fd, hidden, 0);
    error(0, e, _("cannot replace %s"), quoted(r));
    return reported;
  }
  return hidden_to_backup(r, hidden);
}

// The staged file and the destination change places; the old file, now
// under the staged name, takes the backup name.
replacement_result exchange_then_back_up(const replacement& r) {
  if (exchange(r.staged_dir_fd, r.staged_name, r.dest_dir_fd, r.dest_name) != 0) {
    if (errno == EINVAL || errno == ENOSYS) return link_then_replace(r);
    // The destination vanished: there is nothing to back up.
    if (errno == ENOENT) return place_new(r);
    error(0, errno, _("cannot replace %s"), quoted(r));
    return reported;
  }
  if (check_examined_destination(r, r.staged_dir_fd, r.staged_name)) {
    if (renameat(r.staged_dir_fd, r.staged_name, r.dest_dir_fd, r.backup_name) == 0)
      return backed_up;
    error(0, errno, _("cannot backup %s"), quoted(r));
  }
  // Back as they were: the old file under its name, the staged one under its own.
  if (exchange(r.staged_dir_fd, r.staged_name, r.dest_dir_fd, r.dest_name) != 0)
    report_old_file_left(r, r.staged_dir_fd, r.staged_name, true, errno);
  return reported;
}

}  // namespace

replacement_result replace_destination(const replacement& r) {
  if (!r.dest_existed) return place_new(r);
  if (r.backup_name == nullptr) return place_over(r);
  return exchange_then_back_up(r);
}
