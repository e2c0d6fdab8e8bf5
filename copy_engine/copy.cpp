// The copy engine's entry point and its decision procedure for one entry:
// find out what source and destination are, refuse the dangerous cases,
// back up or remove what is replaced, create the new entry by the means
// its type and the options call for, give it its metadata, and undo the
// backup when anything fails after the destination was touched.
#include "copy_engine/copy.h"

#include <error.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "copy_engine/copy_tables.h"
#include "copy_engine/file_data.h"
#include "copy_engine/same_file.h"
#include "copy_engine/time_resolution.h"
#include "support/assertion.h"
#include "support/backup.h"
#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/file_attributes.h"
#include "support/file_identity.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/quote.h"
#include "support/yes_no.h"

namespace {

struct free_deleter {
  void operator()(void* block) const noexcept { std::free(block); }
};
using owned_chars = std::unique_ptr<char, free_deleter>;

// One directory being copied; the chain runs from the innermost outwards.
struct ancestor_dir {
  const ancestor_dir* parent;
  ino_t inode;
  dev_t device;
};

// The two names of the latest copy_to_destination call, for the messages
// that must name the whole operation.
const char* top_source_name;
const char* top_dest_name;

bool directory_in_ancestry(const struct stat* source_status, const ancestor_dir* ancestors) {
  for (const ancestor_dir* a = ancestors; a; a = a->parent)
    if (a->inode == source_status->st_ino && a->device == source_status->st_dev) return true;
  return false;
}

// The largest buffer a link's target is read into: the largest size of
// the 32-bit systems the engine was first written for, kept so that a
// target of absurd length ends in "memory exhausted" the same way.
constexpr std::size_t largest_link_buffer = 2147483647;

// The target of a symbolic link (name relative to dir_fd) as a new string,
// or null with errno set. May end the process: memory exhausted.
char* read_link_target(int dir_fd, const char* name, off_t size_hint) {
  std::size_t size =
      size_hint >= 0 && size_hint < 1024 ? static_cast<std::size_t>(size_hint) + 1 : 1025;
  for (;;) {
    char* buffer = static_cast<char*>(alloc_or_die(size));
    ssize_t length = dir_fd == AT_FDCWD ? readlink(name, buffer, size)
                                        : readlinkat(dir_fd, name, buffer, size);
    if (length < 0 && errno != ERANGE) {
      int saved = errno;
      std::free(buffer);
      errno = saved;
      return nullptr;
    }
    if (length >= 0 && static_cast<std::size_t>(length) < size) {
      buffer[length] = '\0';
      return buffer;
    }
    std::free(buffer);
    if (size <= largest_link_buffer / 2)
      size *= 2;
    else if (size < largest_link_buffer)
      size = largest_link_buffer;
    else
      die_memory_exhausted();
  }
}

// Status of a name (relative to dir_fd) as the link-following mode asks:
// without following a final symbolic link for follow_never, else
// following it.
int status_by_follow_mode(int dir_fd, const char* name, const copy_options* options,
                          struct stat* status) {
  if (options->link_following == follow_never) return link_status_at(dir_fd, name, status);
  return dir_fd == AT_FDCWD ? stat(name, status) : fstatat(dir_fd, name, status, 0);
}

// The calls on a destination relative to its directory. The plain calls
// stand for the current directory, as everywhere else in the engine.
int unlink_at(int dir_fd, const char* name) {
  return dir_fd == AT_FDCWD ? unlink(name) : unlinkat(dir_fd, name, 0);
}

int rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  return from_dir == AT_FDCWD && to_dir == AT_FDCWD ? rename(from, to)
                                                      : renameat(from_dir, from, to_dir, to);
}

void announce_removal(const copy_options* options, const char* name) {
  if (options->verbose) std::printf(_("removed %s\n"), quote_arg(name));
}

// unlink of name relative to dir_fd with its diagnostic, which names
// whole_name; a name that is already gone counts as removed when
// absent_ok.
bool remove_name(int dir_fd, const char* name, const char* whole_name, bool absent_ok) {
  if (unlink_at(dir_fd, name) == 0 || (absent_ok && errno == ENOENT)) return true;
  error(0, errno, _("cannot remove %s"), quote_arg(whole_name));
  return false;
}

bool copy_entry(const char* source_name, const copy_destination& dest, bool dest_known_absent,
                dev_t parent_device, const ancestor_dir* ancestors, const copy_options* options,
                bool command_line_argument, bool* copied_into_self, bool* move_done,
                copy_handover* handover);

