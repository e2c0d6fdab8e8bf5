#include "install/compare.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "copy_engine/copy.h"
#include "copy_engine/time_resolution.h"
#include "install/install_file.h"
#include "install/unprivileged.h"
#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/file_names.h"

namespace {

// Large enough that the system calls cost little beside the comparing.
constexpr std::size_t compare_block = 256 * 1024;

// Reads up to count bytes at offset, retrying after EINTR and short
// reads; the count read (less only at end of file), or -1.
ssize_t pread_fully(int fd, char* buffer, std::size_t count, off_t offset) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, buffer + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Whether the two files hold the same size bytes, and no more.
bool same_contents(int a, int b, off_t size) {
  // One pair of buffers for the whole run.
  static char* buffers = nullptr;
  if (buffers == nullptr) buffers = static_cast<char*>(alloc_or_die(2 * compare_block));
  char* in_a = buffers;
  char* in_b = buffers + compare_block;
  for (off_t at = 0;;) {
    const ssize_t got_a = pread_fully(a, in_a, compare_block, at);
    const ssize_t got_b = pread_fully(b, in_b, compare_block, at);
    if (got_a < 0 || got_a != got_b) return false;
    if (std::memcmp(in_a, in_b, static_cast<std::size_t>(got_a)) != 0) return false;
    at += got_a;
    if (static_cast<std::size_t>(got_a) < compare_block) return at == size;
  }
}

// The group a new file made in the destination's directory gets: the
// directory's when it has the set-group-ID bit, else the effective one.
bool new_file_group(const copy_destination& dest, gid_t* group) {
  struct stat dir;
  int r;
  if (dest.dir_fd != AT_FDCWD) {
    r = fstat(dest.dir_fd, &dir);
  } else {
    char* name = dir_part(dest.name);
    r = stat(name, &dir);
    std::free(name);
  }
  if (r != 0) return false;
  *group = (dir.st_mode & S_ISGID) != 0 ? dir.st_gid : getegid();
  return true;
}

// Owner, group, mode and (with -p) time as install would leave them.
bool attributes_unchanged(const struct stat& st, const struct stat& times_source,
                          const copy_destination& dest, const copy_options* options) {
  if ((st.st_mode & 07777) != mode_for_file(st)) return false;
  // -U gives no owner or group: whatever they are may stay.
  if (!settings.unprivileged) {
    const uid_t owner = settings.new_owner_id != static_cast<uid_t>(-1) ? settings.new_owner_id : geteuid();
    if (st.st_uid != owner) return false;
    gid_t group = settings.new_group_id;
    if (group == static_cast<gid_t>(-1) && !new_file_group(dest, &group)) return false;
    if (st.st_gid != group) return false;
  }
  return !options->keep_times || same_modification_time(&st, &times_source);
}

}  // namespace

bool destination_unchanged(int file_fd, const struct stat& times_source,
                           const copy_destination& dest, const copy_options* options) {
  struct stat file;
  if (fstat(file_fd, &file) != 0 || !S_ISREG(file.st_mode)) return false;
  unique_fd dest_fd(open_to_inspect(dest.dir_fd, dest.name));
  struct stat st;
  if (!dest_fd.valid() || fstat(dest_fd.get(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size == file.st_size &&
         attributes_unchanged(st, times_source, dest, options) &&
         same_contents(file_fd, dest_fd.get(), file.st_size);
}
