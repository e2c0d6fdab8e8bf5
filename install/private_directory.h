// A directory only the effective user can enter, made beside a
// destination under a hidden name: the copy is made and stripped inside
// it, out of reach of whoever else can write the destination's directory.
#pragma once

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
// Until it is removed, an exit or a SIGINT, SIGTERM, SIGHUP or SIGPIPE
// removes it (and puts the backup back) first.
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