// Copies every entry of a directory; a failing entry does not stop the rest.
bool copy_directory_entries(const char* source_name, const copy_destination& dest,
                            bool dest_known_absent, const struct stat* source_status,
                            const ancestor_dir* ancestors, const copy_options* options,
                            bool* copied_into_self) {
  owned_chars names(list_dir_names(source_name));
  if (!names) {
    error(0, errno, _("cannot access %s"), quote_arg(source_name));
    return false;
  }
  // Links named by the caller are followed; those inside the tree are not.
  copy_options entry_options = *options;
  if (entry_options.link_following == follow_command_line)
    entry_options.link_following = follow_never;

  bool ok = true;
  for (const char* name = names.get(); *name; name += std::strlen(name) + 1) {
    owned_chars source_child(join_file_name(source_name, name, nullptr));
    owned_chars dest_child(join_file_name(dest.whole_name, name, nullptr));
    owned_chars dest_child_rel(dest.name == dest.whole_name ? nullptr
                                                            : join_file_name(dest.name, name, nullptr));
    const copy_destination child{dest.dir_fd, dest_child_rel ? dest_child_rel.get() : dest_child.get(),
                                 dest_child.get()};
    bool child_into_self = false;
    ok &= copy_entry(source_child.get(), child, dest_known_absent, source_status->st_dev,
                     ancestors, &entry_options, false, &child_into_self, nullptr, nullptr);
    if (child_into_self) *copied_into_self = true;
  }
  return ok;
}

// ---------------------------------------------------------------------
// The decision procedure. Each step either lets the procedure go on, or
// ends it: with success, with failure, or with failure after undoing.

enum step_outcome { step_continue, step_succeed, step_fail, step_undo };

struct entry_copy {
  const char* source_name;
  // The destination's whole name, for messages and the tables; the calls
  // on it take dest_rel relative to dest_dir_fd.
  const char* dest_name;
  int dest_dir_fd;
  const char* dest_rel;
  copy_handover* handover;
  dev_t parent_device;
  const ancestor_dir* ancestors;
  const copy_options* options;
  bool command_line_argument;
  bool* copied_into_self;
  bool* move_done;

  struct stat source_status {};
  struct stat dest_status {};
  // The status of a regular copy as made, once copy_regular_file has it.
  struct stat created_status {};
  bool created_status_known = false;
  // The source's type and permission bits, as its status gave them.
  mode_t source_mode = 0;
  bool dest_existed = false;
  bool dest_is_new = false;
  bool return_now = false;
  bool unlink_src = false;
  // Set only once the old destination was moved there: the whole name,
  // and the name relative to the destination's directory.
  owned_chars backup_name{};
  owned_chars backup_rel{};
  // The source, opened before anything is done to the destination when
  // its data is to be copied, with its status from that descriptor.
  unique_fd source_fd{};
  struct stat opened_source_status {};
  const char* earlier_dest = nullptr;
  mode_t dest_bits = 0;
  mode_t omitted_permissions = 0;
  bool restore_dst_mode = false;
  mode_t saved_dst_mode = 0;
  bool keep_metadata = true;
  bool copied_as_regular = false;
  bool delayed_ok = true;

  bool source_is_dir() const { return S_ISDIR(source_status.st_mode); }
  copy_destination dest() const { return {dest_dir_fd, dest_rel, dest_name}; }
  bool dest_is_dir() const { return S_ISDIR(dest_status.st_mode); }
  void set_move_done() const {
    if (move_done) *move_done = true;
  }
};

using step_fn = step_outcome (*)(entry_copy&);

template <std::size_t n>
step_outcome run_steps(entry_copy& e, const step_fn (&steps)[n]) {
  for (step_fn step : steps) {
    step_outcome outcome = step(e);
    if (outcome != step_continue) return outcome;
  }
  return step_continue;
}

step_outcome take_source_status(entry_copy& e) {
  if (status_by_follow_mode(AT_FDCWD, e.source_name, e.options, &e.source_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_arg(e.source_name));
    return step_fail;
  }
  e.source_mode = e.source_status.st_mode;
  return step_continue;
}

step_outcome refuse_directory_without_recursion(entry_copy& e) {
  if (e.source_is_dir() && !e.options->descend_directories) {
    error(0, 0, _("omitting directory %s"), quote_arg(e.source_name));
    return step_fail;
  }
  return step_continue;
}

step_outcome skip_duplicate_source(entry_copy& e) {
  if (!e.command_line_argument) return step_continue;
  hash_set* seen = e.options->seen_source_table;
  if (!e.source_is_dir() && e.options->backup_type == backup_none &&
      file_was_seen(seen, e.source_name, &e.source_status)) {
    error(0, 0, _("warning: source file %s specified more than once"), quote_arg(e.source_name));
    return step_succeed;
  }
  record_seen_file(seen, e.source_name, &e.source_status);
  return step_continue;
}

step_outcome take_destination_status(entry_copy& e) {
  if (e.dest_is_new) return step_continue;
  if (status_by_follow_mode(e.dest_dir_fd, e.dest_rel, e.options, &e.dest_status) == 0) {
    e.dest_existed = true;
    return step_continue;
  }
  if (errno == ENOENT) {
    e.dest_is_new = true;
    return step_continue;
  }
  error(0, errno, _("cannot stat %s"), quote_arg(e.dest_name));
  return step_fail;
}

