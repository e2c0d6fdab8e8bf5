// -U: owners and groups recorded instead of given, the names accepted for
// accounts that exist only where the package goes, and the guards that
// keep set-ID bits from going to the wrong owner.
#pragma once

#include <sys/stat.h>

#include "support/file_attributes.h"

// Whether text may name an account that does not exist here: 1 to 32
// bytes of ASCII letters, digits, '.', '_' and '-', not beginning with
// '-'; a final '$' is allowed.
bool portable_account_name(const char* text);

// With -U, a file's set-user-ID bit (set-group-ID bit) for an owner
// (group) recorded by name alone is refused: an archive tool gives a name
// it does not know to user (group) 0. Made before anything is done to
// the destination; false after the message naming it.
bool set_id_bits_allowed(const char* dest_whole_name);

// The mode an installed file is given: settings.file_mode, less, when
// root installs with -U, a set-user-ID bit whose recorded owner is not
// the file's owner and a set-group-ID bit whose recorded group is not
// the file's group (the metalog still records settings.file_mode).
mode_t mode_for_file(const struct stat& file_status);
// The same for a file known by target; its status is read only when
// such a bit is in question. False with errno when it cannot be read.
bool mode_for_file(const attribute_target& file, mode_t* mode);
