#include "install/install_file.h"

#include <error.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copy_engine/copy.h"
#include "directories/make_dirs.h"
#include "directories/savewd.h"
#include "install/compare.h"
#include "install/directory_hooks.h"
#include "install/metalog.h"
#include "install/staging.h"
#include "install/strip.h"
#include "install/unprivileged.h"
#include "support/assertion.h"
#include "support/descriptor_passing.h"
#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

// Where each file is made: -s strips in a private directory, --atomic
// copies into a hidden file; both are renamed over the destination.
stage_kind staging_kind() {
  if (settings.strip_requested) return stage_private_directory;
  if (settings.atomic_requested) return stage_hidden_file;
  return stage_in_place;
}

// -C: the one decision that a destination already is what installing
// would make of it, asked of the opened source (by the engine, before
// anything is made) or, with -s, of the stripped copy. The context is the
// settings record.
bool unchanged_for_install(const void* context, int file_fd, const struct stat& times_source,
                           const copy_destination& dest, const copy_options* options) {
  return destination_unchanged(file_fd, times_source, dest, options,
                               *static_cast<const install_settings*>(context));
}

// The engine copies the source into the stage. Without -s, -C's question
// is asked of the source.
bool copy_into_stage(stage* s, const copy_options* options) {
  if (settings.compare_requested && !settings.strip_requested) {
    s->copy.unchanged = unchanged_for_install;
    s->copy.unchanged_context = &settings;
  }
  bool copied_into_self;
  if (!copy_to_destination_at(s->source_name, s->dest, false, options, &copied_into_self, nullptr,
                              &s->copy))
    return false;
  if (s->copy.left_alone) return true;
  // install copies every source by its data, so the engine made a
  // regular copy: in place with its descriptor handed over, else in the
  // stage's own file. Its metadata goes through that descriptor, whatever
  // has become of its name meanwhile.
  const int fd = s->kind == stage_in_place ? s->copy.fd : s->fd.get();
  module_assert("install", fd >= 0);
  s->target = target_of_fd(fd);
  return true;
}

// -s: strip runs on the copy in the private directory; what it left is
// checked and becomes the file. With -C it is what is compared.
bool strip_stage(stage* s, const struct stat& source_status, const copy_options* options) {
  if (!settings.strip_requested || s->copy.left_alone) return true;
  // strip may replace the file: it is taken back by its name.
  if (!close_reporting(s->fd, s->dest.whole_name)) return false;
  run_strip(s->private_dir.get(), s->file_name);
  if (!take_stripped_file(s)) return false;
  if (settings.compare_requested && s->copy.dest_existed && S_ISREG(s->copy.source_status.st_mode) &&
      unchanged_for_install(&settings, s->fd.get(), source_status, s->dest, options))
    s->copy.left_alone = true;
  return true;
}

// The steps after the copy, through the stage's target: the source's
// times again when strip ran or the source is no regular file, then owner
// and mode; then the finished file's status, known without asking.
bool finish_stage(stage* s, const struct stat& source_status, const copy_options* options) {
  if (s->copy.left_alone) return true;
  const char* name = s->dest.whole_name;
  // A regular source without strip already has its times from the copy.
  const bool set_times_again =
      options->keep_times && (settings.strip_requested || !S_ISREG(source_status.st_mode));
  if (!apply_install_metadata(s->target, name, set_times_again ? &source_status : nullptr))
    return false;
  struct stat& st = s->file_status;
  // The metalog records its size and time as they are now.
  if (settings.metalog_fd >= 0) {
    if (fstat(s->kind == stage_in_place ? s->copy.fd : s->fd.get(), &st) == 0) return true;
    error(0, errno, _("cannot fstat %s"), quote_arg(name));
    return false;
  }
  // Else the file as made (or as strip left it), with what these steps
  // gave it.
  if (!settings.strip_requested) st = s->copy.status;
  st.st_mode = (st.st_mode & S_IFMT) | settings.file_mode;
  if (settings.new_owner_id != static_cast<uid_t>(-1)) st.st_uid = settings.new_owner_id;
  if (settings.new_group_id != static_cast<gid_t>(-1)) st.st_gid = settings.new_group_id;
  if (options->keep_times) {
    st.st_atim = s->copy.source_status.st_atim;
    st.st_mtim = s->copy.source_status.st_mtim;
  }
  return true;
}

}  // namespace

bool apply_install_metadata(const attribute_target& file, const char* name,
                            const struct stat* times_source) {
  file_times times{};
  if (times_source != nullptr) times = {times_source->st_atim, times_source->st_mtim};
  mode_t mode = settings.file_mode;
  // The mode is known before the sequence; a status it needs that cannot
  // be read fails the mode step, after the times and the owner.
  const bool mode_known = mode_for_file(file, &mode);
  const int mode_errno = errno;
  const metadata_change change{times_source != nullptr ? &times : nullptr, settings.new_owner_id,
                               settings.new_group_id, mode_known ? mode : mode_unchanged, nullptr};
  if (apply_metadata(file, name, change, install_metadata_rules) == metadata_failed) return false;
  if (mode_known) return true;
  error(0, mode_errno, _("cannot change permissions of %s"), quote_arg(name));
  return false;
}

bool install_file_at(const char* source, const copy_destination& dest, int dir_errno,
                     const copy_options* options) {
  struct stat source_status {};
  if (options->keep_times && stat(source, &source_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_arg(source));
    return false;
  }
  bool earlier_ok;
  stage* s = stage_begin(staging_kind(), dest, dir_errno, source, options, &earlier_ok);
  if (!copy_into_stage(s, options) || !strip_stage(s, source_status, options) ||
      !finish_stage(s, source_status, options)) {
    stage_abandon(s);
    return false;
  }
  if (s->copy.left_alone) return stage_leave_alone(s, s->copy.dest_status) && earlier_ok;
  return stage_commit(s) && earlier_ok;
}