// --- Steps for a destination that exists.

step_outcome refuse_same_file(entry_copy& e) {
  if (check_same_file(e.source_name, &e.source_status, e.dest(), &e.dest_status, e.options,
                      &e.return_now, &e.unlink_src))
    return step_continue;
  error(0, 0, _("%s and %s are the same file"), quote_arg_in_slot(0, e.source_name),
        quote_arg_in_slot(1, e.dest_name));
  return step_fail;
}

step_outcome apply_overwrite_policy(entry_copy& e) {
  const copy_options* x = e.options;
  if (x->move_mode) {
    if (should_abandon_move(x, e.dest_name, &e.dest_status)) {
      e.set_move_done();
      return step_succeed;
    }
    if (e.unlink_src) {
      // The source is a redundant extra name of the destination's file.
      if (!remove_name(AT_FDCWD, e.source_name, e.source_name, false)) return step_fail;
      e.set_move_done();
      announce_removal(x, e.source_name);
      return step_succeed;
    }
    return step_continue;
  }
  if (e.source_is_dir()) return step_continue;
  if (x->overwrite_mode == overwrite_never) return step_succeed;
  if (x->overwrite_mode == overwrite_ask && !overwrite_confirmed(e.dest_name, &e.dest_status))
    return step_succeed;
  return step_continue;
}

step_outcome stop_when_nothing_to_do(entry_copy& e) {
  return e.return_now ? step_succeed : step_continue;
}

// A move with backups takes the old destination out of the way whatever
// its type, so the type refusals do not apply to it.
bool moving_with_backup(const entry_copy& e) {
  return e.options->move_mode && e.options->backup_type != backup_none;
}

step_outcome refuse_replacing_non_directory(entry_copy& e) {
  if (e.dest_is_dir()) return step_continue;
  if (e.source_is_dir() && !moving_with_backup(e)) {
    error(0, 0, _("cannot overwrite non-directory %s with directory %s"),
          quote_arg_in_slot(0, e.dest_name), quote_arg_in_slot(1, e.source_name));
    return step_fail;
  }
  if (e.command_line_argument && e.options->backup_type != backup_numbered &&
      file_was_seen(e.options->written_dest_table, e.dest_name, &e.dest_status)) {
    error(0, 0, _("will not overwrite just-created %s with %s"), quote_arg_in_slot(0, e.dest_name),
          quote_arg_in_slot(1, e.source_name));
    return step_fail;
  }
  return step_continue;
}

step_outcome refuse_directory_or_keep_newer(entry_copy& e) {
  if (e.source_is_dir()) return step_continue;
  const copy_options* x = e.options;
  if (e.dest_is_dir() && !moving_with_backup(e)) {
    error(0, 0, _("cannot overwrite directory %s with non-directory"), quote_arg(e.dest_name));
    return step_fail;
  }
  if (x->only_if_newer) {
    bool truncate =
        x->keep_times && (!x->move_mode || e.source_status.st_dev != e.dest_status.st_dev);
    if (compare_times_for_update(e.dest_name, &e.dest_status, &e.source_status, truncate) >= 0) {
      e.set_move_done();
      return step_succeed;
    }
  }
  return step_continue;
}

step_outcome refuse_moving_directory_onto_non_directory(entry_copy& e) {
  if (e.options->move_mode && e.source_is_dir() && !e.dest_is_dir() &&
      e.options->backup_type == backup_none) {
    error(0, 0, _("cannot move directory onto non-directory: %s -> %s"),
          quote_arg_in_slot(0, e.source_name), quote_arg_in_slot(1, e.dest_name));
    return step_fail;
  }
  return step_continue;
}

bool is_dot_or_dot_dot(const char* name) {
  const char* base = final_component(name);
  std::size_t length = final_component_length(base);
  return (length == 1 && base[0] == '.') || (length == 2 && base[0] == '.' && base[1] == '.');
}

bool backup_wanted(const entry_copy& e) {
  return backup_asked_for(e.source_name, e.dest_status, e.options);
}

// The backup's name, relative to the destination's directory and whole;
// step_fail after the message when the backup would replace the source.
step_outcome choose_backup_names(const entry_copy& e, owned_chars* rel, owned_chars* name) {
  char* backup_rel = nullptr;
  char* backup_whole = nullptr;
  const bool chosen =
      choose_backup_name(e.source_name, e.source_status, e.dest(), e.options, &backup_rel, &backup_whole);
  rel->reset(backup_rel);
  name->reset(backup_whole);
  return chosen ? step_continue : step_fail;
}

step_outcome make_backup(entry_copy& e) {
  owned_chars rel, name;
  if (choose_backup_names(e, &rel, &name) != step_continue) return step_fail;
  if (rename_at(e.dest_dir_fd, e.dest_rel, e.dest_dir_fd, rel.get()) == 0) {
    e.backup_name = std::move(name);
    e.backup_rel = std::move(rel);
  } else if (errno != ENOENT) {
    error(0, errno, _("cannot backup %s"), quote_arg(e.dest_name));
    return step_fail;
  }
  e.dest_is_new = true;
  return step_continue;
}

