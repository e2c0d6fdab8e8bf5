// Finding and starting a program along PATH as from the directory the
// process started in, whatever directory the child that runs it is in.
#pragma once

// Opens the directory the process started in (O_PATH, above the standard
// descriptors), once, before any change of directory. Later lookups take
// empty and relative PATH entries from it.
void remember_start_directory();

// For a child process that is about to run PROGRAM: replaces the process
// image with PROGRAM and argument vector argv. A PROGRAM without a slash is
// searched along PATH as from the start directory (an empty or relative
// entry means the start directory, and is skipped when it could not be
// opened; an unset PATH keeps the C library's default search); a PROGRAM
// with a slash is run as given, a relative one from the start directory.
// Works whatever the child's working directory is. Returns only on failure,
// with errno set as execvp would leave it (EACCES remembered over ENOENT,
// ENOEXEC run through /bin/sh as execvp does).
void exec_from_start_directory(const char* program, char* const argv[]);
