// -o and -g, and what an unprivileged user sees.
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

// Owner options, with the numeric IDs expected on both the file and the directory made with them.
// The field what becomes the case's name through case_name.
struct owner_case {
  const char* what;
  std::vector<std::string> args;
  uid_t uid;
  gid_t gid;
};

class owners : public install_test, public ::testing::WithParamInterface<owner_case> {};

TEST_P(owners, are_given_to_files_and_directories) {
  if (!harness::running_as_root()) GTEST_SKIP() << "giving files away needs root";
  const owner_case& c = GetParam();
  write_file("src", "x");
  // Copied because the parameter is const and the same owner options are used again below with the
  // operands for -d.
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-m", "4750", "src", "f"});
  harness::run_result r = install(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  struct stat st = stat_of("f");
  EXPECT_EQ(st.st_uid, c.uid);
  EXPECT_EQ(st.st_gid, c.gid);
  // The mode comes after the owner, so the change of owner cannot clear
  // the set-user-ID bit.
  EXPECT_EQ(mode_bits(st), 04750u);

  args = c.args;
  args.insert(args.end(), {"-d", "-m", "750", "d/e"});
  r = install(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  st = stat_of("d/e");
  EXPECT_EQ(st.st_uid, c.uid);
  EXPECT_EQ(st.st_gid, c.gid);
  EXPECT_EQ(mode_bits(st), 0750u);
  // Only the named directory changes hands.
  EXPECT_EQ(stat_of("d").st_uid, 0u);
}

// Here nobody and nogroup stand for 65534. Numbers are read as in C, 0x10 being 16 and 010 being
// 8, and reading stops at the first character that does not fit: 12abc gives 12. An ID that is not
// asked for stays 0, since these cases run as root.
INSTANTIATE_TEST_SUITE_P(
    install, owners,
    ::testing::Values(owner_case{"user_by_name", {"-o", "nobody"}, 65534, 0},
                      owner_case{"group_by_name", {"--group=nogroup"}, 0, 65534},
                      owner_case{"both_by_number", {"--owner=65534", "-g", "65534"}, 65534, 65534},
                      owner_case{"hexadecimal_and_octal", {"-o", "0x10", "-g", "010"}, 16, 8},
                      owner_case{"trailing_text_ignored", {"-o", "12abc", "-g", "7 days"}, 12, 7}),
    case_name());

// The unprivileged user may not give a file to root. dir/a and dir/b stay at 0600 instead of the
// 0644 asked for, because the mode is not applied after a failed change of owner, and the second
// file is tried although the first one failed.
TEST_F(install_test, refused_owner_change_leaves_the_copy_private_and_goes_on) {
  write_file("a", "a");
  write_file("b", "b");
  make_dir("dir");
  give_to_unprivileged();
  harness::run_spec s = spec({"-o", "root", "-m", "644", "a", "b", "dir"});
  s.unprivileged = true;
  harness::run_result r = harness::run(s);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "install: cannot change ownership of `dir/a': Operation not permitted\n"
            "install: cannot change ownership of `dir/b': Operation not permitted\n");
  for (const char* name : {"dir/a", "dir/b"}) {
    struct stat st = stat_of(name);
    EXPECT_EQ(mode_bits(st), 0600u) << name;
    EXPECT_NE(st.st_uid, 0u) << name;
  }
  EXPECT_EQ(read_file("dir/b"), "b");
}

// As the unprivileged user: its own IDs are accepted (the change of owner
// is made and the mode follows it); anyone else's are refused, and the
// copy or the new directory keeps the private mode it was made with.
struct unprivileged_owner_case {
  const char* what;
  std::vector<std::string> args;
  const char* name;  // what the run makes
  int status;
  std::string err;
  // Expected on name after the run: the mode asked for when the change of owner succeeds,
  // otherwise the private one, 0600 for a file and 0700 for a directory.
  mode_t mode;
};

class unprivileged_owners : public install_test,
                            public ::testing::WithParamInterface<unprivileged_owner_case> {};

TEST_P(unprivileged_owners, are_refused_unless_their_own) {
  if (!harness::running_as_root()) GTEST_SKIP() << "the cases name the unprivileged user's IDs";
  const unprivileged_owner_case& c = GetParam();
  write_file("src", "x");
  give_to_unprivileged();
  harness::run_result r = install_unprivileged(c.args);
  EXPECT_EQ(r.exit_status, c.status);
  EXPECT_EQ(r.err, c.err);
  struct stat st = stat_of(c.name);
  EXPECT_EQ(mode_bits(st), c.mode);
  // The IDs are the unprivileged user's in both outcomes: a refused change leaves them as they
  // were, and an accepted one asks for the same IDs.
  EXPECT_EQ(st.st_uid, harness::unprivileged_uid);
  EXPECT_EQ(st.st_gid, harness::unprivileged_gid);
}

// A file and a directory each appear once with a refused ID and once with IDs the user has. The
// accepted rows ask for 4750 and 2750, to show that the special bits are there after the change of
// owner.
INSTANTIATE_TEST_SUITE_P(
    install, unprivileged_owners,
    ::testing::Values(
        unprivileged_owner_case{
            "group_root", {"-g", "root", "-m", "644", "src", "f"}, "f", 1,
            "install: cannot change ownership of `f': Operation not permitted\n", 0600},
        unprivileged_owner_case{"own_ids", {"-o", "65534", "-g", "65534", "-m", "4750", "src", "f"},
                                "f", 0, "", 04750},
        unprivileged_owner_case{
            "directory_owner_root", {"-d", "-o", "root", "-m", "755", "newd"}, "newd", 1,
            "install: cannot change owner and permissions of `newd': Operation not permitted\n",
            0700},
        unprivileged_owner_case{"directory_own_names",
                                {"-d", "-o", "nobody", "-g", "nogroup", "-m", "2750", "newd"},
                                "newd", 0, "", 02750}),
    case_name());

// A starting directory that cannot be read (search permission only) makes
// the directory work run in a child process; the results are the same.
class unreadable_start : public install_test {
 protected:
  // The chmod comes last: with 0111 the directory can be passed through but not listed or written
  // to, so a test user other than root could add nothing more to it. w keeps its own mode and can
  // take new entries.
  void SetUp() override {
    install_test::SetUp();
    make_dir("start");
    make_dir("start/w");
    write_file("start/w/plain", "");
    write_file("start/src", "payload");
    give_to_unprivileged();
    ASSERT_EQ(chmod(path("start").c_str(), 0111), 0);
  }
  // Runs as the unprivileged user because root could read the directory in spite of its 0111.
  harness::run_result install_in_start(const std::vector<std::string>& args) {
    harness::run_spec s = spec(args);
    s.cwd = path("start");
    s.unprivileged = true;
    return harness::run(s);
  }
};

TEST_F(unreadable_start, d_handles_every_operand) {
  // w/plain/q fails because plain is a file; the operands after it, one relative and one absolute,
  // are still made. w/x is an ancestor and gets 0755, while w/x/y is named and gets 0700.
  harness::run_result r =
      install_in_start({"-d", "-m", "700", "w/x/y", "w/plain/q", "w/z", path("start/w/abs")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot create directory `w/plain': Not a directory\n");
  EXPECT_EQ(mode_bits(stat_of("start/w/x")), 0755u);
  EXPECT_EQ(mode_bits(stat_of("start/w/x/y")), 0700u);
  EXPECT_EQ(mode_bits(stat_of("start/w/z")), 0700u);
  EXPECT_EQ(mode_bits(stat_of("start/w/abs")), 0700u);

  r = install_in_start({"-d", "w/p", "w/q"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(S_ISDIR(stat_of("start/w/p").st_mode));
  EXPECT_TRUE(S_ISDIR(stat_of("start/w/q").st_mode));
}

TEST_F(unreadable_start, D_installs_relative_to_the_starting_directory) {
  harness::run_result r = install_in_start({"-D", "-v", "src", "w/a/b/f"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "install: creating directory `w/a'\ninstall: creating directory `w/a/b'\n");
  EXPECT_EQ(r.out, "`src' -> `w/a/b/f'\n");
  EXPECT_EQ(read_file("start/w/a/b/f"), "payload");

  // -T keeps the last operand from being examined as a target directory, so the failure comes from
  // making the leading directories: w/plain exists but is a file.
  r = install_in_start({"-D", "-T", "src", "w/plain/f"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot create directory w/plain: Not a directory\n");
}

}  // namespace
}  // namespace install_tests
