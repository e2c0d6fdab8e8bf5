/*
 * Reduces stat results to records that tests can compare and print, and makes repeatable fill data
 * for files.
 */
#include "harness/files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

namespace harness {

file_identity identity_of(const struct stat& st) {
  return {st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtim, st.st_ctim, {}};
}

file_identity identity_with_access_time(const struct stat& st) {
  file_identity i = identity_of(st);
  i.atime = st.st_atim;
  return i;
}

bool operator==(const file_identity& a, const file_identity& b) {
  // Both records must carry an access time or neither, so a result of identity_of never equals one
  // of identity_with_access_time.
  const bool atimes = a.atime.has_value() == b.atime.has_value() &&
                      (!a.atime || same_time(*a.atime, *b.atime));
  return a.inode == b.inode && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
         a.size == b.size && same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime) && atimes;
}

void PrintTo(const file_identity& i, std::ostream* os) {
  *os << "inode " << i.inode << " mode " << std::oct << i.mode << std::dec << " owner " << i.uid
      << ":" << i.gid << " size " << i.size << " mtime " << i.mtime.tv_sec << "."
      << i.mtime.tv_nsec << " ctime " << i.ctime.tv_sec << "." << i.ctime.tv_nsec;
  if (i.atime) *os << " atime " << i.atime->tv_sec << "." << i.atime->tv_nsec;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  // Eight bytes are filled per round and the rest in the last: n = 10 copies 8, then 2.
  for (std::size_t i = 0; i < n; i += 8) {
    // The mask sets the lowest bit of each byte, so 0x00 becomes 0x01 and 0x42 becomes 0x43.
    const std::uint64_t word = gen() | 0x0101010101010101u;  // never a zero byte
    std::memcpy(s.data() + i, &word, std::min<std::size_t>(8, n - i));
  }
  return s;
}

}  // namespace harness
