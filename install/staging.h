// Where install makes a file before it becomes the destination, and how
// it gets there: one record per file, begun, then committed or abandoned.
// The records are in one registry, which an exit and the deadly signals
// clean up; files placed by rename are committed in batches, each with
// one wait for its data to reach the disk.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstddef>

#include "copy_engine/copy.h"
#include "support/descriptors.h"
#include "support/file_attributes.h"

enum stage_kind {
  // Under the destination's own name, once the engine has backed up or
  // removed the old one (install without -s or --atomic).
  stage_in_place,
  // A hidden file beside the destination, renamed over it (--atomic).
  stage_hidden_file,
  // A file inside a hidden directory beside the destination that only
  // the effective user can enter, where strip runs; renamed over the
  // destination (-s).
  stage_private_directory,
};

// One file on its way to its destination.
struct stage {
  stage_kind kind = stage_in_place;
  // The destination. Its names are the record's own copies; dir_fd is
  // not owned (while the file waits in a batch, the batch's).
  copy_destination dest{};
  // Not 0: the destination's directory could not be opened, for this
  // reason; nothing is made then, and the file fails as it would in place.
  int dir_errno = 0;
  const char* source_name = nullptr;  // as given, for the -v line
  const copy_options* options = nullptr;
  // The hidden file, or the private directory, in dest.dir_fd.
  char hidden[32] = {};
  // The private directory, and the file's name in it.
  unique_fd private_dir;
  const char* file_name = nullptr;
  // What the engine is asked, and says; in place, copy.fd is the copy.
  copy_handover copy;
  // The file made here for the engine to copy into; after strip, what
  // strip left (possibly a path descriptor).
  unique_fd fd;
  // Where the file's times, owner and mode go.
  attribute_target target{};
  // The finished file.
  struct stat file_status {};
  // 0: nothing made yet; 1: the private directory; 2: the file.
  volatile sig_atomic_t made = 0;
  // In the registry: an exit or a deadly signal removes what was made.
  volatile sig_atomic_t live = 0;
  // Complete, waiting in the batch for its rename.
  bool pending = false;
};

// May end the process: memory exhausted. A record for a file going to
// dest, whose directory could not be opened when dir_errno is not 0. The
// first record installs the signal handlers and the exit hook. A file of
// the pending batch with the same destination (or another directory) is
// committed first; *earlier_ok is false when that failed.
stage* stage_begin(stage_kind kind, const copy_destination& dest, int dir_errno,
                   const char* source_name, const copy_options* options, bool* earlier_ok);
// The file is finished. In place: closed and done. Otherwise its data
// starts on its way to the disk and it joins the pending batch, which is
// committed once full. False after the message (for this file, or for
// one of the batch committed with it).
bool stage_commit(stage* s);
// The one cleanup path: forgets the record and removes what it made,
// except a copy made in place, which stays as the last step left it.
// False after "cannot remove %s" for a hidden entry that stays.
bool stage_abandon(stage* s);
// -C found the destination as installing would leave it, with dest_status:
// it counts as installed, and the record is abandoned; false as there.
bool stage_leave_alone(stage* s, const struct stat& dest_status);
// Commits the pending batch: one wait for the data of its files, then
// their renames in the order they came. A failed wait fails each file
// with "writing %s". False when any file failed.
bool commit_pending_stages();

// Called once for each file that ended installed, or that -C left alone,
// with the destination's whole name and the status of the file now under
// it: the file counts as written by this run, and gets its metalog entry.
// False after "cannot write to metalog %s" (the file stays installed).
// May end the process: memory exhausted.
bool file_installed(const copy_options* options, const char* dest_whole_name,
                    const struct stat& status);

// Removes every entry of the directory dir_fd but keep (null: none),
// directories with all they hold, without following links; removed (may
// be null) is told the name of each entry removed. Only system calls
// apart from removed's: the signal handlers use it too.
void remove_entries_but(int dir_fd, const char* keep,
                        void (*removed)(const char* name, void* context), void* context);

// A fresh hidden name (".install-" and six letters or digits) in name,
// of size bytes (at least 16); the same generator for every hidden entry.
// Always true.
bool fresh_hidden_name(char* name, std::size_t size);

// Installs, once, the handlers of the deadly signals, which remove what
// the live records made and write out the metalog's waiting entries
// before the process dies of the signal, and the exit hook that finishes
// the records. The first record calls it; so does a metalog that keeps
// entries waiting.
void install_cleanup_handlers();

// Holds the signals those handlers catch off for its lifetime, so that a
// handler never undoes half of a step (a rename, a write of entries).
class cleanup_signals_held {
 public:
  cleanup_signals_held();
  ~cleanup_signals_held();
  cleanup_signals_held(const cleanup_signals_held&) = delete;
  cleanup_signals_held& operator=(const cleanup_signals_held&) = delete;

 private:
  sigset_t saved_;
};

// Called first thing: a write to a closed pipe fails with EPIPE instead of
// ending the process; the exit hook reports it.
void ignore_broken_pipe();
// In a child process about to run another program: the signal
// dispositions the process started with, nothing blocked.
void restore_start_signals();
