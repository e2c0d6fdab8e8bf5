#include "copy_engine/file_data.h"

#include <error.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "copy_engine/copy.h"
#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/hash_set.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

constexpr std::size_t fallback_block_size = 4096;
constexpr std::size_t largest_block_size = 536870912;
constexpr std::size_t minimum_buffer_size = 8192;
constexpr std::size_t scan_word_size = sizeof(std::uint32_t);
constexpr std::size_t largest_buffer_size = 2147483647;
constexpr std::size_t largest_write = 2147475456;
constexpr std::int32_t one_second = 1000000000;
constexpr std::int32_t two_seconds = 2000000000;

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
    ssize_t n = read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Whether the count bytes at buffer are all zero. The caller leaves room
// for a sentinel byte and for the rest of the word it falls in, so the
// scan needs no bound check.
bool all_zero(char* buffer, std::size_t count) {
  buffer[count] = 1;
  const char* p = buffer;
  for (;;) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    if (word != 0) break;
    p += scan_word_size;
  }
  while (*p == 0) ++p;
  return p == buffer + count;
}

struct buffer_plan {
  std::size_t size;
  bool make_holes;
};

buffer_plan plan_buffer(const copy_options* options, const struct stat& source_st,
                        const struct stat& dest_st, std::size_t slop) {
  buffer_plan plan{normal_block_size(dest_st.st_blksize), false};
  if (S_ISREG(dest_st.st_mode)) {
    if (options->sparse_mode == holes_always)
      plan.make_holes = true;
    else if (options->sparse_mode == holes_if_sparse)
      plan.make_holes = looks_sparse(source_st);
  }
  if (plan.make_holes) return plan;

  std::size_t max = largest_buffer_size - slop;
  std::size_t blcm = buffer_lcm(normal_block_size(source_st.st_blksize), plan.size, max);
  std::size_t size = blcm < minimum_buffer_size ? minimum_buffer_size : blcm;
  // A small file is read whole, with one byte to spare so that the first
  // read already comes back short and ends the loop.
  if (S_ISREG(source_st.st_mode) && source_st.st_size >= 0 &&
      static_cast<std::uintmax_t>(source_st.st_size) < size)
    size = static_cast<std::size_t>(source_st.st_size) + 1;
  std::uint32_t rounded = static_cast<std::uint32_t>(size + blcm - 1);
  rounded -= rounded % static_cast<std::uint32_t>(blcm);
  plan.size = (rounded == 0 || rounded > max) ? blcm : rounded;
  return plan;
}

// Everything between the opening and the closing of both descriptors:
// the data, then the metadata through the destination descriptor.
bool transfer_and_finish(const char* source_name, int source_fd, const struct stat& source_st,
                         const char* dest_name, int dest_fd, const copy_options* options,
                         mode_t dest_mode, mode_t omitted_permissions,
                         const struct stat* source_status) {
  struct stat dest_st;
  if (fstat(dest_fd, &dest_st) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_arg(dest_name));
    return false;
  }

  if (!(S_ISREG(source_st.st_mode) && source_st.st_size == 0)) {
    std::size_t page = static_cast<std::size_t>(getpagesize());
    std::size_t alignment = page * (scan_word_size / gcd(page, scan_word_size));
    std::size_t slop = alignment + scan_word_size - 1;
    buffer_plan plan = plan_buffer(options, source_st, dest_st, slop);

    std::unique_ptr<char, decltype(&std::free)> allocation(
        static_cast<char*>(alloc_or_die(plan.size + slop)), &std::free);
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(allocation.get());
    char* buffer = allocation.get() + (alignment - start % alignment) % alignment;

    std::uintmax_t total_read = 0;
    bool last_write_made_hole = false;
    for (;;) {
      ssize_t n = read_retrying(source_fd, buffer, plan.size);
      if (n < 0) {
        error(0, errno, _("reading %s"), quote_arg(source_name));
        return false;
      }
      if (n == 0) break;
      std::size_t count = static_cast<std::size_t>(n);
      total_read += count;

      if (plan.make_holes && all_zero(buffer, count)) {
        if (lseek(dest_fd, static_cast<off_t>(count), SEEK_CUR) < 0) {
          error(0, errno, _("cannot lseek %s"), quote_arg(dest_name));
          return false;
        }
        last_write_made_hole = true;
        continue;
      }

      if (write_fully(dest_fd, buffer, count) != count) {
        error(0, errno, _("writing %s"), quote_arg(dest_name));
        return false;
      }
      last_write_made_hole = false;

      if (count < plan.size && S_ISREG(source_st.st_mode)) break;
    }

    // A trailing hole was only sought over; the length makes it real.
    if (last_write_made_hole && ftruncate(dest_fd, static_cast<off_t>(total_read)) != 0) {
      error(0, errno, _("writing %s"), quote_arg(dest_name));
      return false;
    }
  }

  bool ok = true;
  mode_t source_mode = source_status->st_mode;

  if (options->keep_times) {
    file_times times{source_status->st_atim, source_status->st_mtim};
    if (set_file_times_fd(dest_fd, dest_name, &times) != 0) {
      error(0, errno, _("preserving times for %s"), quote_arg(dest_name));
      if (options->strict_keep) return false;
    }
  }

  if (options->keep_owner &&
      (source_status->st_uid != dest_st.st_uid || source_status->st_gid != dest_st.st_gid)) {
    switch (apply_source_owner(options, dest_name, dest_fd, source_status->st_uid,
                               source_status->st_gid)) {
      case -1:
        return false;
      case 0:
        source_mode &= ~static_cast<mode_t>(07000);
        break;
      default:
        break;
    }
  }

  if (options->keep_mode || options->move_mode) {
    if (copy_mode_bits(source_name, source_fd, dest_name, dest_fd, source_mode & 07777) != 0 &&
        options->strict_keep)
      ok = false;
  } else if (options->use_explicit_mode) {
    if (set_mode_bits(dest_name, dest_fd, options->explicit_mode) != 0) ok = false;
  } else if ((omitted_permissions & ~cached_umask()) != 0) {
    // Give back what creation withheld, as creation would have: the
    // creation mask still applies.
    if (change_mode(dest_name, dest_fd, dest_mode & ~cached_umask()) != 0) {
      error(0, errno, _("preserving permissions for %s"), quote_arg(dest_name));
      if (options->strict_keep) ok = false;
    }
  }
  return ok;
}

