#include "install/compare_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/descriptors.h"
#include "support/diagnostics.h"

namespace {

using owned_block = std::unique_ptr<char, decltype(&std::free)>;

enum class attribute_kind {
  difference,  // a new file never has it: the destination differs
  ignored,     // the system gives it (a label) or it follows the mode
  access_acl,  // compared with what the directory's default ACL gives
};

struct attribute_rule {
  const char* name;
  bool prefix;  // name is a namespace: every name that begins with it
  attribute_kind kind;
};

// First match wins: single names before their namespace.
constexpr attribute_rule attribute_rules[] = {
    {"user.", true, attribute_kind::difference},
    {"trusted.", true, attribute_kind::difference},
    {"security.capability", false, attribute_kind::difference},
    {"security.", true, attribute_kind::ignored},
    {"system.posix_acl_access", false, attribute_kind::access_acl},
    {"system.", true, attribute_kind::ignored},
};

attribute_kind kind_of(const char* name) {
  for (const attribute_rule& rule : attribute_rules) {
    const bool matches = rule.prefix ? std::strncmp(name, rule.name, std::strlen(rule.name)) == 0
                                     : std::strcmp(name, rule.name) == 0;
    if (matches) return rule.kind;
  }
  // A namespace unknown here: nothing says a new file would have it.
  return attribute_kind::difference;
}

// A value as the attribute calls give one: asked first for its size, then
// read into a block of that size, again when it grew meanwhile. True with
// the block (empty for an empty value) and its size; false with errno.
template <typename Call>
bool fetch(Call call, owned_block* value, std::size_t* size) {
  // An owner who keeps growing the value gets a difference, not a loop.
  for (int attempt = 0; attempt < 8; attempt++) {
    const ssize_t wanted = call(nullptr, 0);
    if (wanted < 0) return false;
    *size = 0;
    if (wanted == 0) return true;
    owned_block block(static_cast<char*>(alloc_or_die(static_cast<std::size_t>(wanted))), &std::free);
    const ssize_t got = call(block.get(), static_cast<std::size_t>(wanted));
    if (got >= 0) {
      *value = std::move(block);
      *size = static_cast<std::size_t>(got);
      return true;
    }
    if (errno != ERANGE) return false;
  }
  errno = ERANGE;
  return false;
}

bool fetch_attribute(int fd, const char* name, owned_block* value, std::size_t* size) {
  return fetch([&](char* b, std::size_t n) { return fgetxattr(fd, name, b, n); }, value, size);
}

// One attribute of a directory through its descriptor. A path descriptor
// (O_PATH), which the attribute calls refuse, goes through its entry in
// /proc, or, without /proc, through the directory opened for reading.
bool fetch_directory_attribute(int dir_fd, const char* name, owned_block* value, std::size_t* size) {
  if (fetch_attribute(dir_fd, name, value, size)) return true;
  if (errno != EBADF) return false;
  char proc_name[32];
  std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", dir_fd);
  if (fetch([&](char* b, std::size_t n) { return getxattr(proc_name, name, b, n); }, value, size))
    return true;
  if (errno != ENOENT) return false;
  const unique_fd readable(openat_above_stdio(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  return readable.valid() && fetch_attribute(readable.get(), name, value, size);
}

// The binary form of an ACL in its attribute, little-endian: a version
// word, then per entry a tag and permissions of two bytes and an ID of
// four.
constexpr std::uint32_t acl_version = 2;
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;

enum acl_tag : unsigned {
  acl_owner = 0x01,
  acl_named_user = 0x02,
  acl_owning_group = 0x04,
  acl_named_group = 0x08,
  acl_mask = 0x10,
  acl_other = 0x20,
};

struct acl_entry {
  unsigned tag;
  unsigned permissions;
  std::uint32_t id;  // only for the named entries
};

struct acl_view {
  const unsigned char* entries = nullptr;
  std::size_t count = 0;
};

std::uint32_t little_endian(const unsigned char* p, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes; i-- > 0;) value = value << 8 | p[i];
  return value;
}

// False when the bytes are not an ACL of the one version there is.
bool parse_acl(const char* bytes, std::size_t size, acl_view* acl) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  if (size < acl_header_size || (size - acl_header_size) % acl_entry_size != 0 ||
      little_endian(p, 4) != acl_version)
    return false;
  *acl = {p + acl_header_size, (size - acl_header_size) / acl_entry_size};
  return true;
}

acl_entry entry_at(const acl_view& acl, std::size_t i) {
  const unsigned char* e = acl.entries + i * acl_entry_size;
  return {little_endian(e, 2), little_endian(e + 2, 2), little_endian(e + 4, 4)};
}

bool named(unsigned tag) { return tag == acl_named_user || tag == acl_named_group; }

bool has_tag(const acl_view& acl, unsigned tag) {
  for (std::size_t i = 0; i < acl.count; i++)
    if (entry_at(acl, i).tag == tag) return true;
  return false;
}

// A default ACL with more than the owner, owning-group and other entries
// gives every new file an access ACL; otherwise the mode says it all.
bool gives_access_acl(const acl_view& inherited) {
  for (std::size_t i = 0; i < inherited.count; i++) {
    const unsigned tag = entry_at(inherited, i).tag;
    if (tag != acl_owner && tag != acl_owning_group && tag != acl_other) return true;
  }
  return false;
}

// The entries a new file takes from the default ACL as they are: the
// named ones, and the owning group's, which with a mask present no change
// of mode touches. The kernel keeps the owner, mask and other entries
// equal to the mode's bits.
bool kept_unchanged(unsigned tag) { return named(tag) || tag == acl_owning_group; }

// Whether the entries kept from the default ACL are the destination's,
// in the same order, and the destination has the mask a new file gets.
bool same_kept_entries(const acl_view& access, const acl_view& inherited) {
  if (!has_tag(access, acl_mask)) return false;
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < access.count && !kept_unchanged(entry_at(access, i).tag)) i++;
    while (j < inherited.count && !kept_unchanged(entry_at(inherited, j).tag)) j++;
    if (i == access.count || j == inherited.count) return i == access.count && j == inherited.count;
    const acl_entry a = entry_at(access, i++), d = entry_at(inherited, j++);
    if (a.tag != d.tag || a.permissions != d.permissions || (named(a.tag) && a.id != d.id))
      return false;
  }
}

