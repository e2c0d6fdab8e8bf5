// install's command line: options, checks of options and operands, the
// choice of form and the dispatch.
#include <error.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copy_engine/copy.h"
#include "directories/make_dirs.h"
#include "directories/savewd.h"
#include "install/command_line.h"
#include "install/directory_hooks.h"
#include "install/install_file.h"
#include "install/metalog.h"
#include "install/staging.h"
#include "install/unprivileged.h"
#include "quillset_config.h"
#include "support/backup.h"
#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/mode_spec.h"
#include "support/numbers.h"
#include "support/program_search.h"
#include "support/quote.h"
#include "support/version.h"

namespace {

// getopt_long values of the options that have no short form.
enum long_only_option : int {
  option_help = -130,
  option_version = -131,
  option_strip_program = -132,
  option_atomic = -133,
  option_destdir = -134,
};

constexpr char short_options[] = "bcCsDdg:m:o:pt:TvS:UM:";

const option long_options[] = {
    {"atomic", no_argument, nullptr, option_atomic},
    {"backup", optional_argument, nullptr, 'b'},
    {"compare", no_argument, nullptr, 'C'},
    {"destdir", required_argument, nullptr, option_destdir},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"metalog", required_argument, nullptr, 'M'},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"strip", no_argument, nullptr, 's'},
    {"strip-program", required_argument, nullptr, option_strip_program},
    {"suffix", required_argument, nullptr, 'S'},
    {"target-directory", required_argument, nullptr, 't'},
    {"unprivileged", no_argument, nullptr, 'U'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, option_help},
    {"version", no_argument, nullptr, option_version},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void show_usage(int status) {
  if (status != 0) {
    fprintf(stderr, _("Try `%s --help' for more information.\n"), invoked_name);
    exit(status);
  }
  printf(_("Usage: %s [OPTION]... [-T] SOURCE DEST\n"
           "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
           "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
           "  or:  %s [OPTION]... -d DIRECTORY...\n"),
         invoked_name, invoked_name, invoked_name, invoked_name);
  fputs(_("In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
          "the existing DIRECTORY, while setting permission modes and owner/group.\n"
          "In the 4th form, create all components of the given DIRECTORY(ies).\n"
          "\n"),
        stdout);
  fputs(_("Mandatory arguments to long options are mandatory for short options too.\n"), stdout);
  fputs(_("      --atomic        replace an existing destination by renaming a complete\n"
          "                        copy over it, so that it is never missing or partial\n"),
        stdout);
  fputs(_("      --backup[=CONTROL]  make a backup of each existing destination file\n"
          "  -b                  like --backup but does not accept an argument\n"
          "  -c                  (ignored)\n"
          "  -d, --directory     treat all arguments as directory names; create all\n"
          "                        components of the specified directories\n"),
        stdout);
  fputs(_("  -C, --compare       compare each pair of source and destination files, and\n"
          "                        leave a destination that would not change untouched\n"),
        stdout);
  fputs(_("      --destdir=DIR   refuse destinations outside the staging directory DIR,\n"
          "                        and name metalog entries relative to it\n"),
        stdout);
  fputs(_("  -D                  create all leading components of DEST except the last,\n"
          "                        then copy SOURCE to DEST\n"
          "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
          "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
          "  -o, --owner=OWNER   set ownership (super-user only)\n"),
        stdout);
  fputs(_("  -M, --metalog=FILE  append an entry for each installed file and directory\n"
          "                        to the metalog FILE, in the mtree format\n"),
        stdout);
  fputs(_("      --strip-program=PROGRAM  program used to strip binaries\n"), stdout);
  fputs(_("  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
          "                        to corresponding destination files\n"
          "  -s, --strip         strip symbol tables\n"
          "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
          "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
          "  -T, --no-target-directory  treat DEST as a normal file\n"
          "  -v, --verbose       print the name of each directory as it is created\n"),
        stdout);
  fputs(_("  -U, --unprivileged  change no owner or group, and record those asked for\n"
          "                        in the metalog instead\n"),
        stdout);
  print_help_option_lines();
  fputs(_("\n"
          "The backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
          "The version control method may be selected via the --backup option or through\n"
          "the VERSION_CONTROL environment variable.  Here are the values:\n"
          "\n"),
        stdout);
  fputs(_("  none, off       never make backups (even if --backup is given)\n"
          "  numbered, t     make numbered backups\n"
          "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
          "  simple, never   always make simple backups\n"),
        stdout);
  print_bug_report_line();
  exit(status);
}

