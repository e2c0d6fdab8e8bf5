// The decision procedure for one entry with install's settings: refusals,
// backups and removal, the verbose lines, undo, and the run's tables.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "copy_engine/copy.h"
#include "copy_engine/same_file.h"
#include "copy_test_support.h"
#include "harness/processes.h"

namespace copy_engine_tests {
namespace {

using harness::mode_bits;

class copy_entry : public copy_test {};

TEST_F(copy_entry, new_destination_gets_the_data_and_mode_0600) {
  write_file("f", "payload\n", 0755);
  copy_result r = copy_now("f", "g", install_record(), {.pass_move_done = false});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_FALSE(r.into_self);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file("g"), "payload\n");
  EXPECT_EQ(mode_bits(stat_of("g")), 0600u);
}

struct refusal_case {
  const char* label;
  const char* source;
  const char* dest;
  const char* message;
};

// Each refusal reports once, fails, and leaves both names as they were.
TEST_F(copy_entry, refusals_leave_everything_in_place) {
  write_file("f", "source");
  make_dir("d");
  write_file("d/inner", "kept");
  ASSERT_EQ(symlink("missing", "dangling"), 0);
  const refusal_case cases[] = {
      {"missing source", "nosuch", "g", "prog: cannot stat `nosuch': No such file or directory\n"},
      {"directory source", "d", "g", "prog: omitting directory `d'\n"},
      {"directory destination", "f", "d",
       "prog: cannot overwrite directory `d' with non-directory\n"},
      // The dangling link counts as absent, and exclusive creation will not
      // write through it.
      {"dangling link destination", "f", "dangling",
       "prog: cannot create regular file `dangling': File exists\n"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.label);
    copy_result r = copy_now(c.source, c.dest, install_record());
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.into_self);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists("g"));
  }
  EXPECT_EQ(read_file("f"), "source");
  EXPECT_EQ(read_file("d/inner"), "kept");
  EXPECT_EQ(link_target("dangling"), "missing");
  EXPECT_FALSE(exists("missing"));
}

// Lines on standard output name the removal first, then the copy; with a
// backup there is no removal and the copy line names the backup.
TEST_F(copy_entry, verbose_lines_name_removal_copy_and_backup) {
  write_file("f", "new");
  write_file("g", "old");
  copy_options o = install_record();
  o.verbose = true;
  copy_result removed = copy_now("f", "g", o);
  EXPECT_TRUE(removed.ok) << removed.err;
  EXPECT_EQ(removed.out, "removed `g'\n`f' -> `g'\n");

  write_file("g", "old");
  o.backup_type = backup_simple;
  copy_result backed_up = copy_now("f", "g", o);
  EXPECT_TRUE(backed_up.ok) << backed_up.err;
  EXPECT_EQ(backed_up.out, "`f' -> `g' (backup: `g~')\n");
  EXPECT_EQ(read_file("g"), "new");
  EXPECT_EQ(read_file("g~"), "old");

  unlink("g");
  copy_result fresh = copy_now("f", "g", o);
  EXPECT_EQ(fresh.out, "`f' -> `g'\n");
}

// A copy that fails after the backup was made puts the backup back. The
// source is unreadable for the unprivileged user doing the copy.
// The source is opened before anything is done to the destination: one
// that cannot be read costs neither the old destination nor a backup.
TEST_F(copy_entry, unreadable_source_leaves_the_destination_alone) {
  write_file("f", "secret", 0600);
  write_file("g", "old destination");
  give_to_unprivileged();
  ASSERT_EQ(chown(path("f").c_str(), 0, 0), 0);
  const ino_t old_inode = stat_of("g").st_ino;
  copy_options o = install_record();
  o.backup_type = backup_simple;
  o.verbose = true;
  o.running_as_superuser = false;
  copy_result r = copy_in_child("f", "g", o, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "prog: cannot open `f' for reading: Permission denied\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file("g"), "old destination");
  EXPECT_EQ(stat_of("g").st_ino, old_inode);
  EXPECT_FALSE(exists("g~"));
}

// A copy that fails once the old destination was moved aside (here a
// write beyond the file-size limit) puts the backup back.
TEST_F(copy_entry, failed_copy_puts_the_backup_back) {
  write_file("f", std::string(64 * 1024, 'x'));
  write_file("g", "old destination");
  copy_options o = install_record();
  o.backup_type = backup_simple;
  o.verbose = true;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  copy_result r = copy_now("f", "g", o);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "prog: writing `g': File too large\n");
  EXPECT_EQ(r.out, "`f' -> `g' (backup: `g~')\n`g~' -> `g' (unbackup)\n");
  EXPECT_EQ(read_file("g"), "old destination");
  EXPECT_FALSE(exists("g~"));
}

