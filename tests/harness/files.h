// What tests compare files by: times, a file's identity and state, and
// the data they fill files with.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <ostream>
#include <string>

namespace harness {

// Two times to the nanosecond.
inline bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What another process could change about a file without reading it:
// which file it is, its type and twelve mode bits, owner, size, and
// modification and status-change times; the access time too where a test
// asks for it (reading changes it, so a test that lets a file be read
// leaves it out).
struct file_identity {
  ino_t inode;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  off_t size;
  timespec mtime;
  timespec ctime;
  std::optional<timespec> atime;
};

file_identity identity_of(const struct stat& st);
file_identity identity_with_access_time(const struct stat& st);
bool operator==(const file_identity& a, const file_identity& b);
void PrintTo(const file_identity& i, std::ostream* os);

// n bytes that follow from seed, none of them zero (so that no block of
// them can become a hole).
std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace harness