void usage_after_bad_argument() { show_usage(install_failure); }

}  // namespace

// Sets the record to install's defaults. install_command later changes keep_times, verbose and
// backup_type from the options, so this has to run before the option loop.
void init_copy_options(copy_options* x) {
  x->backup_type = backup_none;
  x->treat_special_as_regular = true;
  x->link_following = follow_always;
  x->remove_dest_first = true;
  x->retry_after_removing_dest = false;
  x->hard_link = false;
  x->overwrite_mode = overwrite_unset;
  x->move_mode = false;
  // The effective user counts here, not the real one, so a set-user-ID start is judged by the
  // rights it actually has.
  x->running_as_superuser = geteuid() == 0;
  x->same_device_only = false;
  x->keep_owner = false;
  x->keep_mode = false;
  x->keep_times = false;
  x->keep_hard_links = false;
  // A copy whose times -p could not keep is a failed install, not only a
  // message: the run must not end with status 0 after it.
  x->strict_keep = true;
  x->descend_directories = false;
  x->use_explicit_mode = true;
  // The explicit mode is 0600, not the mode asked for: compare.cpp expects an installed file to
  // carry file_mode, so the final permissions are a separate matter from this one. Since
  // install_command clears the umask, no mask narrows either.
  x->explicit_mode = S_IRUSR | S_IWUSR;
  x->sparse_mode = holes_if_sparse;
  x->symbolic_link = false;
  x->only_if_newer = false;
  x->verbose = false;
  x->input_is_terminal = false;
  // Null means no table yet; install_command calls create_written_dest_table only when files go
  // into a directory.
  x->written_dest_table = nullptr;
  x->seen_source_table = nullptr;
}

namespace {

// The -t check, made as soon as the option is read.
void check_target_directory_option(const char* target_dir, const char* name) {
  // target_dir is the value from an earlier -t, so a second -t is fatal even if it names the same
  // directory. error does not return when its status is nonzero, so the checks below run only for
  // the first.
  if (target_dir != nullptr) error(fatal_error_status, 0, "%s", _("multiple target directories specified"));
  struct stat st;
  if (stat(name, &st) != 0) error(fatal_error_status, errno, _("accessing %s"), quote_arg(name));
  if (!S_ISDIR(st.st_mode)) error(fatal_error_status, 0, _("target %s is not a directory"), quote_arg(name));
}

// Whether the last operand is an existing directory; fatal when it looks
// like one (empty, or ends in a slash) but is none, or cannot be examined.
bool probe_target_directory(const char* name) {
  // The length is tested before name[len - 1] is read, since an empty operand has no last
  // character.
  const std::size_t len = strlen(name);
  const bool looks_like_dir = len == 0 || name[len - 1] == '/';
  struct stat st;
  // errno is copied at once, because later calls may change it. It is 0 when stat worked, so the
  // message below then has no system error text added.
  const int err = stat(name, &st) == 0 ? 0 : errno;
  const bool is_dir = err == 0 && S_ISDIR(st.st_mode);
  // A missing name is no error yet, as it may be the file to create. Others, such as EACCES, leave
  // open whether it is a directory, and guessing could install to the wrong place.
  if (err != 0 && err != ENOENT) error(fatal_error_status, err, _("accessing %s"), quote_arg(name));
  // For a missing "new/" err is ENOENT and the run ends here with that reason; for a missing "new"
  // the function returns false and the name is taken as a file to create.
  if (looks_like_dir && !is_dir) error(fatal_error_status, err, _("target %s is not a directory"), quote_arg(name));
  return is_dir;
}

// A numeric ID must fit the ID type and must not be the all-ones value,
// which means "leave unchanged" rather than naming an ID.
template <typename id_type>
bool numeric_id(const char* text, id_type* id) {
  unsigned long value;
  if (parse_unsigned_number(text, nullptr, 0, &value) != parse_ok) return false;
  const auto converted = static_cast<id_type>(value);
  // The cast may drop high bits, so the result is compared with the original. With a 32-bit ID and
  // a 64-bit long, 4294967296 becomes 0, which would mean root, and is refused because 0 differs
  // from it; 4294967295 survives the cast but equals -1 and is refused too.
  if (converted != value || converted == static_cast<id_type>(-1)) return false;
  *id = converted;
  return true;
}

// A name that is not in the database may be a number; a lookup that could
// not be made must not turn a name that looks like a number into that ID.
bool lookup_ran_out_of_memory() { return errno == ENOMEM; }

// May end the process: the text names no user (or group).
void refuse_user(const char* text) {
  error(fatal_error_status, 0, _("invalid user %s"), quote_arg(text));
}
void refuse_group(const char* text) {
  error(fatal_error_status, 0, _("invalid group %s"), quote_arg(text));
}

// How a -o or -g text was read.
enum id_found { id_from_database, id_from_number, id_name_alone };

// The ID a -o or -g text names: an entry of the database, else a number,
// else (-U) a name that may exist where the package goes. May end the
// process: an invalid text, memory exhausted.
template <typename entry_type, typename id_type>
id_found resolve_id(const char* text, entry_type* (*lookup)(const char*),
                    id_type entry_type::*id_of, void (*end_lookups)(),
                    void (*refuse)(const char*), id_type* id) {
  id_found how = id_from_database;
  errno = 0;
  if (const entry_type* entry = lookup(text)) {
    *id = entry->*id_of;
  } else if (lookup_ran_out_of_memory()) {
    die_memory_exhausted();
  } else if (numeric_id(text, id)) {
    how = id_from_number;
  } else if (settings.unprivileged && portable_account_name(text)) {
    how = id_name_alone;
  } else {
    refuse(text);
  }
  end_lookups();
  return how;
}

// Without -U the ID is given to what is installed; with -U it is only
// recorded: a name with its number, a number alone, or a name alone.
template <typename entry_type, typename id_type>
void resolve_account(const char* text, entry_type* (*lookup)(const char*),
                     id_type entry_type::*id_of, void (*end_lookups)(),
                     void (*refuse)(const char*), id_type* given, recorded_account* recorded) {
  *given = static_cast<id_type>(-1);
  if (text == nullptr) return;
  id_type id{};
  const id_found how = resolve_id(text, lookup, id_of, end_lookups, refuse, &id);
  if (settings.unprivileged)
    *recorded = {how == id_from_number ? nullptr : text, how != id_name_alone, id};
  else
    *given = id;
}

}  // namespace

