/*
 * Remembers files by inode and device in hash sets so that later steps of a copy can recognise
 * them. Two sets hang off copy_options and also compare names, so hard links to one file stay
 * separate entries; the third is private to the process and matches on inode and device alone.
 * Insertion follows one pattern: build a heap entry, offer it to the set, and free it again if an
 * equal one was already there. Lookups use a stack probe instead, which needs only the fields that
 * the set's hash and equality functions read.
 */
#include "copy_engine/copy_tables.h"

#include <cstdint>
#include <cstdlib>

#include "copy_engine/copy_options.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/hash_set.h"

namespace {

constexpr std::size_t written_dest_candidate = 61;
constexpr std::size_t seen_source_candidate = 61;
constexpr std::size_t copied_inode_candidate = 103;

// Two spellings of one directory entry (dir/f, dir/./f) are equal to
// same_dir_entry, so only the part both share, the last component without
// trailing slashes, may go into the hash.
std::size_t name_inode_hash_by_name(const void* entry, std::size_t bucket_count) {
  const auto* e = static_cast<const name_inode_entry*>(entry);
  const char* base = final_component(e->name);
  std::uint64_t h = string_hash(std::string_view(base, final_component_length(base)),
                                bucket_count);
  // The device can stay out of the hash: equal inodes on two devices merely collide, and
  // name_inode_equal separates them. With 61 buckets, inode 100 and a name hash of 47 give 100 |
  // 47 = 111, so bucket 50.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(e->inode) | h) % bucket_count);
}

std::size_t name_inode_hash_by_inode(const void* entry, std::size_t bucket_count) {
  return static_cast<std::size_t>(static_cast<const name_inode_entry*>(entry)->inode %
                                  bucket_count);
}

bool name_inode_equal(const void* entry, const void* stored) {
  const auto* a = static_cast<const name_inode_entry*>(entry);
  const auto* b = static_cast<const name_inode_entry*>(stored);
  // The integers are compared first, so same_dir_entry runs only for names that already share
  // inode and device.
  return a->inode == b->inode && a->device == b->device && same_dir_entry(a->name, b->name);
}

void name_inode_release(void* entry) {
  auto* e = static_cast<name_inode_entry*>(entry);
  std::free(e->name);
  std::free(e);
}

std::size_t inode_dest_hash(const void* entry, std::size_t bucket_count) {
  return static_cast<std::size_t>(static_cast<const inode_dest_entry*>(entry)->inode %
                                  bucket_count);
}

bool inode_dest_equal(const void* entry, const void* stored) {
  const auto* a = static_cast<const inode_dest_entry*>(entry);
  const auto* b = static_cast<const inode_dest_entry*>(stored);
  // The name is left out on purpose: a second destination for the same inode must count as a
  // duplicate, so that remember_copied_inode finds the first one.
  return a->inode == b->inode && a->device == b->device;
}

void inode_dest_release(void* entry) {
  auto* e = static_cast<inode_dest_entry*>(entry);
  std::free(e->name);
  std::free(e);
}

// Null until first needed and again after free_copied_inode_table; the functions below accept
// either state.
hash_set* copied_inode_table;

}  // namespace

std::size_t string_hash(std::string_view text, std::size_t bucket_count) {
  std::uint32_t h = 0;
  for (char c : text) {
    // Going through signed char gives the same hash whether plain char is signed or not: byte 0xE9
    // adds -23 modulo 2^32.
    std::uint32_t byte = static_cast<std::uint32_t>(static_cast<std::int32_t>(
        static_cast<signed char>(c)));
    // For "ab", h is 97 after the first byte, then 97 * 512 + 98 = 49762; with 61 buckets the
    // result is 47.
    h = ((h << 9) | (h >> 23)) + byte;
  }
  return h % bucket_count;
}