bool removal_wanted(const entry_copy& e) {
  const copy_options* x = e.options;
  if (e.dest_is_dir()) return false;
  return x->remove_dest_first || (x->keep_hard_links && e.dest_status.st_nlink > 1) ||
         (!x->move_mode && x->link_following == follow_never && S_ISLNK(e.source_status.st_mode));
}

bool replacement_deferred(const entry_copy& e) {
  return e.handover != nullptr && e.handover->ready_file != nullptr;
}

// The table of written destinations, for a name given by the caller of
// the entry point; a caller with a handover records its own.
void note_written(const entry_copy& e, const struct stat* status) {
  if (e.command_line_argument && e.handover == nullptr)
    record_written_destination(e.options, e.dest_name, status);
}

step_outcome back_up_or_remove_destination(entry_copy& e) {
  // The caller backs up and replaces the destination once the copy is
  // complete, with replace_destination.
  if (replacement_deferred(e)) return step_continue;
  if (backup_wanted(e)) return make_backup(e);
  if (removal_wanted(e)) {
    if (!remove_name(e.dest_dir_fd, e.dest_rel, e.dest_name, true)) return step_fail;
    e.dest_is_new = true;
    announce_removal(e.options, e.dest_name);
  }
  return step_continue;
}

// Whether the entry's data will be copied into a new regular file.
bool copies_data(const entry_copy& e) {
  const copy_options* x = e.options;
  const mode_t type = e.source_mode & S_IFMT;
  if (x->move_mode || x->symbolic_link || x->hard_link || x->keep_hard_links) return false;
  return type == S_IFREG || (x->treat_special_as_regular && type != S_IFLNK && type != S_IFDIR);
}

// A source whose data is copied is opened before anything is done to the
// destination: one that cannot be read then costs the old destination
// nothing.
step_outcome open_source_for_data(entry_copy& e) {
  if (e.source_fd.valid() || !copies_data(e)) return step_continue;
  return open_copy_source(e.source_name, &e.source_status, &e.source_fd, &e.opened_source_status)
             ? step_continue
             : step_fail;
}

// A destination that already is what the copy would make of it is left
// exactly as it is; the caller counts it as written.
step_outcome leave_unchanged_destination(entry_copy& e) {
  copy_handover* h = e.handover;
  if (h == nullptr || h->unchanged == nullptr || !e.source_fd.valid() ||
      !h->unchanged(h->unchanged_context, e.source_fd.get(), e.source_status, e.dest(),
                    e.options))
    return step_continue;
  h->left_alone = true;
  return step_succeed;
}

constexpr step_fn existing_destination_steps[] = {
    refuse_same_file,
    apply_overwrite_policy,
    stop_when_nothing_to_do,
    refuse_replacing_non_directory,
    refuse_directory_or_keep_newer,
    refuse_moving_directory_onto_non_directory,
    open_source_for_data,
    leave_unchanged_destination,
    back_up_or_remove_destination,
};

step_outcome settle_existing_destination(entry_copy& e) {
  return e.dest_existed ? run_steps(e, existing_destination_steps) : step_continue;
}

// --- Steps toward the new entry.

step_outcome announce_copy(entry_copy& e) {
  // A deferred replacement is announced when it is made.
  if (e.options->verbose && !e.source_is_dir() && !replacement_deferred(e))
    emit_verbose_line(e.source_name, e.dest_name, e.backup_name.get());
  return step_continue;
}

step_outcome note_copied_inode(entry_copy& e) {
  const copy_options* x = e.options;
  const struct stat& s = e.source_status;
  if (x->move_mode && s.st_nlink == 1) {
    e.earlier_dest = lookup_copied_inode(s.st_ino, s.st_dev);
  } else if ((x->keep_hard_links &&
              (s.st_nlink > 1 ||
               (e.command_line_argument && x->link_following == follow_command_line) ||
               x->link_following == follow_always)) ||
             (x->descend_directories && e.source_is_dir())) {
    e.earlier_dest = remember_copied_inode(e.dest_name, s.st_ino, s.st_dev);
  }
  return step_continue;
}

// A hard link to target (a name relative to the current directory) under
// the destination's name.
int link_to(const char* target, const entry_copy& e) {
  return e.dest_dir_fd == AT_FDCWD ? link(target, e.dest_name)
                                   : linkat(AT_FDCWD, target, e.dest_dir_fd, e.dest_rel, 0);
}

