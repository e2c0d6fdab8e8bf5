// Whether a destination is older than its source, to the resolution of the
// destination's file system, which is found out once per device.
#include "copy_engine/time_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "support/diagnostics.h"
#include "support/file_attributes.h"
#include "support/hash_set.h"

namespace {

constexpr std::int32_t one_second = 1000000000;
constexpr std::int32_t two_seconds = 2000000000;

}  // namespace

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
    spare_resolution = static_cast<fs_time_resolution*>(alloc_or_die(sizeof(fs_time_resolution)));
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

// The destination by its name, a final link followed.
attribute_target by_name(const char* name) { return {-1, AT_FDCWD, name, true}; }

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
        const timespec probe[2] = {dest_status->st_atim, {ds | static_cast<time_t>(1), dn + res / 9}};
        if (set_times(by_name(dest_name), probe) != 0) return -2;
        struct stat probed;
        bool stat_failed = stat(dest_name, &probed) != 0;
        if (stat_failed || probed.st_mtim.tv_sec != ds || probed.st_mtim.tv_nsec != dn) {
          const timespec original[2] = {dest_status->st_atim, {ds, dn}};
          (void)set_times(by_name(dest_name), original);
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

bool same_modification_time(const struct stat* dest_status, const struct stat* source_status) {
  const timespec& dest = dest_status->st_mtim;
  const timespec& source = source_status->st_mtim;
  if (dest.tv_sec == source.tv_sec && dest.tv_nsec == source.tv_nsec) return true;
  // A file system that keeps whole seconds shows it in all three times of
  // its files: the source's time is then kept cut to the second (to the
  // even second where that has been found out). Anywhere else the times
  // must be equal to the nanosecond.
  if (dest.tv_nsec != 0 || dest_status->st_atim.tv_nsec != 0 || dest_status->st_ctim.tv_nsec != 0)
    return false;
  time_t seconds = source.tv_sec;
  const fs_time_resolution* entry = resolution_entry(dest_status->st_dev);
  if (entry->exact && entry->resolution == two_seconds) seconds &= ~static_cast<time_t>(1);
  return dest.tv_sec == seconds;
}
