// -p and the backup options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "install_fixture.h"

namespace install_tests {
namespace {

using install_tests::PrintTo;

// The two stamps differ in both seconds and nanoseconds, so a copy that exchanged them, or kept
// only whole seconds or microseconds, fails the comparison. Both lie well in the past (2001 and
// 2008), which sets them apart from the time of a fresh copy.
constexpr timespec source_atime = {1000000000, 123456789};
constexpr timespec source_mtime = {1200000000, 987654321};

// A failed assertion here returns from this helper only; the calling test records the failure and
// carries on.
void set_times(const std::string& name, timespec atime, timespec mtime) {
  // The order is fixed by utimensat: access time first, modification time second.
  const timespec times[2] = {atime, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

// Seconds and nanoseconds are compared separately, so a failure shows which part of which stamp
// was lost.
void expect_times(const struct stat& st, timespec atime, timespec mtime) {
  EXPECT_EQ(st.st_atim.tv_sec, atime.tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, atime.tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
}

TEST_F(install_test, p_keeps_the_source_times_to_the_nanosecond) {
  write_file("src", "x");
  set_times(path("src"), source_atime, source_mtime);
  harness::run_result r = install({"-p", "src", "kept"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The copy is examined by stat before anything reads it, because a read may move its access
  // time.
  expect_times(stat_of("kept"), source_atime, source_mtime);

  r = install({"src", "fresh"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The same source without -p is the counterpart: the copy's modification time must be later than
  // the source's stamp from 2008.
  EXPECT_GT(stat_of("fresh").st_mtim.tv_sec, source_mtime.tv_sec);
}

TEST_F(install_test, p_with_a_missing_source_copies_nothing_and_goes_on) {
  write_file("src", "x");
  make_dir("dir");
  // The missing operand comes first, so the copy of src can only succeed if install goes on after
  // the failure; the status is still 1.
  harness::run_result r = install({"--preserve-timestamps", "-t", "dir", "nope", "src"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot stat `nope': No such file or directory\n");
  EXPECT_FALSE(exists("dir/nope"));
  EXPECT_EQ(read_file("dir/src"), "x");
}

// One row of the table. An empty backups list means that no backup may be made.
struct backup_case {
  const char* what;
  std::vector<std::string> args;        // before "src out"
  std::vector<std::string> env;         // NAME=value pairs added
  std::vector<std::string> backups;     // names that must hold the old contents
  std::string verbose_line;             // stdout with -v
};

class backups : public install_test, public ::testing::WithParamInterface<backup_case> {};

TEST_P(backups, keep_the_old_destination_under_the_right_name) {
  const backup_case& c = GetParam();
  write_file("src", "new");
  write_file("out", "old");
  // With out.~7~ already there, the next number is 8, hence out.~8~ in the table. The row is found
  // by its name, so renaming it there without changing this line loses the seeded file.
  if (c.what == std::string("numbered_after_existing_numbers")) write_file("out.~7~", "old");

  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-v", "src", "out"});
  harness::run_spec s = spec(args);
  for (const std::string& e : c.env) {
    // The split is at the first equals sign: "VERSION_CONTROL=numbered" has it at 15, giving the
    // name before it and "numbered" after. Each entry must contain one.
    const std::size_t eq = e.find('=');
    harness::set_env(s.env, e.substr(0, eq), e.substr(eq + 1));
  }
  harness::run_result r = harness::run(s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("out"), "new");
  // Without a backup the old file is reported as removed before the copy line; with one, a single
  // line names the backup instead.
  EXPECT_EQ(r.out, c.verbose_line);
  for (const std::string& b : c.backups) EXPECT_EQ(read_file(b), "old") << b;
  if (c.backups.empty()) {
    EXPECT_FALSE(exists("out~"));
    EXPECT_FALSE(exists("out.~1~"));
  }
}

// Rows that set two sources of the same choice pin down which wins: -S over SIMPLE_BACKUP_SUFFIX,
// the --backup word over VERSION_CONTROL, and an earlier word over a later bare -b. A suffix is
// appended as it stands, so "-old" gives out-old.
INSTANTIATE_TEST_SUITE_P(
    install, backups,
    ::testing::Values(
        backup_case{"none_requested", {}, {}, {}, "removed `out'\n`src' -> `out'\n"},
        backup_case{"suffix_variable_alone_requests_none",
                    {},
                    {"SIMPLE_BACKUP_SUFFIX=.orig"},
                    {},
                    "removed `out'\n`src' -> `out'\n"},
        backup_case{"b_simple_when_no_numbered_exist", {"-b"}, {}, {"out~"},
                    "`src' -> `out' (backup: `out~')\n"},
        backup_case{"b_with_suffix_variable", {"-b"}, {"SIMPLE_BACKUP_SUFFIX=.orig"},
                    {"out.orig"}, "`src' -> `out' (backup: `out.orig')\n"},
        backup_case{"S_alone_requests_backups", {"-S", ".bak"}, {"SIMPLE_BACKUP_SUFFIX=.orig"},
                    {"out.bak"}, "`src' -> `out' (backup: `out.bak')\n"},
        backup_case{"numbered_word", {"--backup=numbered"}, {}, {"out.~1~"},
                    "`src' -> `out' (backup: `out.~1~')\n"},
        backup_case{"numbered_after_existing_numbers", {"--backup=t"}, {}, {"out.~8~"},
                    "`src' -> `out' (backup: `out.~8~')\n"},
        backup_case{"abbreviated_word", {"--backup=si", "--suffix=-old"}, {}, {"out-old"},
                    "`src' -> `out' (backup: `out-old')\n"},
        backup_case{"version_control_variable", {"-b"}, {"VERSION_CONTROL=numbered"},
                    {"out.~1~"}, "`src' -> `out' (backup: `out.~1~')\n"},
        backup_case{"word_beats_variable", {"--backup=simple"}, {"VERSION_CONTROL=numbered"},
                    {"out~"}, "`src' -> `out' (backup: `out~')\n"},
        backup_case{"b_alone_keeps_an_earlier_word", {"--backup=numbered", "-b"}, {},
                    {"out.~1~"}, "`src' -> `out' (backup: `out.~1~')\n"},
        backup_case{"none_word", {"--backup=off"}, {}, {}, "removed `out'\n`src' -> `out'\n"}),
    case_name());

// In a sticky directory the unprivileged user may neither move nor remove
// root's destination: the refusal comes before anything is written, and
// the old file stays as it was.
TEST_F(install_test, sticky_directory_keeps_another_users_destination) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs a destination of root's";
  struct sticky_case {
    const char* label;
    std::vector<std::string> args;
    std::string err;
  };
  const sticky_case cases[] = {
      {"backup", {"-b"}, "install: cannot backup `shared/out': Operation not permitted\n"},
      {"removal", {}, "install: cannot remove `shared/out': Operation not permitted\n"},
  };
  write_file("src", "new");
  // Mode 01777 lets everyone create names here, but the sticky bit reserves renaming and removing
  // an entry to the owner of the file or directory, or a privileged process. With -b the refused
  // step is the rename to the backup name, without it the removal, hence the two messages.
  make_dir("shared", 01777);
  write_file("shared/out", "old");
  // Taken once, after the setup and before either run, so both cases are held to the same starting
  // state.
  const std::string before = snapshot();
  for (const sticky_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-v", "src", "shared/out"});
    harness::run_result r = install_unprivileged(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace
}  // namespace install_tests
