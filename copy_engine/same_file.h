// Same-file rules and overwrite questions.
#pragma once

#include <sys/stat.h>

struct copy_options;
struct copy_destination;

// True when the copy may go on. Sets *return_now and *unlink_src.
bool check_same_file(const char* source_name, const struct stat* source_status,
                     const copy_destination& dest, const struct stat* dest_status,
                     const copy_options* options, bool* return_now, bool* unlink_src);
// Move mode only: whether the overwrite policy leaves the destination alone.
bool should_abandon_move(const copy_options* options, const char* dest_name,
                         const struct stat* dest_status);
// Writes the overwrite question on standard error, without a newline.
void prompt_overwrite(const char* dest_name, const struct stat* dest_status);
// prompt_overwrite, then the answer from standard input: true for yes.
bool overwrite_confirmed(const char* dest_name, const struct stat* dest_status);
