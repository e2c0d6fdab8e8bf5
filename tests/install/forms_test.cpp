// The four forms of operands, -T, -t, -D, -d and -m.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install_fixture.h"

namespace install_tests {
namespace {

using install_tests::PrintTo;

using harness::mode_bits;

TEST_F(install_test, file_form_creates_and_replaces_the_destination) {
  write_file("src", "new contents\n", 0644);
  harness::run_result r = install({"src", "out"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file("out"), "new contents\n");
  // Without -m the mode is 0755; the 0644 of src is not carried over.
  EXPECT_EQ(mode_bits(stat_of("out")), 0755u);

  // An existing destination is replaced, never written through: a
  // symbolic link in its place is removed and its target stays as it was.
  write_file("victim", "keep me", 0600);
  // The link's text is relative, so it is resolved from the link's own directory and leads to the
  // victim written just above.
  ASSERT_EQ(symlink("victim", path("link").c_str()), 0);
  r = install({"-m", "644", "src", "link"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // lstat_of looks at the name itself; a check that followed links would accept a surviving link
  // to a regular file.
  EXPECT_TRUE(S_ISREG(lstat_of("link").st_mode));
  EXPECT_EQ(read_file("link"), "new contents\n");
  EXPECT_EQ(mode_bits(lstat_of("link")), 0644u);
  EXPECT_EQ(read_file("victim"), "keep me");
  EXPECT_EQ(mode_bits(stat_of("victim")), 0600u);
}

// As the unprivileged user in a directory of its own: what decides is the
// directory's write permission and the source's read permission, never the
// mode or owner of the destination being replaced.
TEST_F(install_test, file_form_as_the_unprivileged_user) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs files of root's";
  write_file("src", "new contents\n", 0644);
  write_file("other", "other\n", 0644);
  make_dir("ro", 0555);
  make_dir("into");
  // The order matters: what has been made so far is handed over, while the two files written after
  // this line belong to root, who runs the test.
  give_to_unprivileged();
  write_file("roots", "root's\n", 0444);
  write_file("unreadable", "secret\n", 0600);

  harness::run_result r = install_unprivileged({"-m", "644", "src", "roots"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("roots"), "new contents\n");
  struct stat st = stat_of("roots");
  // The new owner shows that a new file took the name: the old one was root's with mode 0444,
  // which this user could not have opened for writing.
  EXPECT_EQ(st.st_uid, harness::unprivileged_uid);
  EXPECT_EQ(mode_bits(st), 0644u);

  // ro has mode 0555, so the user cannot enter a new name in it.
  r = install_unprivileged({"src", "ro/x"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot create regular file `ro/x': Permission denied\n");
  EXPECT_FALSE(exists("ro/x"));

  // The unreadable operand stands between two good ones: into/other shows that the run went on
  // after the error, and the status of 1 shows that the error was still remembered at the end.
  r = install_unprivileged({"src", "unreadable", "other", "into"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot open `unreadable' for reading: Permission denied\n");
  EXPECT_EQ(read_file("into/src"), "new contents\n");
  EXPECT_EQ(read_file("into/other"), "other\n");
  EXPECT_EQ(mode_bits(stat_of("into/other")), 0755u);
  EXPECT_FALSE(exists("into/unreadable"));
}

TEST_F(install_test, directory_forms_use_the_final_component) {
  make_dir("x");
  make_dir("x/y");
  write_file("x/y/prog", "prog");
  write_file("data", "data");
  make_dir("bin");
  make_dir("share");

  harness::run_result r = install({"x/y/prog", "data", "bin"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("bin/prog"), "prog");
  EXPECT_EQ(read_file("bin/data"), "data");

  // With -t the directory comes before the operands, so the last operand, data, is a source here
  // and not the destination.
  r = install({"-t", "share", "x/y/prog", "data"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("share/prog"), "prog");
  EXPECT_EQ(read_file("share/data"), "data");

  // Two operands whose last is a directory: into it.
  r = install({"data", "share/"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("share/data"), "data");
}

// Both a/f and b/f map to dir/f. The first one wins, the second is refused with an error, and g
// after it is still installed, so the status is 1 although two of the three files arrive.
TEST_F(install_test, into_a_directory_a_destination_written_earlier_is_not_overwritten) {
  make_dir("a");
  make_dir("b");
  write_file("a/f", "first");
  write_file("b/f", "second");
  write_file("g", "third");
  make_dir("dir");
  harness::run_result r = install({"a/f", "b/f", "g", "dir"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: will not overwrite just-created `dir/f' with `b/f'\n");
  EXPECT_EQ(read_file("dir/f"), "first");
  EXPECT_EQ(read_file("dir/g"), "third");
}

// -T takes the last operand as the destination's name even when a directory has that name. The
// copy is then refused, and not put at dir/src as the form without -T would do.
TEST_F(install_test, T_installs_under_exactly_the_name_given) {
  write_file("src", "x");
  make_dir("dir");
  harness::run_result r = install({"-T", "src", "dir"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot overwrite directory `dir' with non-directory\n");
  EXPECT_FALSE(exists("dir/src"));

  r = install({"--no-target-directory", "src", "file"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("file"), "x");
}

TEST_F(install_test, several_operands_one_failing_the_rest_installed) {
  write_file("a", "a");
  write_file("c", "c");
  make_dir("dir");
  harness::run_result r = install({"-v", "a", "missing", "c", "dir"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot stat `missing': No such file or directory\n");
  // The failed operand gets no verbose line, and the lines of the successful ones go to standard
  // output, apart from the error.
  EXPECT_EQ(r.out, "`a' -> `dir/a'\n`c' -> `dir/c'\n");
  EXPECT_EQ(read_file("dir/a"), "a");
  EXPECT_EQ(read_file("dir/c"), "c");
  EXPECT_EQ(mode_bits(stat_of("dir/c")), 0755u);
}

TEST_F(install_test, D_creates_leading_directories_in_order) {
  write_file("src", "payload");
  harness::run_result r = install({"-D", "-v", "-m", "600", "src", "a/b/c"});
  EXPECT_EQ(r.exit_status, 0);
  // The directories are announced on standard error, outermost first, while the line for the copy
  // goes to standard output.
  EXPECT_EQ(r.err, "install: creating directory `a'\ninstall: creating directory `a/b'\n");
  EXPECT_EQ(r.out, "`src' -> `a/b/c'\n");
  EXPECT_EQ(read_file("a/b/c"), "payload");
  EXPECT_EQ(mode_bits(stat_of("a/b/c")), 0600u);
  // Leading directories get 0755 whatever -m says.
  EXPECT_EQ(mode_bits(stat_of("a")), 0755u);
  EXPECT_EQ(mode_bits(stat_of("a/b")), 0755u);

  // Existing leading directories are entered silently; a name without a
  // slash makes nothing.
  r = install({"-D", "-v", "src", "./a/b/d"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("a/b/d"), "payload");
  r = install({"-D", "src", "top"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("top"), "payload");
}

// The leading directories of -D and -d are 0755 whatever creation mask
// install inherits; only the directory -d names gets the -m mode.
TEST_F(install_test, leading_directories_are_0755_under_an_inherited_strict_umask) {
  write_file("src", "payload");
  // A mkdir with 0755 would end up as 0700 under 077 and as 0750 under 027, so relying on the mode
  // passed to mkdir fails the checks below under both masks. The number in the name is decimal:
  // mask63 and mask23.
  for (const mode_t mask : {mode_t{077}, mode_t{027}}) {
    const std::string top = "mask" + std::to_string(mask);
    SCOPED_TRACE(top);
    const mode_t saved = umask(mask);  // the program inherits it
    const harness::run_result with_D = install({"-D", "-m", "640", "src", top + "/D/a/f"});
    // The -D run has already made top, so this one finds it there and makes d, d/a and d/a/b below
    // it.
    const harness::run_result with_d = install({"-d", "-m", "750", top + "/d/a/b"});
    // The mask belongs to the whole process, so it is put back before the checks and before the
    // next round.
    umask(saved);
    EXPECT_EQ(with_D.exit_status, 0);
    EXPECT_EQ(with_D.err, "");
    EXPECT_EQ(with_d.exit_status, 0);
    EXPECT_EQ(with_d.err, "");
    for (const std::string& leading : {top, top + "/D", top + "/D/a", top + "/d", top + "/d/a"})
      EXPECT_EQ(mode_bits(stat_of(leading)), 0755u) << leading;
    EXPECT_EQ(mode_bits(stat_of(top + "/D/a/f")), 0640u);
    EXPECT_EQ(read_file(top + "/D/a/f"), "payload");
    EXPECT_EQ(mode_bits(stat_of(top + "/d/a/b")), 0750u);
  }
}

TEST_F(install_test, D_with_absolute_names) {
  write_file("src", "abs");
  harness::run_result r = install({"-D", path("src"), path("p/q/f")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("p/q/f"), "abs");
  // A relative source with an absolute destination: the source is still
  // read relative to the starting directory.
  r = install({"-D", "src", path("r/s/f")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("r/s/f"), "abs");
}

TEST_F(install_test, D_reports_the_leading_directory_it_could_not_make) {
  write_file("src", "x");
  write_file("plain", "");
  // The last operand is examined as a possible target directory first.
  harness::run_result r = install({"-D", "src", "plain/sub/f"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: accessing `plain/sub/f': Not a directory\n");
  // Without that examination, making the leading directories fails.
  r = install({"-D", "-T", "src", "plain/sub/f"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot create directory plain: Not a directory\n");
  EXPECT_EQ(read_file("plain"), "");

  // A leading directory the user may not make is named as far as it goes.
  if (!harness::running_as_root()) GTEST_SKIP() << "root ignores the directory's mode";
  make_dir("ro", 0555);
  give_to_unprivileged();
  r = install_unprivileged({"-D", "src", "ro/a/b"});
  EXPECT_EQ(r.exit_status, 1);
  // ro exists and is passed through. ro/a is the first directory that has to be made, so the
  // message names it and not the file ro/a/b.
  EXPECT_EQ(r.err, "install: cannot create directory ro/a: Permission denied\n");
  EXPECT_FALSE(exists("ro/a"));
}

TEST_F(install_test, D_has_no_effect_with_a_target_directory) {
  write_file("src", "x");
  make_dir("dir");
  harness::run_result r = install({"-D", "-t", "dir", "src"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("dir/src"), "x");
  // The last operand is an existing directory, so this is the directory form again even without
  // -t: -D has nothing to make, and dir/src is replaced.
  r = install({"-D", "src", "dir"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("dir/src"), "x");
}

TEST_F(install_test, d_makes_directories_with_ancestors_and_announces_them) {
  harness::run_result r = install({"-d", "-v", "-m", "700", "a/b/c", "x"});
  EXPECT_EQ(r.exit_status, 0);
  // Unlike the verbose line for a copied file, the announcements of -d go to standard error. In
  // the modes below, the ancestors a and a/b have 0755, and the named a/b/c and x have 0700.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "install: creating directory `a'\n"
            "install: creating directory `a/b'\n"
            "install: creating directory `a/b/c'\n"
            "install: creating directory `x'\n");
  EXPECT_EQ(mode_bits(stat_of("a")), 0755u);
  EXPECT_EQ(mode_bits(stat_of("a/b")), 0755u);
  EXPECT_EQ(mode_bits(stat_of("a/b/c")), 0700u);
  EXPECT_EQ(mode_bits(stat_of("x")), 0700u);
}

TEST_F(install_test, d_brings_an_existing_directory_to_the_mode) {
  make_dir("e", 0700);
  // A plain number does not govern a directory's set-group-ID bit.
  make_dir("sgid", 02700);
  harness::run_result r = install({"-d", "-v", "-m", "751", "e", "sgid"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_bits(stat_of("e")), 0751u);
  // The 0751 from the option and the 02000 already on the directory give 02751.
  EXPECT_EQ(mode_bits(stat_of("sgid")), 02751u);

  // The unprivileged user brings its own directory to the mode, but not
  // one of root's, and goes on after the refusal.
  if (!harness::running_as_root()) GTEST_SKIP() << "needs a directory of root's";
  give_to_unprivileged();
  // Made after the hand-over, so it belongs to root, whereas e was handed over and its mode may be
  // changed by the user.
  make_dir("roots", 0700);
  r = install_unprivileged({"-d", "-m", "705", "roots", "e"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot change permissions of `roots': Operation not permitted\n");
  EXPECT_EQ(mode_bits(stat_of("roots")), 0700u);
  EXPECT_EQ(mode_bits(stat_of("e")), 0705u);
}

TEST_F(install_test, d_with_a_file_in_the_way_goes_on) {
  write_file("plain", "");
  harness::run_result r = install({"-d", "plain", "after"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot create directory `plain': File exists\n");
  EXPECT_TRUE(S_ISDIR(stat_of("after").st_mode));
}

// One mode text for -m, with the permission bits expected on a new file and on a new directory.
// The two differ for X, which gives execute permission to a directory, but to a file only if it
// already has an execute bit: a=rX yields 0444 and 0555.
struct mode_case {
  const char* text;
  mode_t file;
  mode_t directory;
  bool unprivileged = false;  // the special bits on the user's own file and directory
};

class modes : public install_test, public ::testing::WithParamInterface<mode_case> {};

TEST_P(modes, for_files_and_new_directories) {
  const mode_case& c = GetParam();
  // 0600 is not among the expected modes, so a mode copied from the source would fail the
  // comparison.
  write_file("src", "x", 0600);
  if (c.unprivileged) give_to_unprivileged();
  auto run = [&](const std::vector<std::string>& args) {
    return c.unprivileged ? install_unprivileged(args) : install(args);
  };
  harness::run_result r = run({"-m", c.text, "src", "f"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(mode_bits(stat_of("f")), c.file);
  r = run({"-d", "--mode", c.text, "d"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(mode_bits(stat_of("d")), c.directory);
  if (c.unprivileged) {
    // Without root, install_unprivileged runs as the tests' own user, so what it makes belongs to
    // that user and not to the harness's ID.
    const uid_t user = harness::running_as_root() ? harness::unprivileged_uid : geteuid();
    EXPECT_EQ(stat_of("f").st_uid, user);
    EXPECT_EQ(stat_of("d").st_uid, user);
  }
}

// Symbolic modes are worked out from a mode of zero: +x gives 0111, and in u=rwx,g=u-w the group
// takes the owner's 7 less 2 for write, which makes 5 and so 0750. Numbers are octal, with or
// without leading zeros. The last two rows repeat 4755 and 1777 as the unprivileged user.
INSTANTIATE_TEST_SUITE_P(install, modes,
                         ::testing::Values(mode_case{"644", 0644, 0644},
                                           mode_case{"0000755", 0755, 0755},
                                           mode_case{"4755", 04755, 04755},
                                           mode_case{"1777", 01777, 01777},
                                           mode_case{"0", 0, 0},
                                           mode_case{"u=rw,go=r", 0644, 0644},
                                           mode_case{"a=rX", 0444, 0555},
                                           mode_case{"+x", 0111, 0111},
                                           mode_case{"u=rwx,g=u-w", 0750, 0750},
                                           mode_case{"4755", 04755, 04755, true},
                                           mode_case{"1777", 01777, 01777, true}));

// Files and directories both default to 0755. The source is made 0600 so that a mode taken over
// from it would be noticed.
TEST_F(install_test, default_modes) {
  write_file("src", "x", 0600);
  EXPECT_EQ(install({"src", "f"}).exit_status, 0);
  EXPECT_EQ(install({"-d", "d"}).exit_status, 0);
  EXPECT_EQ(mode_bits(stat_of("f")), 0755u);
  EXPECT_EQ(mode_bits(stat_of("d")), 0755u);
}

}  // namespace
}  // namespace install_tests
