// A directory only the effective user can enter, made beside a
// destination under a hidden name: the copy is made and stripped inside
// it, out of reach of whoever else can write the destination's directory.
#pragma once

#include <signal.h>

// One private directory with its one file, and what to undo should the
// install end before the file is in place.
struct private_directory {
  int parent_fd;        // the destination's directory (not owned)
  char name[32];        // hidden name in parent_fd
  int fd;               // the private directory, open for reading
  const char* file;     // the file made in it, relative to fd
  const char* dest;     // the destination, relative to parent_fd
  const char* backup;   // the old destination's backup beside it, or null
  int removal_errno;    // why the directory could not be removed; 0 when it was
};

// Makes a private directory in parent_fd, to hold file; false with errno.
// Until it is removed, an exit or a SIGINT, SIGTERM, SIGHUP, SIGPIPE or
// SIGXFSZ removes it (and puts the backup back) first.
bool make_private_directory(int parent_fd, const char* file, const char* dest,
                            private_directory* dir);
// Removes the file, anything else left inside, and the directory; and,
// unless the file was put in place, puts the backup back. Failures are
// ignored: there is nothing left to undo them with.
void remove_private_directory(private_directory* dir, bool file_in_place);
// Renames the file to the destination's name and removes the directory
// (or, when the rename fails, puts the backup back); false with errno.
bool place_private_file(private_directory* dir);
// In a child process: the signals that remove the directory are back to
// what they were before it was made.
void restore_private_directory_signals();

// A file made beside the destination under a hidden name, to be renamed
// over it once complete.
struct hidden_temporary {
  int parent_fd;                   // the destination's directory (not owned)
  char name[32];                   // hidden name in parent_fd
  volatile sig_atomic_t created;   // 1 once the file exists
};
// Chooses a fresh hidden name in parent_fd for a file that its creator
// marks as created; from then until end_hidden_temporary, an exit or one
// of the signals above removes it first.
void begin_hidden_temporary(int parent_fd, hidden_temporary* temp);
// Removes the file unless it was placed (renamed away), and forgets it.
void end_hidden_temporary(hidden_temporary* temp, bool placed);

// Holds the cleanup signals off while a private directory or temporary is
// dealt with, so that a handler never undoes half of what is being done.
class cleanup_signals_held {
 public:
  cleanup_signals_held();
  ~cleanup_signals_held();
  cleanup_signals_held(const cleanup_signals_held&) = delete;
  cleanup_signals_held& operator=(const cleanup_signals_held&) = delete;

 private:
  sigset_t saved_;
};
