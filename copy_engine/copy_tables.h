// Copy bookkeeping: destinations written, sources seen, inodes copied.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

struct copy_options;
struct hash_set;

// Entry of the written-destination and seen-source tables.
struct name_inode_entry {
  char* name;  // owned
  ino_t inode;
  dev_t device;
};

// Entry of the copied-inode table.
struct inode_dest_entry {
  ino_t inode;
  dev_t device;
  char* name;  // owned: the destination the inode was copied to
};

// Text hash over signed bytes, rotating 9 bits left per byte; the 32-bit
// value reduced modulo bucket_count.
std::size_t string_hash(std::string_view text, std::size_t bucket_count);

// May end the process: memory exhausted (the tables' creation and
// insertions below).
void create_written_dest_table(copy_options* options);
void create_seen_source_table(copy_options* options);
bool file_was_seen(const hash_set* table, const char* name, const struct stat* status);
// status null: taken with link_status; nothing recorded when that fails.
void record_seen_file(hash_set* table, const char* name, const struct stat* status);

void init_copied_inode_table();
void free_copied_inode_table();
// Null when stored; else the destination stored earlier for the inode.
const char* remember_copied_inode(const char* dest_name, ino_t inode, dev_t device);
const char* lookup_copied_inode(ino_t inode, dev_t device);
void forget_copied_inode(ino_t inode, dev_t device);