// Reports a failed close as "closing %s"; false then.
bool close_reporting(unique_fd& fd, const char* name) {
  if (fd.valid() && fd.close_now() != 0) {
    error(0, errno, _("closing %s"), quote_arg(name));
    return false;
  }
  return true;
}

}  // namespace

bool copy_regular_file(const char* source_name, const char* dest_name,
                       const copy_options* options, mode_t dest_mode,
                       mode_t omitted_permissions, bool* dest_is_new,
                       const struct stat* source_status) {
  unique_fd source_fd(open_above_stdio(source_name, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0));
  if (!source_fd.valid()) {
    error(0, errno, _("cannot open %s for reading"), quote_arg(source_name));
    return false;
  }

  unique_fd dest_fd;
  bool ok = false;
  struct stat source_st;
  if (fstat(source_fd.get(), &source_st) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_arg(source_name));
  } else if (source_st.st_ino != source_status->st_ino ||
             source_st.st_dev != source_status->st_dev) {
    error(0, 0, _("skipping file %s, as it was replaced while being copied"),
          quote_arg(source_name));
  } else {
    bool removal_failed = false;
    if (!*dest_is_new) {
      dest_fd = unique_fd(
          open_above_stdio(dest_name, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0));
      if (!dest_fd.valid() && options->retry_after_removing_dest) {
        if (unlink(dest_name) != 0) {
          error(0, errno, _("cannot remove %s"), quote_arg(dest_name));
          removal_failed = true;
        } else {
          if (options->verbose) std::printf(_("removed %s\n"), quote_arg(dest_name));
          *dest_is_new = true;
        }
      }
    }

    if (!removal_failed) {
      if (*dest_is_new) {
        mode_t creation_mode = dest_mode & ~omitted_permissions;
        // The final bits are set through the descriptor anyway; until then
        // the half-made copy lends nothing to group and others.
        if (options->use_explicit_mode) creation_mode &= ~static_cast<mode_t>(077);
        dest_fd = unique_fd(open_above_stdio(
            dest_name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, creation_mode));
      } else {
        omitted_permissions = 0;
      }

      if (!dest_fd.valid()) {
        error(0, errno, _("cannot create regular file %s"), quote_arg(dest_name));
      } else {
        ok = transfer_and_finish(source_name, source_fd.get(), source_st, dest_name,
                                 dest_fd.get(), options, dest_mode, omitted_permissions,
                                 source_status);
      }
    }
  }

  if (!close_reporting(dest_fd, dest_name)) ok = false;
  if (!close_reporting(source_fd, source_name)) ok = false;
  return ok;
}

bool ownership_failure_ignorable(const copy_options* options) {
  return (errno == EPERM || errno == EINVAL) && !options->running_as_superuser;
}

int apply_source_owner(const copy_options* options, const char* name, int fd, uid_t owner,
                       gid_t group) {
  int status = fd != -1 ? fchown(fd, owner, group) : chown(name, owner, group);
  if (status == 0) return 1;
  if (ownership_failure_ignorable(options)) return 0;
  error(0, errno, _("failed to preserve ownership for %s"), quote_arg(name));
  return options->strict_keep ? -1 : 0;
}

int change_mode(const char* name, int fd, mode_t mode) {
  return fd >= 0 ? fchmod(fd, mode) : chmod(name, mode);
}

int copy_mode_bits(const char* /*source_name*/, int /*source_fd*/, const char* dest_name,
                   int dest_fd, mode_t mode) {
  int status = change_mode(dest_name, dest_fd, mode);
  if (status != 0) error(0, errno, _("preserving permissions for %s"), quote_arg(dest_name));
  return status;
}

