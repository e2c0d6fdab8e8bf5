#include "install/install_file.h"

#include <error.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include "install/private_directory.h"
#include "install/strip_program.h"
#include "install/unprivileged.h"
#include "support/assertion.h"
#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/quote.h"


namespace {

// The metalog entry of a file that ended installed (or that -C left
// alone), from the status of what its name holds now. Until the commit
// step hands over the installed file's own status, taken here by name.
bool record_in_metalog(const copy_destination& dest) {
  if (settings.metalog_fd < 0) return true;
  struct stat st;
  if (fstatat(dest.dir_fd, dest.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error(0, errno, _("cannot stat %s"), quote_arg(dest.whole_name));
    return false;
  }
  return record_installed_file(dest.whole_name, st);
}

// -o or -g was given: without either, no change of owner is made at all.
bool owner_change_requested() {
  return settings.new_owner_id != static_cast<uid_t>(-1) || settings.new_group_id != static_cast<gid_t>(-1);
}

bool copy_for_install(const char* source, const copy_destination& dest,
                      const copy_options* options, copy_handover* handover) {
  bool copied_into_self;
  return copy_to_destination_at(source, dest, false, options, &copied_into_self, nullptr,
                                handover);
}

// What strip left of the copy, checked before anything more is done to it:
// a regular file of one link that still belongs to the copy's owner. Its
// metadata then goes through file; false after the message.
bool take_stripped_file(const private_directory& dir, const struct stat& copy_status,
                        const char* dest_name, unique_fd* fd, attribute_target* file) {
  *fd = unique_fd(open_to_inspect(dir.fd, dir.file));
  // strip may leave a file its owner cannot read: the name is then used,
  // inside a directory that nobody else can enter.
  const bool by_name = !fd->valid() && errno == EACCES;
  if (by_name)
    *fd = unique_fd(openat_above_stdio(dir.fd, dir.file, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat st;
  bool replaced = false;
  if (!fd->valid()) {
    // A link or nothing at all where the copy was.
    replaced = errno == ELOOP || errno == ENOENT;
    if (!replaced) error(0, errno, _("cannot open %s for reading"), quote_arg(dest_name));
  } else if (fstat(fd->get(), &st) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_arg(dest_name));
  } else {
    replaced = !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != copy_status.st_uid;
    if (!replaced) {
      *file = by_name ? attribute_target{-1, dir.fd, dir.file, false} : target_of_fd(fd->get());
      return true;
    }
  }
  if (replaced) error(0, 0, _("%s was replaced while being installed"), quote_arg(dest_name));
  return false;
}

// The steps after the copy, on the file given: the source's times again
// when strip ran or the source is no regular file, then owner and mode.
bool finish_installed_file(const attribute_target& file, const char* dest_name,
                           const struct stat& source_status, const copy_options* options) {
  // A regular source without strip already has its times from the copy.
  const bool set_times_again =
      options->keep_times && (settings.strip_requested || !S_ISREG(source_status.st_mode));
  if (set_times_again && !apply_source_times(&source_status, file, dest_name)) return false;
  return apply_owner_and_mode(file, dest_name);
}

// The engine's unchanged-destination hook, given install's settings.
bool unchanged_under_settings(int source_fd, const struct stat& source_status,
                              const copy_destination& dest, const copy_options* options) {
  return destination_unchanged(source_fd, source_status, dest, options, settings);
}

// The copy is replaced later, by rename: with --atomic, and with -C -s,
// which must first compare the stripped copy.
bool replacement_deferred() { return settings.atomic_requested || (settings.compare_requested && settings.strip_requested); }

// -s: the copy was made in a private directory; strip it there, check and
// finish what strip left, and put it in place (with -C, only when it
// differs from the destination).
bool strip_and_place(private_directory* dir, const char* source, const copy_destination& dest,
                     const copy_handover& copy, const struct stat& source_status,
                     const copy_options* options) {
  const char* dest_name = dest.whole_name;
  run_strip(dir->fd, dir->file);
  unique_fd fd;
  attribute_target file;
  if (!take_stripped_file(*dir, copy.status, dest_name, &fd, &file)) {
    remove_private_directory(dir, false);
    return false;
  }
  if (settings.compare_requested && copy.dest_existed && S_ISREG(copy.source_status.st_mode) &&
      destination_unchanged(fd.get(), source_status, dest, options, settings)) {
    remove_private_directory(dir, false);
    record_seen_file(options->written_dest_table, dest_name, &copy.dest_status);
    return true;
  }
  // A step that fails still leaves the copy in place, as it would be
  // without -s; with a deferred replacement, it leaves the destination.
  const bool finished = finish_installed_file(file, dest_name, source_status, options);
  struct stat placed;
  const bool placed_known = fstat(fd.get(), &placed) == 0;
  fd.close_now();
  if (replacement_deferred()) {
    bool in_place = false;
    if (finished) {
      cleanup_signals_held held;
      in_place = replace_destination_at(source, dest, copy, dir->fd, dir->file, options);
      remove_private_directory(dir, in_place);
    } else {
      remove_private_directory(dir, false);
    }
    if (!in_place) return false;
  } else if (!place_private_file(dir)) {
    error(0, errno, _("cannot create regular file %s"), quote_arg(dest_name));
    return false;
  }
  if (dir->removal_errno != 0) {
    char* leftover = name_beside(dest_name, dir->name);
    error(0, dir->removal_errno, _("cannot remove %s"), quote_arg(leftover));
    free(leftover);
    return false;
  }
  // A later operand that names this destination again is refused.
  if (placed_known) record_seen_file(options->written_dest_table, dest_name, &placed);
  return finished;
}

// --atomic without -s: the copy, made under a hidden name beside the
// destination, finished through its descriptor and renamed over it.
bool finish_and_rename(hidden_temporary* temp, const char* source, const copy_destination& dest,
                       const copy_handover& copy, const struct stat& source_status,
                       const copy_options* options) {
  unique_fd fd(copy.fd);
  bool ok = finish_installed_file(target_of_fd(fd.get()), dest.whole_name, source_status, options);
  if (!close_reporting(fd, dest.whole_name)) ok = false;
  bool placed = false;
  if (ok) {
    cleanup_signals_held held;
    placed = replace_destination_at(source, dest, copy, temp->parent_fd, temp->name, options);
    end_hidden_temporary(temp, placed);
  } else {
    end_hidden_temporary(temp, false);
  }
  return placed;
}

// The descriptor of a directory, from the child process that made it to
// its parent, with the offset of the destination's last component.
bool send_directory(int channel, int fd, long offset) {
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{&offset, sizeof offset};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof offset);
}

// The descriptor send_directory sent, or -1.
int receive_directory(int channel, long* offset) {
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{offset, sizeof *offset};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(channel, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof *offset))
    return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return move_fd_above_stdio(fd);
}

}  // namespace

