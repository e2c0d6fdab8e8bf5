// Whether two file statuses describe the same file.
#pragma once

#include <sys/stat.h>

// The same inode on the same device: one file, whatever its names.
inline bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}