void resolve_owner_and_group() {
  resolve_account(settings.new_owner_name, getpwnam, &passwd::pw_uid, endpwent, refuse_user,
                  &settings.new_owner_id, &settings.recorded_owner);
  resolve_account(settings.new_group_name, getgrnam, &group::gr_gid, endgrent, refuse_group,
                  &settings.new_group_id, &settings.recorded_group);
}

namespace {

// What the command line asks for, read without acting on it, apart from
// the -t check and the SIGCHLD reset, made as those options are read.
struct install_request {
  bool backups_requested = false;
  const char* backup_method_text = nullptr;
  const char* backup_suffix_text = nullptr;
  backup_kind backup_type = backup_none;  // once checked
  const char* mode_text = nullptr;
  const char* owner_text = nullptr;
  const char* group_text = nullptr;
  const char* strip_program = nullptr;
  const char* target_dir = nullptr;
  const char* metalog_name = nullptr;
  const char* destdir = nullptr;
  bool create_leading_dirs = false;
  bool dest_is_file = false;
  bool make_directories_only = false;
  bool strip_requested = false;
  bool compare_requested = false;
  bool atomic_requested = false;
  bool keep_times = false;
  bool verbose = false;
  bool unprivileged = false;
  int n_files = 0;
  char** files = nullptr;
};

// May end the process: an option's argument that may not be empty is.
void refuse_empty_argument(const char* value, const char* option_name) {
  if (*value != '\0') return;
  error(0, 0, _("invalid argument %s for %s"), quote_arg_in_slot(0, value),
        quote_arg_in_slot(1, option_name));
  show_usage(install_failure);
}

// May end the process: --help, --version, a usage error, the -t check.
install_request read_command_line(int argc, char** argv) {
  install_request r;
  r.backup_suffix_text = getenv("SIMPLE_BACKUP_SUFFIX");
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (c) {
      case 'b':
        r.backups_requested = true;
        if (optarg != nullptr) r.backup_method_text = optarg;
        break;
      case 'c':
        break;
      case 'C':
        r.compare_requested = true;
        break;
      case option_atomic:
        r.atomic_requested = true;
        break;
      case option_strip_program:
        refuse_empty_argument(optarg, "--strip-program");
        r.strip_program = optarg;
        break;
      case option_destdir:
        refuse_empty_argument(optarg, "--destdir");
        r.destdir = optarg;
        break;
      case 'd':
        r.make_directories_only = true;
        break;
      case 'D':
        r.create_leading_dirs = true;
        break;
      case 'g':
        r.group_text = optarg;
        break;
      case 'm':
        r.mode_text = optarg;
        break;
      case 'M':
        r.metalog_name = optarg;
        break;
      case 'o':
        r.owner_text = optarg;
        break;
      case 'p':
        r.keep_times = true;
        break;
      case 's':
        r.strip_requested = true;
        // Inherited SIGCHLD handling must not make the wait for strip fail.
        signal(SIGCHLD, SIG_DFL);
        break;
      case 'S':
        r.backups_requested = true;
        r.backup_suffix_text = optarg;
        break;
      case 't':
        check_target_directory_option(r.target_dir, optarg);
        r.target_dir = optarg;
        break;
      case 'T':
        r.dest_is_file = true;
        break;
      case 'U':
        r.unprivileged = true;
        break;
      case 'v':
        r.verbose = true;
        break;
      case option_help:
        show_usage(install_success);
      case option_version: {
        static const char* const authors[] = {QUILLSET_AUTHOR, nullptr};
        print_version_block(stdout, "install", QUILLSET_PACKAGE_NAME, QUILLSET_VERSION, authors);
        exit(install_success);
      }
      default:
        show_usage(install_failure);
    }
  }
  r.n_files = argc - optind;
  r.files = argv + optind;
  return r;
}