void run_strip(int dir_fd, const char* name) {
  // The child must not write out what the parent has buffered: it would
  // then appear twice.
  fflush(stdout);
  // The name inside the private directory, which strip is run in: "./"
  // also keeps a name beginning with '-' from being read as an option.
  char* dotted = join_file_name(".", name, nullptr);
  pid_t pid = fork();
  if (pid < 0) error(fatal_error_status, errno, "%s", _("fork system call failed"));
  if (pid == 0) {
    restore_private_directory_signals();
    const char* program = settings.strip_program != nullptr ? settings.strip_program : "strip";
    char* argv[] = {const_cast<char*>(program), dotted, nullptr};
    if (fchdir(dir_fd) == 0) exec_from_start_directory(program, argv);
    if (settings.strip_program != nullptr)
      error(0, errno, _("cannot run strip program %s"), quote_arg(settings.strip_program));
    else
      error(0, errno, "%s", _("cannot run strip"));
    _exit(fatal_error_status);
  }
  int status;
  if (waitpid(pid, &status, 0) < 0) {
    int e = errno;
    // Not left running in the private directory that the exit removes.
    kill(pid, SIGKILL);
    if (settings.strip_program != nullptr)
      error(fatal_error_status, e, _("waiting for strip program %s"), quote_arg(settings.strip_program));
    error(fatal_error_status, e, "%s", _("waiting for strip"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (settings.strip_program != nullptr)
      error(fatal_error_status, 0, _("strip program %s terminated abnormally"), quote_arg(settings.strip_program));
    error(fatal_error_status, 0, "%s", _("strip process terminated abnormally"));
  }
  free(dotted);
}

bool apply_source_times(const struct stat* source_status, const attribute_target& file,
                        const char* name) {
  const timespec times[2] = {source_status->st_atim, source_status->st_mtim};
  if (set_times(file, times) != 0) {
    error(0, errno, _("cannot set time stamps for %s"), quote_arg(name));
    return false;
  }
  return true;
}

bool apply_owner_and_mode(const attribute_target& file, const char* name) {
  if (owner_change_requested() && set_owner(file, settings.new_owner_id, settings.new_group_id) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote_arg(name));
    return false;
  }
  mode_t mode;
  if (!mode_for_file(file, &mode) || set_mode(file, mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_arg(name));
    return false;
  }
  return true;
}

bool install_file_at(const char* source, const copy_destination& dest,
                     const copy_options* options) {
  struct stat source_status {};
  if (options->keep_times && stat(source, &source_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_arg(source));
    return false;
  }

  copy_handover copy;
  copy.defer_replacement = replacement_deferred();
  // Without -s the source itself is compared, before anything is made.
  if (settings.compare_requested && !settings.strip_requested) copy.unchanged = unchanged_under_settings;
  private_directory dir{};
  dir.fd = -1;
  hidden_temporary temp{};
  if (settings.strip_requested) {
    // strip works in a directory of its own, out of others' reach.
    if (!make_private_directory(dest.dir_fd, final_component(dest.name), dest.name, &dir)) {
      error(0, errno, _("cannot create regular file %s"), quote_arg(dest.whole_name));
      return false;
    }
    copy.create_dir_fd = dir.fd;
    copy.create_name = dir.file;
  } else if (settings.atomic_requested) {
    begin_hidden_temporary(dest.dir_fd, &temp);
    copy.create_dir_fd = dest.dir_fd;
    copy.create_name = temp.name;
    copy.created = &temp.created;
  }
  const bool copied = copy_for_install(source, dest, options, &copy);
  if (!copied || copy.left_alone) {
    remove_private_directory(&dir, false);
    if (settings.atomic_requested && !settings.strip_requested) end_hidden_temporary(&temp, false);
    return copied && record_in_metalog(dest);
  }
  char* backup = copy.backup_name;
  unique_fd fd(copy.fd);

  bool ok;
  if (settings.strip_requested) {
    dir.backup = backup;
    ok = close_reporting(fd, dest.whole_name);
    if (ok)
      ok = strip_and_place(&dir, source, dest, copy, source_status, options);
    else
      remove_private_directory(&dir, false);
  } else if (settings.atomic_requested) {
    copy.fd = fd.release();
    ok = finish_and_rename(&temp, source, dest, copy, source_status, options);
  } else {
    // install copies every source by its data, so the engine made a
    // regular copy and handed over its descriptor.
    module_assert("install", fd.valid());
    // Through the descriptor of the very file the copy made, whatever has
    // become of its name meanwhile.
    ok = finish_installed_file(target_of_fd(fd.get()), dest.whole_name, source_status, options);
    if (!close_reporting(fd, dest.whole_name)) ok = false;
  }
  free(backup);
  return ok && record_in_metalog(dest);
}

bool install_to_file(const char* source, const char* dest, const copy_options* options) {
  // The destination's directory is looked up once; where it cannot be
  // opened, the whole name meets the same failure, reported as always.
  const char* last = final_component(dest);
  unique_fd dir_fd;
  if (last != dest) {
    char* dir = dir_part(dest);
    dir_fd = unique_fd(open_directory_path(AT_FDCWD, dir));
    free(dir);
  }
  const copy_destination where =
      dir_fd.valid() ? copy_destination{dir_fd.get(), last, dest} : copy_destination{AT_FDCWD, dest, dest};
  return install_file_at(source, where, options);
}

bool install_into_directory(const char* source, const char* dir, int dir_fd,
                            const copy_options* options) {
  char* base = nullptr;
  char* dest = join_file_name(dir, final_component(source), &base);
  const copy_destination where =
      dir_fd == AT_FDCWD ? copy_destination{AT_FDCWD, dest, dest} : copy_destination{dir_fd, base, dest};
  bool ok = install_file_at(source, where, options);
  free(dest);
  return ok;
}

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
    } else if (wd_forking_child(&wd) &&
               !(channel[1].valid() && send_directory(channel[1].get(), dir_fd.get(), last))) {
      error(0, errno, _("cannot create directory %s"), dest);
      ok = false;
    }
  }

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
    if (last == -2 && channel[0].valid()) {
      dir_fd = unique_fd(receive_directory(channel[0].get(), &last));
      if (!dir_fd.valid()) last = 0;
    }
  }
  if (!ok) return false;
  if (last < 0) last = 0;
  const copy_destination where = dir_fd.valid() ? copy_destination{dir_fd.get(), dest + last, dest}
                                                : copy_destination{AT_FDCWD, dest + last, dest};
  return install_file_at(source, where, options);
}
