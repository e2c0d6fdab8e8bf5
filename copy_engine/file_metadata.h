// A file's times, owner and mode once its content is there: one sequence,
// times, then owner, then mode, for the engine's regular copies, its other
// entries and install's files, each with its own wording and strictness.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include "support/file_attributes.h"

struct copy_options;

// Access and modification time, with nanoseconds.
struct file_times {
  timespec access;
  timespec modification;
};

// The mode of a change that leaves the mode as it is.
constexpr mode_t mode_unchanged = static_cast<mode_t>(-1);

// What the sequence gives one file.
struct metadata_change {
  const file_times* times;  // null: left as they are
  uid_t owner;              // -1: left as it is
  gid_t group;              // -1: left as it is
  mode_t mode;              // the twelve permission bits, or mode_unchanged
  // The file's status before the change (null: not known). An owner and
  // group it has already are not given again, nor a mode it has already,
  // unless that mode has set-ID bits, which writing and a change of owner
  // clear.
  const struct stat* current;
};

// The messages of the steps, each naming the file.
enum metadata_message {
  message_preserving_times,        // "preserving times for %s"
  message_preserving_ownership,    // "failed to preserve ownership for %s"
  message_preserving_permissions,  // "preserving permissions for %s"
  message_setting_permissions,     // "setting permissions for %s"
  message_setting_time_stamps,     // "cannot set time stamps for %s"
  message_changing_ownership,      // "cannot change ownership of %s"
  message_changing_permissions,    // "cannot change permissions of %s"
};

// How a step's failure is reported, and whether it fails the file (the
// later steps are then not taken) or the sequence goes on.
struct metadata_rule {
  metadata_message message;
  bool fails_file;
};

struct metadata_rules {
  metadata_rule times;
  metadata_rule owner;
  metadata_rule mode;
  // A change of owner refused with EPERM or EINVAL passes without a word:
  // a caller without the privilege cannot give its files away.
  bool owner_refusal_silent;
};

// An installed file: every failure fails it, in install's words.
constexpr metadata_rules install_metadata_rules = {
    {message_setting_time_stamps, true},
    {message_changing_ownership, true},
    {message_changing_permissions, true},
    false,
};

// The rules of a copy as the options say: a failure of the times, of the
// owner or of kept bits fails it only with strict_keep; an explicit mode
// always does; a refused owner is silent unless running as the superuser.
metadata_rules copy_metadata_rules(const copy_options* options);
// The bits the options ask a copy's mode step for: the source's (keep_mode,
// move_mode) or the explicit mode; mode_unchanged when they ask for
// neither, and the bits creation withheld are the caller's to give back.
mode_t copy_mode_asked(const copy_options* options, mode_t source_mode);
// What a copy asks of the sequence as the options say: the source's times
// (keep_times; *times is filled for the change to point to), its owner and
// group (keep_owner), and mode, with the copy's status before the change.
metadata_change copy_metadata_change(const copy_options* options, const struct stat& source,
                                     mode_t mode, const struct stat* current, file_times* times);
// Whether the ownership change that just failed (errno) may pass silently.
bool ownership_failure_ignorable(const copy_options* options);

enum metadata_result {
  metadata_done,      // every step asked for was made
  metadata_reported,  // a step failed and was reported (or passed silently); the file stays
  metadata_failed,    // a step failed the file, after its message (errno: its error)
};

// Times, then owner, then mode, on file, naming it name in messages. Once
// a change of owner has failed and the sequence goes on, the mode loses
// its set-ID and sticky bits: they must not stay with an owner the file
// was not meant to have.
metadata_result apply_metadata(const attribute_target& file, const char* name,
                               const metadata_change& change, const metadata_rules& rules);