// Into a directory, a second source with the same final component would
// replace what this run just wrote; a numbered backup keeps the first.
TEST_F(copy_entry, just_created_destination_is_not_replaced) {
  make_dir("d1");
  make_dir("d2");
  make_dir("dir");
  write_file("d1/f", "first");
  write_file("d2/f", "second");
  for (backup_kind kind : {backup_none, backup_simple}) {
    SCOPED_TRACE(kind);
    harness::remove_tree(path("dir"));
    make_dir("dir");
    copy_options o = with_tables(install_record());
    o.backup_type = kind;
    ASSERT_TRUE(copy_now("d1/f", "dir/f", o).ok);
    copy_result second = copy_now("d2/f", "dir/f", o);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.err, "prog: will not overwrite just-created `dir/f' with `d2/f'\n");
    EXPECT_EQ(read_file("dir/f"), "first");
    EXPECT_FALSE(exists("dir/f~"));
  }

  harness::remove_tree(path("dir"));
  make_dir("dir");
  copy_options numbered = with_tables(install_record());
  numbered.backup_type = backup_numbered;
  ASSERT_TRUE(copy_now("d1/f", "dir/f", numbered).ok);
  copy_result second = copy_now("d2/f", "dir/f", numbered);
  EXPECT_TRUE(second.ok) << second.err;
  EXPECT_EQ(read_file("dir/f"), "second");
  EXPECT_EQ(read_file("dir/f.~1~"), "first");
}

// Without a table of written destinations the check never fires.
TEST_F(copy_entry, without_a_written_table_a_later_source_replaces) {
  make_dir("d1");
  make_dir("d2");
  write_file("d1/f", "first");
  write_file("d2/f", "second");
  ASSERT_TRUE(copy_now("d1/f", "f", install_record()).ok);
  copy_result r = copy_now("d2/f", "f", install_record());
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(read_file("f"), "second");
}

TEST_F(copy_entry, source_named_twice_is_copied_once) {
  write_file("f", "data");
  make_dir("d");
  copy_options o = with_tables(copy_record());
  ASSERT_TRUE(copy_now("f", "d/f", o).ok);
  write_file("d/f", "changed");
  copy_result again = copy_now("./f", "d/f", o);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.err, "prog: warning: source file `./f' specified more than once\n");
  EXPECT_EQ(read_file("d/f"), "changed");
}

// Install copies special files by reading them into a regular file.
TEST_F(copy_entry, special_sources_are_copied_by_their_data) {
  copy_result device = copy_now("/dev/null", "n", install_record());
  EXPECT_TRUE(device.ok) << device.err;
  struct stat n = lstat_of("n");
  EXPECT_TRUE(S_ISREG(n.st_mode));
  EXPECT_EQ(n.st_size, 0);
  EXPECT_EQ(mode_bits(n), 0600u);

  ASSERT_EQ(mkfifo("p", 0644), 0);
  harness::fifo_writer writer("p", {"through a fifo"});
  copy_result fifo = copy_now("p", "q", install_record());
  EXPECT_TRUE(writer.wrote_all());
  EXPECT_TRUE(fifo.ok) << fifo.err;
  EXPECT_TRUE(S_ISREG(lstat_of("q").st_mode));
  EXPECT_EQ(read_file("q"), "through a fifo");
}

struct invalid_record_case {
  const char* label;
  void (*spoil)(copy_options&);
  const char* assertion;
};

void store_number(void* field, int value) { std::memcpy(field, &value, sizeof value); }

// A record that breaks an invariant stops the program before anything is touched.
TEST_F(copy_entry, invalid_records_are_rejected_by_assertion) {
  static_assert(sizeof(backup_kind) == sizeof(int) && sizeof(sparse_policy) == sizeof(int));
  const invalid_record_case cases[] = {
      {"backup type 4", [](copy_options& o) { store_number(&o.backup_type, 4); },
       "VALID_BACKUP_TYPE \\(co->backup_type\\)"},
      {"sparse mode 0", [](copy_options& o) { store_number(&o.sparse_mode, 0); },
       "VALID_SPARSE_MODE \\(co->sparse_mode\\)"},
      {"sparse mode 4", [](copy_options& o) { store_number(&o.sparse_mode, 4); },
       "VALID_SPARSE_MODE \\(co->sparse_mode\\)"},
      {"both link kinds",
       [](copy_options& o) {
         o.hard_link = true;
         o.symbolic_link = true;
       },
       "!\\(co->hard_link && co->symbolic_link\\)"},
  };
  write_file("f", "data");
  for (const invalid_record_case& c : cases) {
    SCOPED_TRACE(c.label);
    copy_options o = install_record();
    c.spoil(o);
    bool into_self = false;
    EXPECT_DEATH(copy_to_destination("f", "g", false, &o, &into_self, nullptr),
                 std::string("copy:[0-9]+: .*Assertion `") + c.assertion + "' failed");
    EXPECT_FALSE(exists("g"));
  }
  EXPECT_DEATH(valid_options(nullptr), "copy:[0-9]+: .*Assertion `co != NULL' failed");
  // The move policy is only asked about moves.
  copy_options copying = install_record();
  struct stat st = stat_of("f");
  EXPECT_DEATH(should_abandon_move(&copying, "f", &st),
               "copy:[0-9]+: .*Assertion `x->move_mode' failed");
  copy_options good = install_record();
  EXPECT_TRUE(valid_options(&good));
}

// A trailing slash follows a link to a directory, and only to one.
TEST_F(copy_entry, link_status_follows_only_a_trailing_slash_link_to_a_directory) {
  make_dir("d");
  write_file("f", "");
  ASSERT_EQ(symlink("d", "to_d"), 0);
  ASSERT_EQ(symlink("f", "to_f"), 0);
  struct stat st;
  ASSERT_EQ(link_status("to_d", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(link_status("to_d/", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_ino, stat_of("d").st_ino);
  errno = 0;
  EXPECT_EQ(link_status("to_f/", &st), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace copy_engine_tests