// Whether the destination's access ACL (or its absence) is the one a new
// file in the directory gets from the directory's default ACL.
// The default ACL of the directory last asked about, kept while the
// directory's status change time stays: a change of its ACL moves that
// time, and so does every entry added or removed, so only a run of files
// left alone in one directory reads it once.
// It lives until exit, like the process's other tables: plain data,
// with nothing to construct at start or destroy at exit.
struct default_acl_memory {
  bool known;
  dev_t device;
  ino_t inode;
  timespec changed;
  bool present;  // false: none (or no attributes there)
  char* bytes;   // owned
  std::size_t size;
};
default_acl_memory memory;

// The directory's default ACL, from memory when it cannot have changed.
// False with errno when it cannot be read.
bool directory_default_acl(int dir_fd, const default_acl_memory** acl) {
  struct stat st;
  if (fstat(dir_fd, &st) != 0) return false;
  if (!memory.known || memory.device != st.st_dev || memory.inode != st.st_ino ||
      memory.changed.tv_sec != st.st_ctim.tv_sec || memory.changed.tv_nsec != st.st_ctim.tv_nsec) {
    memory.known = false;
    owned_block bytes(nullptr, &std::free);
    std::size_t size = 0;
    const bool present =
        fetch_directory_attribute(dir_fd, "system.posix_acl_default", &bytes, &size);
    if (!present && errno != ENODATA && errno != ENOTSUP) return false;
    std::free(memory.bytes);
    memory = {true, st.st_dev, st.st_ino, st.st_ctim, present, bytes.release(), size};
  }
  *acl = &memory;
  return true;
}

bool access_acl_as_new(int file_fd, bool has_access_acl, int dir_fd) {
  const default_acl_memory* dir_acl = nullptr;
  if (!directory_default_acl(dir_fd, &dir_acl)) return false;
  acl_view inherited;
  bool inherits = false;
  if (dir_acl->present) {
    if (!parse_acl(dir_acl->bytes, dir_acl->size, &inherited)) return false;
    inherits = gives_access_acl(inherited);
  }
  if (!inherits || !has_access_acl) return inherits == has_access_acl;

  owned_block access_bytes(nullptr, &std::free);
  std::size_t access_size = 0;
  acl_view access;
  return fetch_attribute(file_fd, "system.posix_acl_access", &access_bytes, &access_size) &&
         parse_acl(access_bytes.get(), access_size, &access) && same_kept_entries(access, inherited);
}

}  // namespace

bool extended_attributes_unchanged(int file_fd, int dir_fd) {
  owned_block names(nullptr, &std::free);
  std::size_t size = 0;
  if (!fetch([&](char* b, std::size_t n) { return flistxattr(file_fd, b, n); }, &names, &size)) {
    // A file system without attributes has none of them.
    if (errno != ENOTSUP) return false;
    size = 0;
  }
  bool has_access_acl = false;
  for (std::size_t at = 0; at < size;) {
    const char* name = names.get() + at;
    const std::size_t length = strnlen(name, size - at);
    if (length == size - at) return false;  // not a list of names
    switch (kind_of(name)) {
      case attribute_kind::difference:
        return false;
      case attribute_kind::access_acl:
        has_access_acl = true;
        break;
      case attribute_kind::ignored:
        break;
    }
    at += length + 1;
  }
  return access_acl_as_new(file_fd, has_access_acl, dir_fd);
}
