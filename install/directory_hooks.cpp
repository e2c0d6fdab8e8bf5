/*
 * Carries out and reports directory creation: a successful mkdir leads first to the verbose
 * message, then to the metalog entry.
 */
#include "install/directory_hooks.h"

#include <error.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "copy_engine/copy.h"
#include "install/metalog.h"
#include "install/settings.h"
#include "support/i18n.h"
#include "support/quote.h"

int make_leading_directory(const char* name_so_far, const char* component, void* options) {
  int r = mkdir(component, 0755);
  // Returning before any other call keeps mkdir's errno for the caller, and a directory that was
  // not made is neither announced nor recorded.
  if (r != 0) return r;
  announce_created_directory(name_so_far, options);
  record_new_directory(AT_FDCWD, component, name_so_far);
  return r;
}

void announce_created_directory(const char* name, void* options) {
  if (static_cast<const copy_options*>(options)->verbose)
    error(0, 0, _("creating directory %s"), quote_arg(name));
}

bool record_directory_operand(const char* name, const struct stat& st, void*) {
  return record_directory(name, st, true);
}