// May end the process: the checks of options and operands, in their
// fixed order and with their messages. The last operand may become the
// target directory.
void check_request(install_request* r) {
  if (r->make_directories_only && r->strip_requested)
    error(fatal_error_status, 0, "%s", _("the strip option may not be used when installing a directory"));
  if (r->make_directories_only && r->target_dir != nullptr)
    error(fatal_error_status, 0, "%s", _("target directory not allowed when installing a directory"));
  if (r->make_directories_only && r->compare_requested)
    error(fatal_error_status, 0, "%s", _("the --compare (-C) option may not be used when installing a directory"));

  // A bad method word is reported before any problem with the operands.
  if (r->backups_requested) r->backup_type = backup_kind_from_option(_("backup type"), r->backup_method_text);

  const int min_files = (r->make_directories_only || r->target_dir != nullptr) ? 1 : 2;
  if (r->n_files < min_files) {
    if (r->n_files == 0)
      error(0, 0, "%s", _("missing file operand"));
    else
      error(0, 0, _("missing destination file operand after %s"), quote_arg(r->files[0]));
    show_usage(install_failure);
  }

  if (r->dest_is_file) {
    if (r->target_dir != nullptr)
      error(fatal_error_status, 0, "%s", _("Cannot combine --target-directory (-t) and --no-target-directory (-T)"));
    if (r->n_files > 2) {
      error(0, 0, _("extra operand %s"), quote_arg(r->files[2]));
      show_usage(install_failure);
    }
  } else if (!r->make_directories_only && r->target_dir == nullptr) {
    if (r->n_files >= 2 && probe_target_directory(r->files[r->n_files - 1])) {
      r->target_dir = r->files[r->n_files - 1];
      --r->n_files;
    } else if (r->n_files > 2) {
      error(fatal_error_status, 0, _("target %s is not a directory"), quote_arg(r->files[r->n_files - 1]));
    }
  }

  // For a Makefile that calls install by name: the environment stands in
  // for -U -M, and then for --destdir, where the command line gives none.
  const char* metalog = getenv("QUILLSET_METALOG");
  if (r->metalog_name == nullptr && metalog != nullptr && *metalog != '\0') {
    r->metalog_name = metalog;
    r->unprivileged = true;
    const char* destdir = getenv("QUILLSET_DESTDIR");
    if (r->destdir == nullptr && destdir != nullptr && *destdir != '\0') r->destdir = destdir;
  }
}

