/*
 * Gives a file its times, owner and mode, in that order, and turns copy options into the change
 * and the rules that drive the sequence. A metadata_change says what to set, a metadata_rules says
 * how each failure is worded and whether it ends the sequence; apply_metadata takes both and skips
 * steps not asked for. errno carries state between the parts: the ownership tests read it, and a
 * result other than metadata_done leaves it at the last failure noted.
 */
#include "copy_engine/file_metadata.h"

#include <error.h>

#include <cerrno>

#include "copy_engine/copy_options.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

// Refusals an unprivileged change of owner must expect.
bool refused_owner(int error_number) { return error_number == EPERM || error_number == EINVAL; }

void report(metadata_message message, int error_number, const char* name) {
  const char* quoted = quote_arg(name);
  switch (message) {
    case message_preserving_times:
      error(0, error_number, _("preserving times for %s"), quoted);
      break;
    case message_preserving_ownership:
      error(0, error_number, _("failed to preserve ownership for %s"), quoted);
      break;
    case message_preserving_permissions:
      error(0, error_number, _("preserving permissions for %s"), quoted);
      break;
    case message_setting_permissions:
      error(0, error_number, _("setting permissions for %s"), quoted);
      break;
    case message_setting_time_stamps:
      error(0, error_number, _("cannot set time stamps for %s"), quoted);
      break;
    case message_changing_ownership:
      error(0, error_number, _("cannot change ownership of %s"), quoted);
      break;
    case message_changing_permissions:
      error(0, error_number, _("cannot change permissions of %s"), quoted);
      break;
  }
}

bool owner_asked(const metadata_change& c) {
  if (c.owner == static_cast<uid_t>(-1) && c.group == static_cast<gid_t>(-1)) return false;
  if (c.current == nullptr) return true;
  // An id of -1 must be excluded first, as it would differ from the current one. One difference is
  // enough: 1000:50 asked over 1000:100 gives true, and both ids then go to set_owner.
  return (c.owner != static_cast<uid_t>(-1) && c.owner != c.current->st_uid) ||
         (c.group != static_cast<gid_t>(-1) && c.group != c.current->st_gid);
}

bool mode_asked(const metadata_change& c, mode_t mode) {
  if (mode == mode_unchanged) return false;
  // The mask drops the file type, so a status of 0100644 matches an asked 0644 and the step is
  // skipped.
  return c.current == nullptr || (c.current->st_mode & 07777) != mode ||
         (mode & (S_ISUID | S_ISGID)) != 0;
}

}  // namespace

bool ownership_failure_ignorable(const copy_options* options) {
  return refused_owner(errno) && !options->running_as_superuser;
}

metadata_rules copy_metadata_rules(const copy_options* options) {
  const bool strict = options->strict_keep;
  // Same precedence as in copy_mode_asked, so that the wording matches the bits being set.
  const bool explicit_mode =
      options->use_explicit_mode && !options->keep_mode && !options->move_mode;
  return {
      {message_preserving_times, strict},
      {message_preserving_ownership, strict},
      explicit_mode ? metadata_rule{message_setting_permissions, true}
                    : metadata_rule{message_preserving_permissions, strict},
      !options->running_as_superuser,
  };
}

mode_t copy_mode_asked(const copy_options* options, mode_t source_mode) {
  if (options->keep_mode || options->move_mode) return source_mode & 07777;
  if (options->use_explicit_mode) return options->explicit_mode;
  return mode_unchanged;
}

metadata_change copy_metadata_change(const copy_options* options, const struct stat& source,
                                     mode_t mode, const struct stat* current, file_times* times) {
  *times = {source.st_atim, source.st_mtim};
  return {
      .times = options->keep_times ? times : nullptr,
      .owner = options->keep_owner ? source.st_uid : static_cast<uid_t>(-1),
      .group = options->keep_owner ? source.st_gid : static_cast<gid_t>(-1),
      .mode = mode,
      .current = current,
  };
}

metadata_result apply_metadata(const attribute_target& file, const char* name,
                               const metadata_change& change, const metadata_rules& rules) {
  metadata_result result = metadata_done;
  int failure = 0;
  // Notes the failure (errno) of a step; true when it fails the file.
  auto failed = [&](const metadata_rule& rule, bool reported) {
    // Saved before reporting, which may change errno.
    failure = errno;
    if (reported) report(rule.message, failure, name);
    result = rule.fails_file ? metadata_failed : metadata_reported;
    errno = failure;
    return rule.fails_file;
  };

  if (change.times != nullptr) {
    const timespec times[2] = {change.times->access, change.times->modification};
    if (set_times(file, times) != 0 && failed(rules.times, true)) return result;
  }
  mode_t mode = change.mode;
  if (owner_asked(change) && set_owner(file, change.owner, change.group) != 0) {
    const bool silent = rules.owner_refusal_silent && refused_owner(errno);
    // A silent refusal swaps in a rule that never fails the file, so even strict_keep lets it
    // pass, as metadata_reported.
    if (failed(silent ? metadata_rule{rules.owner.message, false} : rules.owner, !silent))
      return result;
    // Without the test, clearing bits would turn mode_unchanged into an ordinary value, and the
    // next step would set it. An asked 04755 becomes 0755 here.
    if (mode != mode_unchanged) mode &= ~set_id_and_sticky_bits;
  }
  if (mode_asked(change, mode) && set_mode(file, mode) != 0 && failed(rules.mode, true))
    return result;
  // Later steps that succeed do not reset result, but may have disturbed errno.
  if (result != metadata_done) errno = failure;
  return result;
}
