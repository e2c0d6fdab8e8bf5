/*
 * Splits, joins and compares file names as text, and gathers the entry names of a directory into
 * one block. Directory parts are found from the pointer that final_component returns, so its
 * treatment of slashes decides what the routines built on it give. Only the comparison of two
 * directory parts and the listing touch the file system. New strings and blocks pass to the
 * caller, who frees them.
 */
#include "support/file_names.h"

#include <dirent.h>
#include <error.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/file_identity.h"

dirent* (*read_dir_entry)(DIR* dir) = readdir;

// A component starts at the first other byte after a slash, so trailing slashes never move base:
// "/usr/lib/" gives "lib/". A name of slashes alone gives the empty string at its end.
const char* final_component(const char* name) {
  const char* p = name;
  while (*p == '/') ++p;
  const char* base = p;
  bool after_slashes = false;
  for (; *p != '\0'; ++p) {
    if (*p == '/') {
      after_slashes = true;
    } else if (after_slashes) {
      base = p;
      after_slashes = false;
    }
  }
  return base;
}

char* final_component(char* name) {
  return const_cast<char*>(final_component(static_cast<const char*>(name)));
}

std::size_t final_component_length(const char* name) {
  std::size_t len = strlen(name);
  while (len > 1 && name[len - 1] == '/') --len;
  // Exactly two slashes are a root of their own and keep both.
  if (name[0] == '/' && name[1] == '/' && name[2] == '\0') return 2;
  return len;
}

std::size_t dir_prefix_length(const char* name) {
  std::size_t root = 0;
  // The root keeps its slashes while the loop below strips the others. "//" not followed by a
  // third slash counts 2, any other leading run 1, so "/usr" gives 1 and "usr" gives 0.
  if (name[0] == '/') root = (name[1] == '/' && name[2] != '/') ? 2 : 1;
  std::size_t len = static_cast<std::size_t>(final_component(name) - name);
  while (len > root && name[len - 1] == '/') --len;
  return len;
}

char* dir_part(const char* name) {
  const std::size_t len = dir_prefix_length(name);
  if (len == 0) return strdup_or_die(".");
  char* result = static_cast<char*>(alloc_or_die(len + 1));
  memcpy(result, name, len);
  result[len] = '\0';
  return result;
}

char* join_file_name(const char* dir, const char* base, char** base_out) {
  const char* d = final_component(dir);
  const std::size_t d_len = final_component_length(d);
  // For "a/b//" this is 2 + 1, so "a/b" is copied and one separator follows. A dir of "/" or ""
  // has d_len 0 and gets no separator.
  const std::size_t dir_len = static_cast<std::size_t>(d - dir) + d_len;
  const bool separator = d_len != 0 && d[d_len - 1] != '/';

  const char* b = base;
  while (*b == '/') ++b;
  const std::size_t b_len = strlen(b);

  char* result = static_cast<char*>(alloc_or_die(dir_len + separator + b_len + 1));
  char* p = result;
  memcpy(p, dir, dir_len);
  p += dir_len;
  if (separator) *p++ = '/';
  char* b_start = p;
  memcpy(p, b, b_len + 1);

  if (base_out != nullptr) {
    // Point at the slash before the base when the base had one; with
    // nothing in front of it there is no such slash to point at.
    *base_out = (b != base && b_start != result) ? b_start - 1 : b_start;
  }
  return result;
}

char* name_beside(const char* name, const char* sibling) {
  const std::size_t dir_length = static_cast<std::size_t>(final_component(name) - name);
  const std::size_t length = strlen(sibling);
  char* beside = static_cast<char*>(alloc_or_die(dir_length + length + 1));
  // The slashes before the last component are copied as written: "d//a" with "b" gives "d//b".
  memcpy(beside, name, dir_length);
  memcpy(beside + dir_length, sibling, length + 1);
  return beside;
}

bool same_dir_entry(const char* name_a, const char* name_b) {
  const char* base_a = final_component(name_a);
  const char* base_b = final_component(name_b);
  const std::size_t len_a = final_component_length(base_a);
  const std::size_t len_b = final_component_length(base_b);
  if (len_a != len_b || memcmp(base_a, base_b, len_a) != 0) return false;

  char* dir_a = dir_part(name_a);
  char* dir_b = dir_part(name_b);
  struct stat st_a;
  struct stat st_b;
  // stat follows symbolic links, so a directory reached by two different paths still compares
  // equal.
  if (stat(dir_a, &st_a) != 0) error(fatal_error_status, errno, "%s", dir_a);
  if (stat(dir_b, &st_b) != 0) error(fatal_error_status, errno, "%s", dir_b);
  free(dir_a);
  free(dir_b);
  return same_inode(st_a, st_b);
}

char* list_dir_names(const char* directory) {
  unique_dir dir(opendir(directory));
  if (!dir) return nullptr;

  std::size_t capacity = 512;
  std::size_t used = 0;
  char* block = static_cast<char*>(alloc_or_die(capacity));

  for (;;) {
    // Null means either the end or a failure, and only errno tells them apart, so it is cleared
    // before each read.
    errno = 0;
    const dirent* entry = read_dir_entry(dir.get());
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;

    const std::size_t size = strlen(name) + 1;
    if (used + size < used) die_memory_exhausted();
    // Equality grows the block too: 500 used plus a size of 12 turns 512 into 1024.
    if (used + size >= capacity) {
      while (capacity <= used + size) {
        if (capacity * 2 < capacity) die_memory_exhausted();
        capacity *= 2;
      }
      block = static_cast<char*>(realloc_or_die(block, capacity));
    }
    memcpy(block + used, name, size);
    used += size;
  }
  // used < capacity holds after every append, so the final NUL fits.
  block[used] = '\0';

  // The result of reading is saved before closing can change errno, and errno is set again only
  // after free.
  int saved = errno;
  if (dir.close_now() != 0) saved = errno;
  if (saved != 0) {
    free(block);
    errno = saved;
    return nullptr;
  }
  return block;
}
