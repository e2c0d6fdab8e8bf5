// The steps install takes for one file: copy, strip, time stamps, owner,
// mode (the hooks that create leading directories are in
// directory_hooks.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "install/settings.h"
#include "support/file_attributes.h"

struct copy_options;
struct copy_destination;

// Installs source as dest, whose directory is opened once: everything
// after that is done relative to it.
// May end the process: memory exhausted; a failure of strip (each of the
// install_ routines below).
bool install_to_file(const char* source, const char* dest, const copy_options* options);
// Before anything is done for a file to be installed as dest: inside the
// staging directory, and no set-ID bit for an owner unknown here. False
// after the message.
// May end the process: memory exhausted.
bool file_destination_allowed(const char* dest);
// Installs source into the directory dir, open as dir_fd (AT_FDCWD when it
// could not be opened: then nothing is made, and the file fails as it
// would in place), once file_destination_allowed said yes.
bool install_into_directory(const char* source, const char* dir, int dir_fd,
                            const copy_options* options);
// dest is modified while the leading directories are made.
bool install_with_leading_dirs(const char* source, char* dest, const copy_options* options);
// Installs source under a destination relative to a directory
// descriptor, in five steps: begin its stage, copy into it, strip it when
// asked, finish its metadata, then abandon it when -C found the
// destination unchanged, else commit it (a file renamed into place may
// wait in the pending batch: the callers above commit that before they
// return). dir_errno not 0: the destination's directory could not be
// opened, for that reason; dest is then the whole name, only examined.
bool install_file_at(const char* source, const copy_destination& dest, int dir_errno,
                     const copy_options* options);
// The engine's one sequence for an installed file: the times of
// times_source (null: left as they are), then -o/-g, then the mode -m
// gives; "cannot set time stamps for %s", "cannot change ownership of
// %s", "cannot change permissions of %s". Without -o and -g no change of
// owner is made at all.
bool apply_install_metadata(const attribute_target& file, const char* name,
                            const struct stat* times_source);

