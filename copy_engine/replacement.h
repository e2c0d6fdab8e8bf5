// Putting a finished file in place of a destination: by exchanging the
// two, so that the destination's name never goes missing and the old
// file itself, by rename, becomes the backup. A backup is never a copy.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// One finished file to be put in place of a destination.
struct replacement {
  int dest_dir_fd;              // the destination's directory
  const char* dest_name;        // relative to dest_dir_fd
  const char* dest_whole_name;  // as the caller wrote it, for messages
  int staged_dir_fd;            // the directory holding the finished file
  const char* staged_name;      // relative to staged_dir_fd
  bool dest_existed;            // when the copy began
  // The destination examined then (device, inode): of the name itself,
  // or, where that name was a symbolic link that was followed, of the
  // file it led to.
  struct stat dest_status;
  const char* backup_name;       // relative to dest_dir_fd; null: no backup
  const char* backup_whole_name; // for messages
  // A fresh hidden name in dest_dir_fd, for the old file while it moves;
  // fills name (size bytes) and returns true, or false with errno. Used
  // only where the exchange is not supported; a name found taken is
  // asked for again.
  bool (*fresh_hidden_name)(char* name, std::size_t size);
};

enum replacement_outcome {
  replacement_done,
  // The message is out; the destination is as it was, or the message
  // names where its old file was left.
  replacement_failed_reported,
  // Nothing was reported and nothing changed; error_number says why.
  // replace_destination reports its own failures and never gives it; a
  // caller's steps around it share the result.
  replacement_failed,
};

struct replacement_result {
  replacement_outcome outcome;
  int error_number;  // replacement_failed only
  // Done with the old file under the backup name (false when the
  // destination had vanished, or no backup was asked for).
  bool backed_up;
};

// Puts the staged file in place of the destination, never by copying:
// - no destination when the copy began, or none any more: renamed in
//   without replacing what appeared meanwhile ("cannot create regular
//   file %s");
// - no backup wanted: renamed over the destination ("cannot replace %s");
// - a backup: exchanged with the destination ("cannot replace %s"); what
//   the exchange brought back must be the destination examined ("%s was
//   replaced while being installed", exchanged back), and is renamed to
//   the backup name ("cannot backup %s", exchanged back). Where the file
//   system cannot exchange: a second hidden link to the old file, or,
//   where links are refused, the old file renamed to a second hidden name
//   for the moment the staged file goes in.
// Prints no -v line: the caller announces the file once it is in place.
// May end the process: memory exhausted.
replacement_result replace_destination(const replacement& r);
