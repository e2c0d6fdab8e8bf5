// -C's view of extended attributes: which of a destination's would not be
// on a file that install makes anew in the same directory.
#pragma once

// May end the process: memory exhausted.
// True when the opened destination file_fd carries no attribute that a
// new file would lack: none named user.*, trusted.* or
// security.capability; an access ACL exactly when the directory's default
// ACL gives a new file one, and then with the same named-user and
// named-group entries and the same owning-group entry as the default (the
// owner, mask and other entries follow the mode, which is compared
// apart). Other security.* attributes (labels the system gives every new
// file) and other system.* attributes do not count. dir_fd is the
// destination's directory, a path descriptor (O_PATH) or any other. A
// failure to read counts as a difference.
bool extended_attributes_unchanged(int file_fd, int dir_fd);

