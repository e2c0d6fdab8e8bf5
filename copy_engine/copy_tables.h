// Copy bookkeeping: destinations written, sources seen, inodes copied.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct copy_options;
struct hash_set;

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
bool remember_created_path(const char* name);