step_outcome link_to_earlier_copy(entry_copy& e) {
  if (!e.earlier_dest) return step_continue;
  if (e.source_is_dir()) {
    if (same_dir_entry(e.source_name, e.earlier_dest)) {
      error(0, 0, _("cannot copy a directory, %s, into itself, %s"),
            quote_arg_in_slot(0, top_source_name), quote_arg_in_slot(1, top_dest_name));
      *e.copied_into_self = true;
      return step_undo;
    }
    if (e.options->link_following == follow_always) return step_continue;
    error(0, 0, _("will not create hard link %s to directory %s"),
          quote_arg_in_slot(0, e.dest_name), quote_arg_in_slot(1, e.earlier_dest));
    return step_undo;
  }
  if (link_to(e.earlier_dest, e) == 0) return step_succeed;
  if (errno == EEXIST) {
    if (!remove_name(e.dest_dir_fd, e.dest_rel, e.dest_name, true)) return step_undo;
    announce_removal(e.options, e.dest_name);
    if (link_to(e.earlier_dest, e) == 0) return step_succeed;
  }
  error(0, errno, _("cannot create hard link %s to %s"), quote_arg_in_slot(0, e.dest_name),
        quote_arg_in_slot(1, e.earlier_dest));
  return step_undo;
}

step_outcome move_by_rename(entry_copy& e) {
  if (!e.options->move_mode) return step_continue;
  const struct stat& s = e.source_status;
  if (rename_at(AT_FDCWD, e.source_name, e.dest_dir_fd, e.dest_rel) == 0) {
    if (e.options->verbose && e.source_is_dir())
      emit_verbose_line(e.source_name, e.dest_name, e.backup_name.get());
    e.set_move_done();
    note_written(e, &e.source_status);
    return step_succeed;
  }
  if (errno == EINVAL) {
    error(0, 0, _("cannot move %s to a subdirectory of itself, %s"),
          quote_arg_in_slot(0, top_source_name), quote_arg_in_slot(1, top_dest_name));
    *e.copied_into_self = true;
    return step_succeed;
  }
  if (errno == EXDEV) {
    // Across devices the move becomes a copy; the caller removes the source.
    if (unlink_at(e.dest_dir_fd, e.dest_rel) == 0 || errno == ENOENT) {
      e.dest_is_new = true;
      return step_continue;
    }
    error(0, errno, _("inter-device move failed: %s to %s; unable to remove target"),
          quote_arg_in_slot(0, e.source_name), quote_arg_in_slot(1, e.dest_name));
  } else {
    error(0, errno, _("cannot move %s to %s"), quote_arg_in_slot(0, e.source_name),
          quote_arg_in_slot(1, e.dest_name));
  }
  forget_copied_inode(s.st_ino, s.st_dev);
  return step_fail;
}

step_outcome choose_permission_bits(entry_copy& e) {
  const copy_options* x = e.options;
  e.dest_bits = (x->use_explicit_mode ? x->explicit_mode : e.source_mode) & 07777;
  // Bits others must not get while the entry is still incomplete.
  if (x->keep_owner)
    e.omitted_permissions = e.dest_bits & 077;
  else if (e.source_is_dir())
    e.omitted_permissions = e.dest_bits & 022;
  else
    e.omitted_permissions = 0;
  return step_continue;
}

// --- The ways of creating the new entry.

// The destination by its name relative to its directory, a final link
// followed, as the steps after creation have always taken it.
attribute_target dest_target(const entry_copy& e) {
  return {-1, e.dest_dir_fd, e.dest_rel, true};
}

int change_dest_mode(const entry_copy& e, mode_t mode) { return set_mode(dest_target(e), mode); }

step_outcome create_directory_copy(entry_copy& e) {
  if (directory_in_ancestry(&e.source_status, e.ancestors)) {
    error(0, 0, _("cannot copy cyclic symbolic link %s"), quote_arg(e.source_name));
    return step_undo;
  }
  const ancestor_dir self{e.ancestors, e.source_status.st_ino, e.source_status.st_dev};
  if (e.dest_is_new || !e.dest_is_dir()) {
    const mode_t bits = e.dest_bits & ~e.omitted_permissions;
    if ((e.dest_dir_fd == AT_FDCWD ? mkdir(e.dest_name, bits)
                                   : mkdirat(e.dest_dir_fd, e.dest_rel, bits)) != 0) {
      error(0, errno, _("cannot create directory %s"), quote_arg(e.dest_name));
      return step_undo;
    }
    if (link_status_at(e.dest_dir_fd, e.dest_rel, &e.dest_status) != 0) {
      error(0, errno, _("cannot stat %s"), quote_arg(e.dest_name));
      return step_undo;
    }
    // The entries can only be copied into a directory its owner can use.
    if ((e.dest_status.st_mode & 0700) != 0700) {
      e.saved_dst_mode = e.dest_status.st_mode & 07777;
      e.restore_dst_mode = true;
      if (change_dest_mode(e, e.saved_dst_mode | 0700) != 0) {
        error(0, errno, _("setting permissions for %s"), quote_arg(e.dest_name));
        return step_undo;
      }
    }
    // Meeting the new directory again as a source is a copy into itself.
    remember_copied_inode(e.dest_name, e.dest_status.st_ino, e.dest_status.st_dev);
    if (e.options->verbose) emit_verbose_line(e.source_name, e.dest_name, nullptr);
  }
  if (!(e.options->same_device_only && e.parent_device != 0 &&
        e.parent_device != e.source_status.st_dev))
    e.delayed_ok = copy_directory_entries(e.source_name, e.dest(), e.dest_is_new,
                                          &e.source_status, &self, e.options, e.copied_into_self);
  return step_continue;
}

