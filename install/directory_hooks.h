// install's hooks for directory creation: making one leading directory,
// announcing a directory made, and recording directories in the metalog.
// The void* argument of each is the copy_options record.
#pragma once

#include <sys/stat.h>

// mkdir(component, 0755) in the current directory; a directory made is
// announced (-v) and recorded in the metalog under name_so_far. 0, or -1
// with errno.
// May end the process: memory exhausted.
int make_leading_directory(const char* name_so_far, const char* component, void* options);
// "creating directory %s" with -v.
void announce_created_directory(const char* name, void* options);
// A directory operand of -d given its owner and mode, with its status
// then: its metalog entry. False after the message.
// May end the process: memory exhausted.
bool record_directory_operand(const char* name, const struct stat& st, void* options);
