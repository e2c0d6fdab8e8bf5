// Same-file rules and overwrite questions.
#pragma once

#include <sys/stat.h>

struct copy_options;

// True when the copy may go on. Sets *return_now and *unlink_src.
bool check_same_file(const char* source_name, const struct stat* source_status,
                     const char* dest_name, const struct stat* dest_status,
                     const copy_options* options, bool* return_now, bool* unlink_src);
bool should_abandon_move(const copy_options* options, const char* dest_name,
                         const struct stat* dest_status);
void prompt_overwrite(const char* dest_name, const struct stat* dest_status);
