// The copy engine's file routines: the data transfer, the metadata
// sequence, and the routines kept under their historical names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "copy_engine/data_transfer.h"
#include "copy_engine/file_metadata.h"

// Kept under their historical names for callers and tests; each is a thin
// wrapper over the routines above or over support/file_attributes.h. A
// descriptor of -1 means "by the name", with a final link followed.

// copy_regular_file for a source opened here by name and a destination
// name relative to the current directory.
// May end the process: memory exhausted (the buffer).
bool copy_regular_file(const char* source_name, const char* dest_name,
                       const copy_options* options, mode_t dest_mode,
                       mode_t omitted_permissions, bool* dest_is_new,
                       const struct stat* source_status,
                       struct stat* dest_status_out = nullptr);
// 1 done; 0 failed and ignored or only reported; -1 failed with strict_keep.
int apply_source_owner(const copy_options* options, const char* name, int fd, uid_t owner,
                       gid_t group);
// fchmod when fd >= 0, else chmod. 0 or -1.
int change_mode(const char* name, int fd, mode_t mode);
// change_mode with "preserving permissions for %s" or "setting
// permissions for %s" on failure, naming the destination. 0 or -1.
int copy_mode_bits(const char* source_name, int source_fd, const char* dest_name, int dest_fd,
                   mode_t mode);
int set_mode_bits(const char* name, int fd, mode_t mode);
// Sets a file's times through fd when it is 0 or more, else by name
// (EBADF when neither is given). times null means now. 0 or -1 with errno.
int set_file_times_fd(int fd, const char* name, const file_times* times);
int set_file_times(const char* name, const file_times* times);
