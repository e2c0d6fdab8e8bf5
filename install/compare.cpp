#include "install/compare.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "copy_engine/copy.h"
#include "copy_engine/file_data_calls.h"
#include "copy_engine/time_resolution.h"
#include "install/compare_attributes.h"
#include "install/settings.h"
#include "install/unprivileged.h"
#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/file_names.h"

namespace {

// Large enough that the system calls cost little beside the comparing.
constexpr std::size_t compare_block = 256 * 1024;

// Reads up to count bytes at offset through the data layer, going on
// after an interruption or a short read, until count or the end of the
// file; the count read, or -1.
ssize_t read_upto(int fd, char* buffer, std::size_t count, off_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = file_data_system.pread_source(fd, buffer + done, count - done,
                                                    offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Exactly count bytes at offset: an end of file before them means the
// file shrank meanwhile.
bool read_exactly(int fd, char* buffer, std::size_t count, off_t offset) {
  return read_upto(fd, buffer, count, offset) == static_cast<ssize_t>(count);
}

// Whether a file has no byte at offset, the end its status gave.
bool ends_at(int fd, off_t offset) {
  char byte;
  return read_upto(fd, &byte, 1, offset) == 0;
}

// The stretch of a file that begins at `at`: data or a hole, and where it
// ends (at most size). A file that cannot say where its holes are is data
// throughout.
struct stretch {
  bool data;
  off_t end;
};

stretch stretch_at(int fd, off_t at, off_t size) {
  const off_t data = file_data_system.seek_source(fd, at, SEEK_DATA);
  // ENXIO: nothing but a hole from here to the end.
  if (data < 0) return {errno != ENXIO, size};
  if (data > at) return {false, std::min(data, size)};
  const off_t hole = file_data_system.seek_source(fd, at, SEEK_HOLE);
  return {true, hole > at && hole < size ? hole : size};
}

// Puts a descriptor's offset back when the scope ends: the hole seeks
// move it, and the copy may read the source from it afterwards.
class offset_kept {
 public:
  // Nothing to keep when no seek is made.
  offset_kept(int fd, bool seeking)
      : fd_(fd), at_(seeking ? file_data_system.seek_source(fd, 0, SEEK_CUR) : -1) {}
  ~offset_kept() {
    if (at_ >= 0) file_data_system.seek_source(fd_, at_, SEEK_SET);
  }
  offset_kept(const offset_kept&) = delete;
  offset_kept& operator=(const offset_kept&) = delete;

 private:
  int fd_;
  off_t at_;
};

// Whether the two files hold the same size bytes, and no more. A hole
// reads as zeros, so where one file has data and the other a hole the
// bytes are compared like any others: the two maps of holes may differ.
// Only what is a hole in both is never read.
bool same_contents(int a, int b, off_t size, bool may_have_holes) {
  // One pair of buffers for the whole run, a byte longer than a block so
  // that a file within one block is read with its end in one call.
  static char* buffers = nullptr;
  if (buffers == nullptr) buffers = static_cast<char*>(alloc_or_die(2 * (compare_block + 1)));
  char* in_a = buffers;
  char* in_b = buffers + compare_block + 1;
  if (size < static_cast<off_t>(compare_block)) {
    // Most installed files: their bytes and their end, two reads, no seeks.
    const auto count = static_cast<std::size_t>(size) + 1;
    return read_upto(a, in_a, count, 0) == size && read_upto(b, in_b, count, 0) == size &&
           std::memcmp(in_a, in_b, static_cast<std::size_t>(size)) == 0;
  }
  // a is the caller's, which may read it on from its offset.
  const offset_kept kept(a, may_have_holes);
  for (off_t at = 0; at < size;) {
    const stretch of_a = may_have_holes ? stretch_at(a, at, size) : stretch{true, size};
    const stretch of_b = may_have_holes ? stretch_at(b, at, size) : stretch{true, size};
    const off_t end = std::min(of_a.end, of_b.end);
    if (!of_a.data && !of_b.data) {
      at = end;
      continue;
    }
    while (at < end) {
      const auto count = static_cast<std::size_t>(std::min<off_t>(end - at, compare_block));
      if (!read_exactly(a, in_a, count, at) || !read_exactly(b, in_b, count, at) ||
          std::memcmp(in_a, in_b, count) != 0)
        return false;
      at += static_cast<off_t>(count);
    }
  }
  return ends_at(a, size) && ends_at(b, size);
}

// The destination's directory: the descriptor it is named from, or, for a
// name from the current directory, its directory opened here (-1 when
// that fails).
int directory_of(const copy_destination& dest, unique_fd* opened) {
  if (dest.dir_fd != AT_FDCWD) return dest.dir_fd;
  char* name = dir_part(dest.name);
  *opened = unique_fd(open_directory_path(AT_FDCWD, name));
  std::free(name);
  return opened->get();
}

// Owner, group, mode and (with -p) time as install would leave them. The
// group a new file gets is the directory's when it has the set-group-ID
// bit, else the effective one.
bool attributes_unchanged(const struct stat& st, const struct stat& times_source, int dir_fd,
                          const copy_options* options, const install_settings& wanted) {
  if ((st.st_mode & 07777) != mode_for_file(st)) return false;
  // -U gives no owner or group: whatever they are may stay.
  if (!wanted.unprivileged) {
    const uid_t owner =
        wanted.new_owner_id != static_cast<uid_t>(-1) ? wanted.new_owner_id : geteuid();
    if (st.st_uid != owner) return false;
    gid_t group = wanted.new_group_id;
    if (group == static_cast<gid_t>(-1)) {
      struct stat dir;
      if (fstat(dir_fd, &dir) != 0) return false;
      group = (dir.st_mode & S_ISGID) != 0 ? dir.st_gid : getegid();
    }
    if (st.st_gid != group) return false;
  }
  return !options->keep_times || same_modification_time(&st, &times_source);
}

// A file left alone must not look read: its reads go without changing its
// access time where the caller may ask that (the file's owner, or with
// CAP_FOWNER). Elsewhere the flag is refused (EPERM) and the reads go on
// without it.
void read_without_access_time(int fd) {
  // Of the flags open_to_inspect gives, O_NONBLOCK is the one F_SETFL
  // governs: kept, without asking for the flags first.
  fcntl(fd, F_SETFL, O_NONBLOCK | O_NOATIME);
}

}  // namespace

bool destination_unchanged(int file_fd, const struct stat& times_source,
                           const copy_destination& dest, const copy_options* options,
                           const install_settings& wanted) {
  struct stat file;
  if (fstat(file_fd, &file) != 0 || !S_ISREG(file.st_mode)) return false;
  // An open acts on what is no regular file: a fifo's blocked writers go
  // on (and die when the reader leaves), a tape rewinds, a line resets.
  // Only what the status says is a regular file is opened, without
  // following a link, and it must be the file that status described.
  struct stat named;
  if (fstatat(dest.dir_fd, dest.name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
    return false;
  unique_fd dest_fd(open_to_inspect(dest.dir_fd, dest.name));
  struct stat st;
  if (!dest_fd.valid() || fstat(dest_fd.get(), &st) != 0 || st.st_dev != named.st_dev ||
      st.st_ino != named.st_ino)
    return false;
  unique_fd dir_opened;
  const int dir_fd = directory_of(dest, &dir_opened);
  if (dir_fd < 0 || st.st_size != file.st_size ||
      !attributes_unchanged(st, times_source, dir_fd, options, wanted) ||
      !extended_attributes_unchanged(dest_fd.get(), dir_fd))
    return false;
  read_without_access_time(dest_fd.get());
  // A file whose blocks cover its size has no hole worth seeking.
  const auto covers = [](const struct stat& f) { return f.st_blocks * 512 >= f.st_size; };
  return same_contents(file_fd, dest_fd.get(), file.st_size, !covers(file) || !covers(st));
}