void create_written_dest_table(copy_options* options) {
  options->written_dest_table =
      hash_set_create(written_dest_candidate, nullptr, name_inode_hash_by_name,
                      name_inode_equal, name_inode_release);
  // Without the table a later source would silently replace a file this
  // run has just made.
  if (options->written_dest_table == nullptr) die_memory_exhausted();
}

void create_seen_source_table(copy_options* options) {
  options->seen_source_table =
      hash_set_create(seen_source_candidate, nullptr, name_inode_hash_by_inode,
                      name_inode_equal, name_inode_release);
}

bool file_was_seen(const hash_set* table, const char* name, const struct stat* status) {
  if (table == nullptr) return false;
  // The probe only borrows the name and is never inserted, so nothing frees it. Unlike in
  // record_seen_file, status must not be null once there is a table.
  name_inode_entry probe{const_cast<char*>(name), status->st_ino, status->st_dev};
  return hash_set_find(table, &probe) != nullptr;
}

void record_seen_file(hash_set* table, const char* name, const struct stat* status) {
  if (table == nullptr) return;
  auto* entry = static_cast<name_inode_entry*>(alloc_or_die(sizeof(name_inode_entry)));
  entry->name = strdup_or_die(name);
  if (status != nullptr) {
    entry->inode = status->st_ino;
    entry->device = status->st_dev;
  } else {
    struct stat st;
    if (link_status(name, &st) != 0) {
      name_inode_release(entry);
      return;
    }
    entry->inode = st.st_ino;
    entry->device = st.st_dev;
  }
  void* stored = hash_set_insert(table, entry);
  if (stored == nullptr) die_memory_exhausted();
  // A different pointer means an equal entry was already stored, so the new one is still owned
  // here and would leak.
  if (stored != entry) name_inode_release(entry);
}

void init_copied_inode_table() {
  if (copied_inode_table != nullptr) return;
  copied_inode_table = hash_set_create(copied_inode_candidate, nullptr, inode_dest_hash,
                                       inode_dest_equal, inode_dest_release);
  if (copied_inode_table == nullptr) die_memory_exhausted();
}

void free_copied_inode_table() {
  if (copied_inode_table == nullptr) return;
  hash_set_destroy(copied_inode_table);
  // Resetting the pointer lets a later lookup report nothing found and a later
  // remember_copied_inode build a fresh table.
  copied_inode_table = nullptr;
}

const char* remember_copied_inode(const char* dest_name, ino_t inode, dev_t device) {
  if (copied_inode_table == nullptr) init_copied_inode_table();
  auto* entry = static_cast<inode_dest_entry*>(alloc_or_die(sizeof(inode_dest_entry)));
  entry->inode = inode;
  entry->device = device;
  entry->name = strdup_or_die(dest_name);
  auto* stored = static_cast<inode_dest_entry*>(hash_set_insert(copied_inode_table, entry));
  if (stored == nullptr) die_memory_exhausted();
  if (stored == entry) return nullptr;
  inode_dest_release(entry);
  // The first destination stays on record. The returned string belongs to the table, so it must
  // not be freed, nor used after the inode is forgotten.
  return stored->name;
}

const char* lookup_copied_inode(ino_t inode, dev_t device) {
  if (copied_inode_table == nullptr) return nullptr;
  // A null name is enough, as inode_dest_hash and inode_dest_equal read only inode and device.
  inode_dest_entry probe{inode, device, nullptr};
  const auto* stored =
      static_cast<const inode_dest_entry*>(hash_set_find(copied_inode_table, &probe));
  return stored != nullptr ? stored->name : nullptr;
}

void forget_copied_inode(ino_t inode, dev_t device) {
  if (copied_inode_table == nullptr) return;
  inode_dest_entry probe{inode, device, nullptr};
  void* stored = hash_set_remove(copied_inode_table, &probe);
  // Frees the stored name too, which ends the life of pointers handed out earlier for this inode.
  if (stored != nullptr) inode_dest_release(stored);
}