int set_mode_bits(const char* name, int fd, mode_t mode) {
  int status = change_mode(name, fd, mode);
  if (status != 0) error(0, errno, _("setting permissions for %s"), quote_arg(name));
  return status;
}

ssize_t write_retrying(int fd, const void* buffer, std::size_t count) {
  for (;;) {
    ssize_t n = write(fd, buffer, count);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // Some systems refuse very large single writes outright.
    if (errno == EINVAL && count > largest_write) {
      count = largest_write;
      continue;
    }
    return -1;
  }
}

std::size_t write_fully(int fd, const void* buffer, std::size_t count) {
  const char* p = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = write_retrying(fd, p + done, count - done);
    if (n < 0) break;
    if (n == 0) {
      errno = ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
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

int set_file_times_fd(int fd, const char* name, const file_times* times) {
  timespec ts[2];
  const timespec* tsp = nullptr;
  if (times != nullptr) {
    ts[0] = times->access;
    ts[1] = times->modification;
    tsp = ts;
  }
  if (fd >= 0) return futimens(fd, tsp);
  if (name != nullptr) return utimensat(AT_FDCWD, name, tsp, 0);
  errno = EBADF;
  return -1;
}

int set_file_times(const char* name, const file_times* times) {
  return set_file_times_fd(-1, name, times);
}

namespace {

struct fs_time_resolution {
  dev_t device;
  std::int32_t resolution;
  bool exact;
};

hash_set* time_resolution_table;
fs_time_resolution* spare_resolution;

std::size_t resolution_hash(const void* entry, std::size_t bucket_count) {
  return static_cast<const fs_time_resolution*>(entry)->device % bucket_count;
}

bool resolution_equal(const void* entry, const void* stored) {
  return static_cast<const fs_time_resolution*>(entry)->device ==
         static_cast<const fs_time_resolution*>(stored)->device;
}

void resolution_release(void* entry) { std::free(entry); }

fs_time_resolution* resolution_entry(dev_t device) {
  if (time_resolution_table == nullptr) {
    time_resolution_table =
        hash_set_create(16, nullptr, resolution_hash, resolution_equal, resolution_release);
    if (time_resolution_table == nullptr) die_memory_exhausted();
  }
  if (spare_resolution == nullptr) {
    spare_resolution =
        static_cast<fs_time_resolution*>(alloc_or_die(sizeof(fs_time_resolution)));
    spare_resolution->resolution = two_seconds;
    spare_resolution->exact = false;
  }
  spare_resolution->device = device;
  auto* entry =
      static_cast<fs_time_resolution*>(hash_set_insert(time_resolution_table, spare_resolution));
  if (entry == nullptr) die_memory_exhausted();
  if (entry == spare_resolution) spare_resolution = nullptr;
  return entry;
}

bool odd_or_fractional(const timespec& t) { return (t.tv_sec & 1) != 0 || t.tv_nsec != 0; }

}  // namespace

int compare_times_for_update(const char* dest_name, const struct stat* dest_status,
                             const struct stat* source_status, bool truncate_source) {
  time_t ds = dest_status->st_mtim.tv_sec;
  long dn = dest_status->st_mtim.tv_nsec;
  time_t ss = source_status->st_mtim.tv_sec;
  long sn = source_status->st_mtim.tv_nsec;

  if (truncate_source) {
    fs_time_resolution* entry = resolution_entry(dest_status->st_dev);
    std::int32_t res = entry->resolution;
    if (!entry->exact) {
      if (odd_or_fractional(dest_status->st_atim) || odd_or_fractional(dest_status->st_ctim) ||
          odd_or_fractional(dest_status->st_mtim))
        res = one_second;
      entry->resolution = res;

      if (res > one_second) {
        sn -= sn % one_second;
        time_t s = ss & ~static_cast<time_t>(1);
        if (ss < ds || (ss == ds && sn <= dn)) return 1;
        if (ds < s || (ds == s && dn < sn)) return -1;

        // Find out by experiment whether odd seconds stick on this device.
        if (S_ISLNK(dest_status->st_mode)) return -2;
        file_times probe{dest_status->st_atim,
                         {ds | static_cast<time_t>(1), dn + res / 9}};
        if (set_file_times(dest_name, &probe) != 0) return -2;
        struct stat probed;
        bool stat_failed = stat(dest_name, &probed) != 0;
        if (stat_failed || probed.st_mtim.tv_sec != ds || probed.st_mtim.tv_nsec != dn) {
          file_times original{dest_status->st_atim, {ds, dn}};
          (void)set_file_times(dest_name, &original);
        }
        if (stat_failed) return -2;
        res = (probed.st_mtim.tv_sec & 1) != 0 ? one_second : two_seconds;
      }
      entry->resolution = res;
      entry->exact = true;
    }
    if (res == two_seconds) ss &= ~static_cast<time_t>(1);
    sn -= sn % res;
  }

  if (ds < ss) return -1;
  if (ds > ss) return 1;
  if (dn < sn) return -1;
  if (dn > sn) return 1;
  return 0;
}