bool install_to_file(const char* source, const char* dest, const copy_options* options) {
  // The destination's directory is looked up once. Where it cannot be
  // opened, nothing is made: the file fails as it would in place.
  const char* last = final_component(dest);
  unique_fd dir_fd;
  int dir_errno = 0;
  if (last != dest) {
    char* dir = dir_part(dest);
    dir_fd = unique_fd(open_directory_path(AT_FDCWD, dir));
    dir_errno = dir_fd.valid() ? 0 : errno;
    free(dir);
  }
  const copy_destination where =
      dir_fd.valid() || last == dest ? copy_destination{dir_fd.valid() ? dir_fd.get() : AT_FDCWD, last, dest}
                                     : copy_destination{AT_FDCWD, dest, dest};
  const bool ok = install_file_at(source, where, dir_errno, options);
  // Nothing waits on the directory once it is closed.
  return commit_pending_stages() && ok;
}

bool file_destination_allowed(const char* dest) {
  return destination_allowed(dest) && set_id_bits_allowed(dest);
}

bool install_into_directory(const char* source, const char* dir, int dir_fd,
                            const copy_options* options) {
  char* base = nullptr;
  char* dest = join_file_name(dir, final_component(source), &base);
  if (!file_destination_allowed(dest)) {
    free(dest);
    return false;
  }
  // A directory its caller could not open: why, from a second try, which
  // is used should it succeed.
  unique_fd reopened;
  int dir_errno = 0;
  if (dir_fd == AT_FDCWD) {
    reopened = unique_fd(open_directory_path(AT_FDCWD, dir));
    dir_errno = reopened.valid() ? 0 : errno;
    dir_fd = reopened.valid() ? reopened.get() : AT_FDCWD;
  }
  const copy_destination where =
      dir_fd == AT_FDCWD ? copy_destination{AT_FDCWD, dest, dest} : copy_destination{dir_fd, base, dest};
  bool ok = install_file_at(source, where, dir_errno, options);
  if (reopened.valid() && !commit_pending_stages()) ok = false;
  free(dest);
  return ok;
}

namespace {

// What the child that made the leading directories hands back with the
// last one: where its name begins in the destination, and how many
// metalog entries it could not write.
struct made_directories {
  long last;
  unsigned long lost_entries;
};

}  // namespace

bool install_with_leading_dirs(const char* source, char* dest, const copy_options* options) {
  // With both names absolute, nothing later depends on the working
  // directory, so the changes into the leading directories may stay.
  const bool must_return = !(source[0] == '/' && dest[0] == '/');
  saved_wd wd;
  wd_init(&wd);
  if (!must_return) wd_finish(&wd);

  // When the start directory cannot be opened, a child process makes the
  // directories; it hands back the last one it made and checked.
  unique_fd channel[2];
  if (must_return) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
      channel[0] = unique_fd(move_fd_above_stdio(fds[0]));
      channel[1] = unique_fd(move_fd_above_stdio(fds[1]));
    }
  }

  bool ok = true;
  void* hook_arg = const_cast<copy_options*>(options);
  const unsigned long lost = metalog_write_failures();
  long last = make_ancestors(dest, &wd, make_leading_directory, hook_arg);
  if (last == -1) {
    error(0, errno, _("cannot create directory %s"), dest);
    ok = false;
  }

  // The directory made and checked, found again only through this
  // descriptor, never by its name.
  unique_fd dir_fd;
  if (last > 0 && must_return) {
    dir_fd = unique_fd(open_directory_path(AT_FDCWD, "."));
    if (!dir_fd.valid()) {
      error(0, errno, _("cannot create directory %s"), dest);
      ok = false;
    } else if (wd_forking_child(&wd)) {
      const made_directories made{last, metalog_write_failures() - lost};
      if (!(channel[1].valid() && send_descriptor(channel[1].get(), dir_fd.get(), &made, sizeof made))) {
        error(0, errno, _("cannot create directory %s"), dest);
        ok = false;
      }
    }
  }

  int dir_errno = 0;
  if (must_return) {
    int r = wd_restore(&wd, ok ? install_success : install_failure);
    int restore_errno = errno;
    wd_finish(&wd);
    // A child process did the work, failed and said why.
    if (r > 0) return false;
    if (r < 0 && ok) {
      error(0, restore_errno, _("cannot create directory %s"), dest);
      return false;
    }
    if (last == -2) {
      // The directory the child made comes only through the channel.
      made_directories made{};
      if (channel[0].valid()) dir_fd = unique_fd(receive_descriptor(channel[0].get(), &made, sizeof made));
      if (!dir_fd.valid()) dir_errno = errno != 0 ? errno : EBADF;
      last = made.last;
      // The entries it could not write fail the operand here.
      count_metalog_write_failures(made.lost_entries);
    }
  }
  if (!ok) return false;
  // Without leading directories, or with the working directory left in
  // the last one, the current directory is the destination's.
  const copy_destination where =
      dir_fd.valid()    ? copy_destination{dir_fd.get(), dest + last, dest}
      : dir_errno == 0 ? copy_destination{AT_FDCWD, dest + (last > 0 ? last : 0), dest}
                       : copy_destination{AT_FDCWD, dest, dest};
  ok = install_file_at(source, where, dir_errno, options);
  return commit_pending_stages() && ok;
}