// May end the process: "invalid mode %s".
void compile_mode(const char* mode_text) {
  mode_edit* edits = parse_mode_spec(mode_text);
  if (edits == nullptr) error(fatal_error_status, 0, _("invalid mode %s"), quote_arg(mode_text));
  settings.file_mode = apply_mode_edits(0, false, 0, edits, nullptr);
  settings.directory_mode = apply_mode_edits(0, true, 0, edits, &settings.directory_mode_bits);
  free(edits);
}

// May end the process: the mode, owner and group texts; the metalog;
// memory exhausted. Fills the settings and the copy options, and makes
// what the operands need: the tables, the metalog, the start directory.
void prepare(const install_request& r, copy_options* options, mode_t start_umask) {
  settings.make_directories_only = r.make_directories_only;
  settings.strip_requested = r.strip_requested;
  settings.compare_requested = r.compare_requested;
  settings.atomic_requested = r.atomic_requested;
  settings.strip_program = r.strip_program;
  settings.new_owner_name = r.owner_text;
  settings.new_group_name = r.group_text;
  settings.unprivileged = r.unprivileged;
  settings.metalog_name = r.metalog_name;
  options->keep_times = r.keep_times;
  options->verbose = r.verbose;
  options->backup_type = r.backup_type;
  if (r.backup_suffix_text != nullptr) backup_suffix = strdup_or_die(r.backup_suffix_text);
  // strip is found as from here, whatever directory install is in when
  // it runs it.
  if (r.strip_requested) remember_start_directory();

  if (r.mode_text != nullptr) compile_mode(r.mode_text);
  resolve_owner_and_group();
  prepare_metalog(r.destdir, start_umask);

  if (!r.make_directories_only) {
    init_copied_inode_table();
    if (r.target_dir != nullptr) create_written_dest_table(options);
  }
}

int make_directory_operand(char* name, saved_wd* wd, void* options) {
  if (!destination_allowed(name)) return install_failure;
  const unsigned long lost = metalog_write_failures();
  const directory_attributes wanted{settings.directory_mode, settings.directory_mode_bits, settings.new_owner_id,
                                    settings.new_group_id};
  const bool ok = make_directory_path(name, wd, make_leading_directory, options, announce_created_directory,
                                      wanted, false,
                                      settings.metalog_fd >= 0 ? record_directory_operand : nullptr);
  return ok && metalog_write_failures() == lost ? install_success : install_failure;
}

// Every operand, each failure making the status 1; a metalog entry lost
// on the way (a leading directory's) fails its operand too.
int run(const install_request& r, const copy_options* options) {
  char** file = r.files;
  if (r.make_directories_only)
    return wd_for_each_operand(r.n_files, file, make_directory_operand, const_cast<copy_options*>(options));
  int exit_status = install_success;
  if (r.target_dir == nullptr) {
    const unsigned long lost = metalog_write_failures();
    const bool ok = file_destination_allowed(file[1]) &&
                    (r.create_leading_dirs ? install_with_leading_dirs(file[0], file[1], options)
                                           : install_to_file(file[0], file[1], options));
    if (!ok || metalog_write_failures() != lost) exit_status = install_failure;
    return exit_status;
  }
  // Looked up once: every file goes into the directory found now.
  // Should it not open, each file fails as it would in place.
  unique_fd dir_fd(open_directory_path(AT_FDCWD, r.target_dir));
  const int into = dir_fd.valid() ? dir_fd.get() : AT_FDCWD;
  for (int i = 0; i < r.n_files; ++i) {
    if (!install_into_directory(file[i], r.target_dir, into, options)) exit_status = install_failure;
  }
  // The files still waiting to be renamed into place.
  if (!commit_pending_stages()) exit_status = install_failure;
  return exit_status;
}

}  // namespace

int install_command(int argc, char** argv) {
  // Unwritable output never interrupts a file step: it is reported at exit.
  ignore_broken_pipe();
  // Lives until exit: the copy engine's tables hang off it.
  static copy_options options;
  init_copy_options(&options);
  settings = install_settings{};
  bad_argument_exit_hook = usage_after_bad_argument;

  // The metalog is created with the mode the caller's mask gives.
  const mode_t start_umask = umask(0);

  install_request request = read_command_line(argc, argv);
  check_request(&request);
  prepare(request, &options, start_umask);
  const int status = run(request, &options);
  // The entries still waiting: losing one fails the run.
  return write_metalog_entries() ? status : install_failure;
}