// A relative target is relative to the link's directory, so it names the
// source only when the link is made in the current directory.
bool relative_link_possible(const char* dest_name) {
  owned_chars dir(dir_part(dest_name));
  if (std::strcmp(dir.get(), ".") == 0) return true;
  struct stat dot_status, dir_status;
  if (stat(".", &dot_status) != 0 || stat(dir.get(), &dir_status) != 0) return true;
  return same_inode(dot_status, dir_status);
}

step_outcome create_symbolic_link_to_source(entry_copy& e) {
  e.keep_metadata = false;
  if (e.source_name[0] != '/' && !relative_link_possible(e.dest_name)) {
    error(0, 0, _("%s: can make relative symbolic links only in current directory"),
          quote_arg(e.dest_name));
    return step_undo;
  }
  if (symlinkat(e.source_name, e.dest_dir_fd, e.dest_rel) != 0) {
    error(0, errno, _("cannot create symbolic link %s to %s"), quote_arg_in_slot(0, e.dest_name),
          quote_arg_in_slot(1, e.source_name));
    return step_undo;
  }
  return step_continue;
}

step_outcome create_hard_link_to_source(entry_copy& e) {
  e.keep_metadata = false;
  // Link what the status describes: the link's target when links are followed.
  int flags = e.options->link_following == follow_never ? 0 : AT_SYMLINK_FOLLOW;
  if (linkat(AT_FDCWD, e.source_name, e.dest_dir_fd, e.dest_rel, flags) != 0) {
    error(0, errno, _("cannot create link %s"), quote_arg(e.dest_name));
    return step_undo;
  }
  return step_continue;
}

step_outcome copy_as_regular_file(entry_copy& e) {
  e.copied_as_regular = true;
  copy_handover* h = e.handover;
  const bool elsewhere = replacement_deferred(e);
  const int ready_fd = elsewhere ? h->ready_file(h->ready_context) : -1;
  if (elsewhere && ready_fd < 0) return step_undo;
  const regular_copy_request request{
      .source_name = e.source_name,
      .source_fd = &e.source_fd,
      .opened_source_status = &e.opened_source_status,
      .dest_dir_fd = e.dest_dir_fd,
      .dest_name = e.dest_rel,
      .dest_whole_name = e.dest_name,
      .dest_mode = e.source_mode & 0777,
      .omitted_permissions = e.omitted_permissions,
      .source_status = &e.source_status,
      .kept_fd = h != nullptr && !elsewhere ? &h->fd : nullptr,
      .ready_fd = ready_fd,
  };
  // Made elsewhere, the copy is new whatever the destination was.
  if (elsewhere) e.dest_is_new = true;
  // The copy's own status, from its descriptor, is what the table of
  // written destinations records: no second look at the name is needed.
  if (!copy_regular_file(request, e.options, &e.dest_is_new, &e.created_status))
    return step_undo;
  e.created_status_known = true;
  if (h != nullptr) h->status = e.created_status;
  return step_continue;
}

step_outcome create_fifo(entry_copy& e) {
  mode_t mode = e.source_mode & ~e.omitted_permissions;
  if (mknodat(e.dest_dir_fd, e.dest_rel, mode, 0) != 0 &&
      mkfifoat(e.dest_dir_fd, e.dest_rel, mode & ~S_IFIFO) != 0) {
    error(0, errno, _("cannot create fifo %s"), quote_arg(e.dest_name));
    return step_undo;
  }
  return step_continue;
}

step_outcome create_special_file(entry_copy& e) {
  if (mknodat(e.dest_dir_fd, e.dest_rel, e.source_mode & ~e.omitted_permissions,
              e.source_status.st_rdev) != 0) {
    error(0, errno, _("cannot create special file %s"), quote_arg(e.dest_name));
    return step_undo;
  }
  return step_continue;
}

// With only_if_newer, an existing link with the same target is as good
// as a new one.
bool dest_link_has_target(const entry_copy& e, const char* target) {
  if (!e.options->only_if_newer || !e.dest_existed || !S_ISLNK(e.dest_status.st_mode) ||
      static_cast<std::size_t>(e.dest_status.st_size) != std::strlen(target))
    return false;
  owned_chars dest_target(read_link_target(e.dest_dir_fd, e.dest_rel, e.dest_status.st_size));
  return dest_target && std::strcmp(dest_target.get(), target) == 0;
}

