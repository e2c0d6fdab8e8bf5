// File-name routines and directory listings.
#pragma once

#include <dirent.h>

#include <cstddef>

// Start of the last component of name (trailing slashes stay attached).
const char* final_component(const char* name);
char* final_component(char* name);
// Length of name without trailing slashes; the two-slash root counts 2.
std::size_t final_component_length(const char* name);
// Length of the directory part of name without trailing slashes.
std::size_t dir_prefix_length(const char* name);
// New string: the directory part of name, or ".".
// May end the process: memory exhausted (also join_file_name).
char* dir_part(const char* name);
// New string: dir and base joined by one slash; *base_out, when given,
// points at base inside the result.
char* join_file_name(const char* dir, const char* base, char** base_out);
// New string: name with its last component replaced by sibling, the name
// of another entry of the same directory as the caller would write it.
// May end the process: memory exhausted.
char* name_beside(const char* name, const char* sibling);
// Whether both names are the same entry of the same directory.
// May end the process: a directory part that cannot be examined, at
// fatal_error_status; memory exhausted.
bool same_dir_entry(const char* name_a, const char* name_b);
// New block of the entry names of a directory, each NUL-terminated, ended
// by an empty name; null with errno on failure.
// May end the process: memory exhausted.
char* list_dir_names(const char* directory);

// Reads the next entry of a directory stream (readdir, errno 0 at the
// end); tests put in one that fails part-way through a directory.
extern dirent* (*read_dir_entry)(DIR* dir);
