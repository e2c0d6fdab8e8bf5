#include "copy_engine/data_transfer.h"

#include <error.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "copy_engine/block_sharing.h"
#include "copy_engine/copy_options.h"
#include "copy_engine/file_data_calls.h"
#include "copy_engine/file_metadata.h"
#include "copy_engine/full_write.h"
#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/file_identity.h"
#include "support/hash_set.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

// A block size the file system does not give, or gives beyond belief
// (above 512 MiB), counts as this.
constexpr std::size_t fallback_block_size = 4096;
constexpr std::size_t largest_block_size = 536870912;
constexpr std::size_t minimum_buffer_size = 8192;
// A large file is read and written in pieces of at least this size.
constexpr std::size_t large_buffer_size = 128 * 1024;
// The largest buffer, the largest signed 32-bit size: the sizes are
// worked out in 32-bit arithmetic as on the systems the buffer rule was
// made for, so that every file gets the same buffer as there.
constexpr std::size_t largest_buffer_size = 2147483647;

std::size_t gcd(std::size_t a, std::size_t b) {
  while (b != 0) {
    std::size_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

std::size_t normal_block_size(blksize_t reported) {
  if (reported <= 0 || static_cast<std::size_t>(reported) > largest_block_size)
    return fallback_block_size;
  return static_cast<std::size_t>(reported);
}

// Whether the file occupies fewer 512-byte blocks than its length needs.
bool looks_sparse(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_blocks < st.st_size / 512;
}

ssize_t read_retrying(int fd, void* buffer, std::size_t count) {
  for (;;) {
    ssize_t n = file_data_system.read_source(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t pread_retrying(int fd, void* buffer, std::size_t count, off_t offset) {
  for (;;) {
    ssize_t n = file_data_system.pread_source(fd, buffer, count, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Whether the count bytes at p are all zero.
bool all_zero(const char* p, std::size_t count) {
  return count == 0 || (p[0] == 0 && std::memcmp(p, p + 1, count - 1) == 0);
}

off_t round_down(off_t offset, std::size_t unit) {
  return offset - offset % static_cast<off_t>(unit);
}

off_t round_up(off_t offset, std::size_t unit) {
  off_t rest = offset % static_cast<off_t>(unit);
  return rest == 0 ? offset : offset + (static_cast<off_t>(unit) - rest);
}

// Wrappers rather than the library's own addresses, which the loader
// would have to look up at every start.
ssize_t real_copy_range(int source_fd, off_t* source_offset, int dest_fd, off_t* dest_offset,
                        std::size_t count) {
  return copy_file_range(source_fd, source_offset, dest_fd, dest_offset, count, 0);
}

off_t real_seek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

int real_clone(int source_fd, int dest_fd) { return ioctl(dest_fd, FICLONE, source_fd); }

int real_clone_range(int source_fd, off_t offset, off_t length, int dest_fd) {
  file_clone_range range{};
  range.src_fd = source_fd;
  range.src_offset = static_cast<std::uint64_t>(offset);
  range.src_length = static_cast<std::uint64_t>(length);
  range.dest_offset = static_cast<std::uint64_t>(offset);
  return ioctl(dest_fd, FICLONERANGE, &range);
}

ssize_t real_read(int fd, void* buffer, std::size_t count) { return read(fd, buffer, count); }

ssize_t real_pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return pread(fd, buffer, count, offset);
}

struct buffer_plan {
  std::size_t size;
  // The block a run of zeros must fill to become a hole; 0 makes none.
  std::size_t hole_unit;
};

buffer_plan plan_buffer(const copy_options* options, const struct stat& source_st,
                        const struct stat& dest_st, std::size_t slop) {
  std::size_t dest_block = normal_block_size(dest_st.st_blksize);
  bool make_holes = false;
  if (S_ISREG(dest_st.st_mode)) {
    if (options->sparse_mode == holes_always)
      make_holes = true;
    else if (options->sparse_mode == holes_if_sparse)
      make_holes = looks_sparse(source_st);
  }

  std::size_t max = largest_buffer_size - slop;
  std::size_t blcm = buffer_lcm(normal_block_size(source_st.st_blksize), dest_block, max);
  std::size_t size = blcm;
  if (size < large_buffer_size) size = (large_buffer_size + blcm - 1) / blcm * blcm;
  // A small file is read whole, with one byte to spare so that the first
  // read already comes back short and ends the loop. A status size of 0
  // says nothing (pseudo-files): one block is read at a time.
  if (S_ISREG(source_st.st_mode) && source_st.st_size >= 0 &&
      static_cast<std::uintmax_t>(source_st.st_size) < size)
    size = static_cast<std::size_t>(source_st.st_size) + 1;
  std::uint32_t rounded = static_cast<std::uint32_t>(size + blcm - 1);
  rounded -= rounded % static_cast<std::uint32_t>(blcm);
  size = (rounded == 0 || rounded > max) ? blcm : rounded;
  return {size, make_holes ? dest_block : 0};
}

// Hole mode: the first piece kept is cloned, which tells whether the file
// systems share; then the kernel's copy takes the others, sharing them,
// or they are written from the buffer, as where nothing can be shared
// the kernel's copy would only copy what is already here.
enum class piece_road { clone_first, kernel_copy, write };

// One file's data on its way from the source descriptor to the
// destination descriptor.
struct data_copy {
  const char* source_name;
  int source_fd;
  const struct stat& source_st;
  const char* dest_name;
  int dest_fd;
  const struct stat& dest_st;
  buffer_plan plan;
  std::unique_ptr<char, decltype(&std::free)> allocation{nullptr, &std::free};
  char* buffer = nullptr;
  // Hole mode: where the destination descriptor stands, where the data
  // written so far ends, and the length given to the copy beforehand.
  off_t dest_offset = 0;
  off_t data_end = 0;
  off_t preset_length = 0;
  // Hole mode: how the pieces kept go into the copy.
  piece_road road = piece_road::write;
  // How much of the source the plain loop and the kernel copy have taken.
  off_t source_done = 0;

  device_pair devices() const { return {source_st.st_dev, dest_st.st_dev}; }
};

// Whether a read of count bytes, short of the want asked for, ends the
// source: only for a regular file whose whole status size has been read.
// Size 0 promises nothing (a pseudo-file); then only a read of nothing is
// the end, which is the one read a really empty file costs.
bool short_read_ends(const data_copy& c, std::size_t count, std::size_t want, off_t done) {
  return count < want && S_ISREG(c.source_st.st_mode) && c.source_st.st_size > 0 &&
         done >= c.source_st.st_size;
}

// The working buffer, allocated on first use: a fast copy needs none. It
// starts at a page boundary.
char* buffer_of(data_copy& c) {
  if (c.buffer == nullptr) {
    std::size_t page = static_cast<std::size_t>(getpagesize());
    c.allocation.reset(static_cast<char*>(alloc_or_die(c.plan.size + page - 1)));
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(c.allocation.get());
    c.buffer = c.allocation.get() + (page - start % page) % page;
  }
  return c.buffer;
}

// Where the source's first hole begins: at its size or beyond when it has
// none before its end; -1 when the seek cannot say. The seek moves the
// source's offset, from which the copy goes on: it is put back at the
// start, and where that fails the copy fails (false after the message).
bool find_first_hole(const data_copy& c, off_t* hole) {
  *hole = file_data_system.seek_source(c.source_fd, 0, SEEK_HOLE);
  if (file_data_system.seek_source(c.source_fd, 0, SEEK_SET) == 0) return true;
  error(0, errno, _("cannot lseek %s"), quote_arg(c.source_name));
  return false;
}

// Copies by copy_file_range from both descriptors' offsets until the size
// the source's status promised is done; true then. False when the kernel
// refused, failed or ran out of data early: the descriptors' offsets then
// stand where the copy got to, for the read/write loop to go on from.
bool copy_by_range(data_copy& c) {
  constexpr std::size_t largest_range = std::size_t{1} << 30;
  while (c.source_done < c.source_st.st_size) {
    std::uintmax_t rest = static_cast<std::uintmax_t>(c.source_st.st_size - c.source_done);
    std::size_t want = rest < largest_range ? static_cast<std::size_t>(rest) : largest_range;
    ssize_t n = file_data_system.copy_range(c.source_fd, nullptr, c.dest_fd, nullptr, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    c.source_done += n;
  }
  return true;
}

// The plain loop: read, write, until a read comes back empty, or short
// from a regular file whose whole size has been read. A short read before
// that (a signal, a network file system) is not the end: ending there
// would cut the copy short without a word.
bool copy_by_read_write(data_copy& c) {
  char* buffer = buffer_of(c);
  for (;;) {
    ssize_t n = read_retrying(c.source_fd, buffer, c.plan.size);
    if (n < 0) {
      error(0, errno, _("reading %s"), quote_arg(c.source_name));
      return false;
    }
    if (n == 0) return true;
    std::size_t count = static_cast<std::size_t>(n);
    c.source_done += n;
    if (write_fully(c.dest_fd, buffer, count) != count) {
      error(0, errno, _("writing %s"), quote_arg(c.dest_name));
      return false;
    }
    if (short_read_ends(c, count, c.plan.size, c.source_done)) return true;
  }
}

bool write_at(data_copy& c, const char* data, std::size_t count, off_t at) {
  if (c.dest_offset != at) {
    if (lseek(c.dest_fd, at, SEEK_SET) < 0) {
      error(0, errno, _("cannot lseek %s"), quote_arg(c.dest_name));
      return false;
    }
    c.dest_offset = at;
  }
  if (write_fully(c.dest_fd, data, count) != count) {
    error(0, errno, _("writing %s"), quote_arg(c.dest_name));
    return false;
  }
  c.dest_offset += static_cast<off_t>(count);
  c.data_end = c.dest_offset;
  return true;
}

// Puts the count bytes at data, which belong at offset at, into the copy
// by the road the copy takes (see piece_road); a clone or kernel copy
// that fails leaves the rest of the file to writing.
bool put_piece(data_copy& c, const char* data, std::size_t count, off_t at) {
  std::size_t done = 0;
  if (c.road == piece_road::clone_first) {
    const share_outcome shared =
        share_range(c.source_fd, c.dest_fd, at, static_cast<off_t>(count), c.devices());
    if (shared == share_done) {
      c.road = piece_road::kernel_copy;
      c.data_end = at + static_cast<off_t>(count);
      return true;
    }
    c.road = shared == share_refused_for_good ? piece_road::write : piece_road::kernel_copy;
  }
  while (c.road == piece_road::kernel_copy && done < count) {
    off_t from = at + static_cast<off_t>(done);
    off_t to = from;
    ssize_t n = file_data_system.copy_range(c.source_fd, &from, c.dest_fd, &to, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      c.road = piece_road::write;
      break;
    }
    done += static_cast<std::size_t>(n);
    c.data_end = at + static_cast<off_t>(done);
  }
  return done == count || write_at(c, data + done, count - done, at + static_cast<off_t>(done));
}

// Writes the count bytes of the buffer that belong at offset at, leaving
// out every hole unit (counted from the start of the file) that is all
// zero, and every zero piece at either end.
bool write_leaving_holes(data_copy& c, std::size_t count, off_t at) {
  const std::size_t unit = c.plan.hole_unit;
  const char* buffer = c.buffer;
  std::size_t run_start = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < count;) {
    std::size_t piece =
        unit - static_cast<std::size_t>((at + static_cast<off_t>(i)) % static_cast<off_t>(unit));
    if (piece > count - i) piece = count - i;
    if (all_zero(buffer + i, piece)) {
      if (in_run &&
          !put_piece(c, buffer + run_start, i - run_start, at + static_cast<off_t>(run_start)))
        return false;
      in_run = false;
    } else if (!in_run) {
      run_start = i;
      in_run = true;
    }
    i += piece;
  }
  return !in_run ||
         put_piece(c, buffer + run_start, count - run_start, at + static_cast<off_t>(run_start));
}

// Copies from the source offset pos up to end (-1: to the end of the
// data), by pread when positional, else by read from the descriptor's
// own offset (which is then pos). pos ends where the data ended, short of
// end only at the end of the file.
bool copy_scanning(data_copy& c, off_t& pos, off_t end, bool positional) {
  char* buffer = buffer_of(c);
  for (;;) {
    std::size_t want = c.plan.size;
    if (end >= 0) {
      if (pos >= end) return true;
      if (static_cast<std::uintmax_t>(end - pos) < want) want = static_cast<std::size_t>(end - pos);
    }
    ssize_t n = positional ? pread_retrying(c.source_fd, buffer, want, pos)
                           : read_retrying(c.source_fd, buffer, want);
    if (n < 0) {
      error(0, errno, _("reading %s"), quote_arg(c.source_name));
      return false;
    }
    if (n == 0) return true;
    std::size_t count = static_cast<std::size_t>(n);
    if (!write_leaving_holes(c, count, pos)) return false;
    pos += n;
    // Where the segment's end is known, only a read of nothing is the end.
    if (!positional && short_read_ends(c, count, want, pos)) return true;
  }
}

// Hole mode: the source's own holes are skipped by SEEK_DATA/SEEK_HOLE,
// its data is read in hole units, each aligned as from the start of the
// file, so that every unit that reads as zeros becomes a hole too; the
// units kept go by the kernel's copy where it works, so that they are
// shared where the file system can. Where the source cannot seek so, all
// of it is read and scanned.
bool copy_leaving_holes(data_copy& c) {
  off_t pos = 0;
  bool seeks_work = false;
  bool all_read = false;
  const std::size_t unit = c.plan.hole_unit;
  // Pieces written inside the file's length leave nothing behind them; a
  // file system that reserves space beyond the end of each piece written
  // there would keep that space once the copy seeks past a hole.
  if (S_ISREG(c.source_st.st_mode) && c.source_st.st_size > 0) {
    if (ftruncate(c.dest_fd, c.source_st.st_size) != 0) {
      error(0, errno, _("writing %s"), quote_arg(c.dest_name));
      return false;
    }
    c.preset_length = c.source_st.st_size;
    if (!sharing_refused(c.devices())) c.road = piece_road::clone_first;
  }
  // Only a regular file's seek answers say where its data is: a device
  // may answer every seek with 0, which would never get past the start.
  // A size of 0 may hide data (a pseudo-file), which only reading finds.
  if (!S_ISREG(c.source_st.st_mode) || c.source_st.st_size == 0) {
    if (!copy_scanning(c, pos, -1, false)) return false;
    all_read = true;
  }
  while (!all_read) {
    off_t data = file_data_system.seek_source(c.source_fd, pos, SEEK_DATA);
    if (data < 0) {
      // ENXIO: nothing but a hole from pos to the end.
      if (errno == ENXIO) break;
      // A source that cannot seek so is read from where it stands; one
      // that could before is read on from pos.
      if (!copy_scanning(c, pos, -1, seeks_work)) return false;
      all_read = true;
      break;
    }
    seeks_work = true;
    off_t hole = file_data_system.seek_source(c.source_fd, data, SEEK_HOLE);
    off_t from = std::max(pos, round_down(data, unit));
    pos = from;
    if (hole < 0) {
      if (!copy_scanning(c, pos, -1, true)) return false;
      all_read = true;
      break;
    }
    off_t to = round_up(hole, unit);
    if (!copy_scanning(c, pos, to, true)) return false;
    // Short of the unit's end means the end of the file.
    if (pos < to) all_read = true;
  }

  off_t length = pos;
  if (!all_read) {
    // The file ends in a hole; its length now.
    off_t size = file_data_system.seek_source(c.source_fd, 0, SEEK_END);
    if (size < 0) size = c.source_st.st_size;
    length = std::max(length, size);
  }
  // A trailing hole was only sought over, and a source that changed its
  // length meanwhile gave another: the length makes the copy's right.
  if (std::max(c.data_end, c.preset_length) != length && ftruncate(c.dest_fd, length) != 0) {
    error(0, errno, _("writing %s"), quote_arg(c.dest_name));
    return false;
  }
  return true;
}

bool copy_data(const char* source_name, int source_fd, const struct stat& source_st,
               const char* dest_name, int dest_fd, const struct stat& dest_st,
               const copy_options* options) {
  std::size_t page = static_cast<std::size_t>(getpagesize());
  data_copy c{source_name, source_fd, source_st, dest_name,
              dest_fd,     dest_st,   plan_buffer(options, source_st, dest_st, page - 1)};
  if (c.plan.hole_unit != 0) return copy_leaving_holes(c);
  // The kernel copies between regular files without the data passing
  // through here, and shares the blocks where the file system can: all
  // of them at once by a clone where that works. A sparse source is read
  // instead, so that the copy gets every block; so is one whose size of 0
  // says nothing.
  if (!S_ISREG(source_st.st_mode) || !S_ISREG(dest_st.st_mode) || source_st.st_size <= 0 ||
      looks_sparse(source_st))
    return copy_by_read_write(c);
  off_t hole = -1;
  if (options->sparse_mode == holes_never) {
    // A copy that must get every block shares none with a source that
    // may have holes.
    if (!find_first_hole(c, &hole)) return false;
    if (hole >= source_st.st_size && copy_by_range(c)) return true;
    return copy_by_read_write(c);
  }
  if (dest_st.st_size == 0 && share_whole_file(c.source_fd, c.dest_fd, c.devices())) return true;
  // Holes that the block count does not show (one shorter than a block at
  // the end, or one made up for by blocks reserved past the end) are kept
  // too: the kernel's copy would write them.
  if (!find_first_hole(c, &hole)) return false;
  if (hole >= 0 && hole < source_st.st_size) {
    c.plan.hole_unit = normal_block_size(dest_st.st_blksize);
    return copy_leaving_holes(c);
  }
  if (copy_by_range(c)) return true;
  return copy_by_read_write(c);
}

// The steps after the data, through the copy's descriptor: the source's
// times, its owner, then the mode the options call for, or what creation
// withheld, given back as creation would have (the creation mask still
// applies); false when the copy has failed.
bool finish_copy_metadata(const regular_copy_request& r, int dest_fd, const struct stat& dest_st,
                          const copy_options* options, mode_t omitted_permissions) {
  mode_t mode = copy_mode_asked(options, r.source_status->st_mode);
  if (mode == mode_unchanged && (omitted_permissions & ~cached_umask()) != 0)
    mode = r.dest_mode & ~cached_umask();
  file_times times;
  const metadata_change change =
      copy_metadata_change(options, *r.source_status, mode, &dest_st, &times);
  return apply_metadata(target_of_fd(dest_fd), r.dest_whole_name, change,
                        copy_metadata_rules(options)) != metadata_failed;
}

// Everything between the opening and the closing of both descriptors:
// the data, then the metadata through the destination descriptor.
bool transfer_and_finish(const regular_copy_request& r, int source_fd,
                         const struct stat& source_st, int dest_fd, const copy_options* options,
                         mode_t omitted_permissions, struct stat* dest_status_out) {
  const char* dest_name = r.dest_whole_name;
  struct stat dest_st;
  if (fstat(dest_fd, &dest_st) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_arg(dest_name));
    return false;
  }
  if (dest_status_out != nullptr) *dest_status_out = dest_st;

  if (!copy_data(r.source_name, source_fd, source_st, dest_name, dest_fd, dest_st, options))
    return false;

  return finish_copy_metadata(r, dest_fd, dest_st, options, omitted_permissions);
}

}  // namespace

bool close_reporting(unique_fd& fd, const char* name) {
  if (fd.valid() && file_data_system.close_file(fd.release()) != 0) {
    error(0, errno, _("closing %s"), quote_arg(name));
    return false;
  }
  return true;
}

file_data_calls file_data_system = {real_copy_range,  real_seek, real_clone, real_clone_range,
                                    real_read,        real_pread, close};

bool open_copy_source(const char* source_name, const struct stat* source_status, unique_fd* fd,
                      struct stat* opened_status) {
  // O_NONBLOCK changes nothing for a regular file; a fifo swapped in for
  // one must not leave the open waiting for a writer.
  const int flags =
      O_RDONLY | O_NOCTTY | O_CLOEXEC | (S_ISREG(source_status->st_mode) ? O_NONBLOCK : 0);
  *fd = unique_fd(open_above_stdio(source_name, flags, 0));
  if (!fd->valid()) {
    error(0, errno, _("cannot open %s for reading"), quote_arg(source_name));
    return false;
  }
  bool ok = false;
  if (fstat(fd->get(), opened_status) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_arg(source_name));
  } else if (!same_inode(*opened_status, *source_status) ||
             // A freed inode number may come back at once for the file
             // put in the source's place: its type tells the two apart.
             (opened_status->st_mode & S_IFMT) != (source_status->st_mode & S_IFMT)) {
    error(0, 0, _("skipping file %s, as it was replaced while being copied"),
          quote_arg(source_name));
  } else {
    ok = true;
  }
  if (!ok && !close_reporting(*fd, source_name)) return false;
  return ok;
}

namespace {

// Opens the destination of a request: an existing file for writing when
// *dest_is_new is false (removed and made anew when that fails and the
// options say so), else a new file made exclusively. False after the
// message.
bool open_copy_destination(const regular_copy_request& r, const copy_options* options,
                           bool* dest_is_new, mode_t* omitted_permissions, unique_fd* dest_fd) {
  const char* whole = r.dest_whole_name;
  if (!*dest_is_new) {
    *dest_fd = unique_fd(
        openat_above_stdio(r.dest_dir_fd, r.dest_name, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0));
    if (!dest_fd->valid() && options->retry_after_removing_dest) {
      if (unlinkat(r.dest_dir_fd, r.dest_name, 0) != 0) {
        error(0, errno, _("cannot remove %s"), quote_arg(whole));
        return false;
      }
      if (options->verbose) std::printf(_("removed %s\n"), quote_arg(whole));
      *dest_is_new = true;
    }
  }
  if (*dest_is_new) {
    mode_t creation_mode = r.dest_mode & ~*omitted_permissions;
    // The final bits are set through the descriptor anyway; until then
    // the half-made copy lends nothing to group and others.
    if (options->use_explicit_mode) creation_mode &= ~static_cast<mode_t>(077);
    *dest_fd = unique_fd(openat_above_stdio(r.dest_dir_fd, r.dest_name,
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                                            creation_mode));
    if (dest_fd->valid() && r.kept_fd != nullptr) *r.kept_fd = dest_fd->get();
  } else {
    *omitted_permissions = 0;
  }
  if (!dest_fd->valid()) {
    error(0, errno, _("cannot create regular file %s"), quote_arg(whole));
    return false;
  }
  return true;
}

}  // namespace

bool copy_regular_file(const regular_copy_request& r, const copy_options* options,
                       bool* dest_is_new, struct stat* dest_status_out) {
  unique_fd own_source;
  unique_fd& source_fd = r.source_fd != nullptr ? *r.source_fd : own_source;
  struct stat opened;
  const struct stat* source_st = r.opened_source_status;
  if (!source_fd.valid()) {
    if (!open_copy_source(r.source_name, r.source_status, &source_fd, &opened)) return false;
    source_st = &opened;
  }
  if (r.kept_fd != nullptr) *r.kept_fd = -1;

  const bool ready = r.ready_fd >= 0;
  unique_fd dest_fd(ready ? r.ready_fd : -1);
  mode_t omitted_permissions = r.omitted_permissions;
  bool ok = (ready || open_copy_destination(r, options, dest_is_new, &omitted_permissions, &dest_fd)) &&
            transfer_and_finish(r, source_fd.get(), *source_st, dest_fd.get(), options,
                                omitted_permissions, dest_status_out);

  if (ready) {
    dest_fd.release();  // the caller's
  } else if (ok && r.kept_fd != nullptr) {
    *r.kept_fd = dest_fd.release();
  } else {
    // Taken back before the close, so that no one uses a closed number.
    if (r.kept_fd != nullptr) *r.kept_fd = -1;
    if (!close_reporting(dest_fd, r.dest_whole_name)) ok = false;
  }
  if (!close_reporting(source_fd, r.source_name)) ok = false;
  return ok;
}

std::size_t buffer_lcm(std::size_t a, std::size_t b, std::size_t max) {
  if (a == 0) {
    std::size_t r = b != 0 ? b : minimum_buffer_size;
    return r < max ? r : max;
  }
  if (b == 0) return a < max ? a : max;
  std::size_t g = gcd(a, b);
  std::size_t l = (a / g) * b;
  if (l <= max && l / b == a / g) return l;
  return a < max ? a : max;
}