step_outcome copy_symbolic_link(entry_copy& e) {
  owned_chars target(read_link_target(AT_FDCWD, e.source_name, e.source_status.st_size));
  if (!target) {
    error(0, errno, _("cannot read symbolic link %s"), quote_arg(e.source_name));
    return step_undo;
  }
  if (symlinkat(target.get(), e.dest_dir_fd, e.dest_rel) != 0) {
    int link_error = errno;
    if (!dest_link_has_target(e, target.get())) {
      error(0, link_error, _("cannot create symbolic link %s"), quote_arg(e.dest_name));
      return step_undo;
    }
  }
  e.keep_metadata = false;
  if (e.options->keep_owner &&
      fchownat(e.dest_dir_fd, e.dest_rel, e.source_status.st_uid, e.source_status.st_gid,
               AT_SYMLINK_NOFOLLOW) != 0) {
    int owner_error = errno;
    if (!ownership_failure_ignorable(e.options)) {
      error(0, owner_error, _("failed to preserve ownership for %s"), e.dest_name);
      return step_undo;
    }
  }
  return step_continue;
}

step_outcome create_new_entry(entry_copy& e) {
  const copy_options* x = e.options;
  mode_t type = e.source_mode & S_IFMT;
  if (type == S_IFDIR) return create_directory_copy(e);
  if (x->symbolic_link) return create_symbolic_link_to_source(e);
  if (x->hard_link) return create_hard_link_to_source(e);
  if (type == S_IFREG || (x->treat_special_as_regular && type != S_IFLNK))
    return copy_as_regular_file(e);
  if (type == S_IFIFO) return create_fifo(e);
  if (type == S_IFBLK || type == S_IFCHR || type == S_IFSOCK) return create_special_file(e);
  if (type == S_IFLNK) return copy_symbolic_link(e);
  error(0, 0, _("%s has unknown file type"), quote_arg(e.source_name));
  return step_undo;
}

// --- Metadata of the new entry.

// The bits creation withheld, given back within the creation mask where
// the entry lacks them: the mode for the metadata sequence, or
// mode_unchanged. False after the message.
bool withheld_bits_mode(entry_copy& e, mode_t* mode) {
  mode_t omitted = e.omitted_permissions;
  if (omitted != 0) omitted &= ~cached_umask();
  if (omitted != 0 && !e.restore_dst_mode) {
    if (e.dest_is_new && link_status_at(e.dest_dir_fd, e.dest_rel, &e.dest_status) != 0) {
      error(0, errno, _("cannot stat %s"), quote_arg(e.dest_name));
      return false;
    }
    e.saved_dst_mode = e.dest_status.st_mode & 07777;
    e.restore_dst_mode = (omitted & ~e.saved_dst_mode) != 0;
  }
  *mode = e.restore_dst_mode ? e.saved_dst_mode | omitted : mode_unchanged;
  return true;
}

step_outcome finish_metadata(entry_copy& e) {
  const copy_options* x = e.options;
  note_written(e, e.created_status_known ? &e.created_status : nullptr);
  if (!e.keep_metadata) return step_succeed;
  // copy_regular_file gave the copy its metadata through its descriptor.
  if (e.copied_as_regular) return e.delayed_ok ? step_succeed : step_fail;

  mode_t mode = copy_mode_asked(x, e.source_mode);
  if (mode == mode_unchanged && !withheld_bits_mode(e, &mode)) return step_fail;
  file_times times;
  // A new entry is given the owner whatever it has.
  const metadata_change change = copy_metadata_change(
      x, e.source_status, mode, e.dest_is_new ? nullptr : &e.dest_status, &times);
  if (apply_metadata(dest_target(e), e.dest_name, change, copy_metadata_rules(x)) ==
      metadata_failed)
    return step_fail;
  return e.delayed_ok ? step_succeed : step_fail;
}

constexpr step_fn entry_steps[] = {
    take_source_status,
    refuse_directory_without_recursion,
    skip_duplicate_source,
    take_destination_status,
    settle_existing_destination,
    open_source_for_data,
    announce_copy,
    note_copied_inode,
    link_to_earlier_copy,
    move_by_rename,
    choose_permission_bits,
    create_new_entry,
    finish_metadata,
};

// After a failure once the destination was touched: forget the inode
// record this call made and put the backup back.
void undo_entry(entry_copy& e) {
  if (!e.earlier_dest) forget_copied_inode(e.source_status.st_ino, e.source_status.st_dev);
  if (!e.backup_name) return;
  if (rename_at(e.dest_dir_fd, e.backup_rel.get(), e.dest_dir_fd, e.dest_rel) != 0) {
    error(0, errno, _("cannot un-backup %s"), quote_arg(e.dest_name));
  } else if (e.options->verbose) {
    std::printf(_("%s -> %s (unbackup)\n"), quote_arg_in_slot(0, e.backup_name.get()),
                quote_arg_in_slot(1, e.dest_name));
  }
}

