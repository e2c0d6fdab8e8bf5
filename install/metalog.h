// The metalog of -M: one line in the mtree format for each file and
// directory this run installed, appended in writes of whole lines, so
// that the many install processes of a parallel make can share one file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "install/settings.h"

// name made absolute from start_dir (absolute; null when it could not be
// had), with ".", ".." and repeated slashes resolved by the text alone:
// "/" or "/a/b". Null for a relative name without a start_dir. The
// caller frees the result.
// May end the process: memory exhausted.
char* normalised_absolute_name(const char* start_dir, const char* name);
// The part of name (absolute, normalised) below root (the same): "" for
// root itself, else what follows root and its slash; null when name lies
// outside root.
const char* name_below(const char* name, const char* root);
// How the metalog writes a name below the staging directory: "." for the
// directory itself, else "./" and the name, with every byte outside
// 0x21-0x7e and each of \ # * ? [ = as a backslash and three octal digits.
// The caller frees the result.
// May end the process: memory exhausted.
char* metalog_entry_name(const char* below);
// One whole entry, newline included: the name (as metalog_entry_name),
// the type, owner and group (name and number, or either alone), the mode
// in octal and, for a file, its size and modification time. The caller
// frees the result.
// May end the process: memory exhausted.
char* metalog_line(const char* below, bool directory, const recorded_account& owner,
                   const recorded_account& group, mode_t mode, const struct stat& st);

// May end the process: once the checks of options and operands are done,
// before the first operand. When a metalog or a staging directory is in
// use, the start directory is looked up (a failure only matters to
// relative names), settings.destdir becomes destdir_text made absolute
// and normalised ("cannot make %s absolute"), and the metalog is opened
// for appending, created when missing with mode 0666 less start_umask
// ("cannot open metalog %s").
void prepare_metalog(const char* destdir_text, mode_t start_umask);

// Before anything is done for an operand whose destination is
// whole_name (as the caller wrote it, relative to the start directory):
// it can be made absolute, and lies inside the staging directory. False
// after the message.
bool destination_allowed(const char* whole_name);

// The entry of a file that ended installed under whole_name (or that -C
// left alone there), st being its status as installed: its owner and
// group as recorded (-U) or as they are, the mode install gave it, its
// size and modification time. Nothing without a metalog, nor for a name
// outside the staging directory. False after "cannot write to metalog
// %s" (the file stays installed), for this entry or for waiting ones
// that went out with it.
// May end the process: memory exhausted.
bool record_installed_file(const char* whole_name, const struct stat& st);
// The same for a directory this run made or gave an owner or mode;
// named: a directory operand of -d, which -o and -g apply to (with -U,
// the others are recorded as root's).
// May end the process: memory exhausted.
bool record_directory(const char* whole_name, const struct stat& st, bool named);

// The same for a directory just made as name in dir_fd (its status is
// taken there, not following a link), known as whole_name; not a
// directory operand. False after the message.
// May end the process: memory exhausted.
bool record_new_directory(int dir_fd, const char* name, const char* whole_name);

// The entries still waiting go out now (a regular metalog gathers them
// into writes of up to PIPE_BUF bytes); called once the last operand is
// done. False after "cannot write to metalog %s".
bool write_metalog_entries();
// The same from a signal handler, without a message; errno is kept.
void write_metalog_entries_on_signal();

// How many entries could not be written so far: an operand whose count
// rose has failed.
unsigned long metalog_write_failures();
// Entries that a child process could not write count as this process's.
void count_metalog_write_failures(unsigned long n);