bool copy_entry(const char* source_name, const copy_destination& dest, bool dest_known_absent,
                dev_t parent_device, const ancestor_dir* ancestors, const copy_options* options,
                bool command_line_argument, bool* copied_into_self, bool* move_done,
                copy_handover* handover) {
  if (options->move_mode && move_done) *move_done = false;
  *copied_into_self = false;
  if (handover != nullptr) {
    handover->fd = -1;
    handover->backup_name = nullptr;
    handover->left_alone = false;
  }

  entry_copy e{.source_name = source_name,
               .dest_name = dest.whole_name,
               .dest_dir_fd = dest.dir_fd,
               .dest_rel = dest.name,
               .handover = handover,
               .parent_device = parent_device,
               .ancestors = ancestors,
               .options = options,
               .command_line_argument = command_line_argument,
               .copied_into_self = copied_into_self,
               .move_done = move_done,
               .dest_is_new = dest_known_absent};
  step_outcome outcome = run_steps(e, entry_steps);
  if (outcome == step_undo) undo_entry(e);
  if (handover != nullptr) {
    handover->source_status = e.source_status;
    handover->dest_existed = e.dest_existed;
    handover->dest_status = e.dest_status;
    if (outcome == step_succeed) {
      handover->backup_name = e.backup_rel.release();
    } else if (handover->fd >= 0) {
      // Nothing the caller could finish; taken back before the close.
      const int fd = handover->fd;
      handover->fd = -1;
      close(fd);
    }
  }
  if (outcome == step_undo) return false;
  return outcome == step_succeed;
}

}  // namespace

bool copy_to_destination_at(const char* source_name, const copy_destination& dest,
                            bool dest_known_absent, const copy_options* options,
                            bool* copied_into_self, bool* move_done, copy_handover* handover) {
  // clang-format off
  module_assert("copy", valid_options (options));
  // clang-format on
  top_source_name = source_name;
  top_dest_name = dest.whole_name;
  return copy_entry(source_name, dest, dest_known_absent, 0, nullptr, options, true,
                    copied_into_self, move_done, handover);
}

void record_written_destination(const copy_options* options, const char* dest_name,
                                const struct stat* status) {
  record_seen_file(options->written_dest_table, dest_name, status);
}

bool copy_to_destination(const char* source_name, const char* dest_name, bool dest_known_absent,
                         const copy_options* options, bool* copied_into_self, bool* move_done) {
  return copy_to_destination_at(source_name, {AT_FDCWD, dest_name, dest_name}, dest_known_absent,
                                options, copied_into_self, move_done, nullptr);
}

void emit_verbose_line(const char* source_name, const char* dest_name, const char* backup_name) {
  std::printf("%s -> %s", quote_arg_in_slot(0, source_name), quote_arg_in_slot(1, dest_name));
  if (backup_name) std::printf(_(" (backup: %s)"), quote_arg(backup_name));
  std::putchar('\n');
}

bool backup_asked_for(const char* source_name, const struct stat& dest_status,
                      const copy_options* options) {
  return options->backup_type != backup_none && !is_dot_or_dot_dot(source_name) &&
         (options->move_mode || !S_ISDIR(dest_status.st_mode));
}

namespace {

// The rename to the backup name replaces whatever has that name; refuse
// when that is the source, however the source is spelled or reached.
bool backup_would_destroy_source(const char* source_name, const struct stat& source_status,
                                 const copy_destination& dest, const copy_options* options,
                                 const char* backup_rel, const char* backup_name) {
  if (std::strcmp(backup_name, source_name) == 0) return true;
  struct stat backup_status;
  if (status_by_follow_mode(dest.dir_fd, backup_rel, options, &backup_status) == 0 &&
      same_inode(backup_status, source_status))
    return true;
  // A source taken as a link is the link itself, which the rename replaces
  // when the backup name is that link.
  return link_status_at(dest.dir_fd, backup_rel, &backup_status) == 0 &&
         same_inode(backup_status, source_status);
}

}  // namespace

bool choose_backup_name(const char* source_name, const struct stat& source_status,
                        const copy_destination& dest, const copy_options* options, char** rel,
                        char** whole) {
  owned_chars backup_rel(make_backup_name_at(dest.dir_fd, dest.name, options->backup_type));
  // The backup lies beside the destination: only its last component differs.
  owned_chars backup_whole(name_beside(dest.whole_name, final_component(backup_rel.get())));
  if (backup_would_destroy_source(source_name, source_status, dest, options, backup_rel.get(),
                                  backup_whole.get())) {
    const char* dest_quoted = quote_arg_in_slot(0, dest.whole_name);
    const char* source_quoted = quote_arg_in_slot(1, source_name);
    if (options->move_mode)
      error(0, 0, _("backing up %s would destroy source;  %s not moved"), dest_quoted, source_quoted);
    else
      error(0, 0, _("backing up %s would destroy source;  %s not copied"), dest_quoted, source_quoted);
    return false;
  }
  *rel = backup_rel.release();
  *whole = backup_whole.release();
  return true;
}
