// --atomic: the destination is replaced by renaming a complete copy over
// it; on any failure or deadly signal the old destination stays and no
// temporary is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness/processes.h"
#include "install_fixture.h"

namespace install_tests {
namespace {

using harness::mode_bits;
using install_tests::PrintTo;

class atomic_test : public install_test {};

struct form_case {
  const char* what;
  std::vector<std::string> args;
  std::string dest;
  bool existing;
  std::string err = "";
};

class atomic_forms : public atomic_test,
                     public ::testing::WithParamInterface<std::tuple<bool, form_case>> {};

TEST_P(atomic_forms, replace_by_rename) {
  const bool unprivileged = std::get<0>(GetParam());
  const form_case& c = std::get<1>(GetParam());
  write_file("src", "new contents\n");
  make_dir("dir");
  make_dir("a");
  if (c.existing) old_destination(c.dest);
  if (unprivileged) give_to_unprivileged();
  std::vector<std::string> args = {"--atomic", "-v", "-m", "640"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  harness::run_result r = unprivileged ? install_unprivileged(args) : install(args);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, c.err);
  // No "removed" line: nothing is removed.
  EXPECT_EQ(r.out, "`src' -> `" + c.dest + "'\n");
  EXPECT_EQ(read_file(c.dest), "new contents\n");
  const struct stat st = stat_of(c.dest);
  EXPECT_EQ(mode_bits(st), 0640u);
  EXPECT_EQ(st.st_uid, unprivileged && harness::running_as_root() ? harness::unprivileged_uid
                                                                   : geteuid());
  if (c.existing) {
    // The old file was renamed over, not written to.
    EXPECT_NE(st.st_ino, old_ino);
    EXPECT_EQ(read_file("keep"), "old contents\n");
    EXPECT_EQ(stat_of("keep").st_nlink, 1u);
  }
  const std::string dest_dir = c.dest.find('/') == std::string::npos
                                   ? ""
                                   : c.dest.substr(0, c.dest.rfind('/'));
  EXPECT_EQ(hidden_install_names(dest_dir), std::vector<std::string>{});
}

const form_case form_cases[] = {
    {"file", {"src", "dst"}, "dst", true},
    {"new_file", {"src", "dst"}, "dst", false},
    {"into_a_directory", {"src", "dir"}, "dir/src", true},
    {"target_directory", {"-t", "dir", "src"}, "dir/src", true},
    {"no_target_directory", {"-T", "src", "dir/x"}, "dir/x", true},
    {"leading_directories",
     {"-D", "src", "a/b/c/dst"},
     "a/b/c/dst",
     false,
     "install: creating directory `a/b'\ninstall: creating directory `a/b/c'\n"},
    {"leading_directories_existing", {"-D", "src", "a/dst"}, "a/dst", true},
};

INSTANTIATE_TEST_SUITE_P(install, atomic_forms,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(form_cases)),
                         [](const auto& p) {
                           return std::string(std::get<1>(p.param).what) +
                                  (std::get<0>(p.param) ? "_unprivileged" : "_as_caller");
                         });

// -b keeps the old file itself under the backup name, replacing an
// existing backup, and the destination never disappears.
TEST_F(atomic_test, backup_is_the_old_file) {
  write_file("src", "new contents\n");
  old_destination("dst");
  write_file("dst~", "older backup\n");
  harness::run_result r = install({"--atomic", "-b", "-v", "src", "dst"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "`src' -> `dst' (backup: `dst~')\n");
  EXPECT_EQ(read_file("dst"), "new contents\n");
  EXPECT_EQ(stat_of("dst~").st_ino, old_ino);
  EXPECT_EQ(read_file("dst~"), "old contents\n");
  EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});

  // Numbered backups likewise.
  r = install({"--atomic", "--backup=numbered", "src", "dst"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("dst.~1~"), "new contents\n");
}

// Where the file system refuses a hard link, the backup is still the old
// file itself, with its owner, mode and times: never a copy, which would
// carry the mode without the owner.
TEST_F(atomic_test, backup_is_the_old_file_where_links_are_refused) {
  write_file("src", "new contents\n");
  old_destination("dst");
  harness::run_spec s = spec({"--atomic", "-b", "-v", "src", "dst"});
  harness::fail_call(s, "link", 1, "EPERM");
  harness::run_result r = harness::run(s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "`src' -> `dst' (backup: `dst~')\n");
  EXPECT_EQ(read_file("dst"), "new contents\n");
  EXPECT_EQ(stat_of("dst~").st_ino, old_ino);
  EXPECT_EQ(read_file("dst~"), "old contents\n");
  EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});
}

// strip runs on the temporary inside the private directory: it never sees
// the destination's name, and the destination is never seen unstripped.
TEST_F(atomic_test, strip_works_on_the_temporary) {
  make_dir("bin");
  write_script("bin/strip",
               "case $PWD in " + dir() + ") echo in the destination directory >&2; exit 1;; esac\n"
               "[ \"$(cat " + path("dst") + ")\" = 'old contents' ] || { echo dst changed >&2; exit 1; }\n"
               "printf stripped >\"$1\"\n");
  write_file("src", "unstripped");
  old_destination("dst");
  harness::run_result r = install({"--atomic", "-s", "--strip-program=bin/strip", "-b", "src", "dst"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file("dst"), "stripped");
  EXPECT_EQ(mode_bits(stat_of("dst")), 0755u);
  EXPECT_EQ(stat_of("dst~").st_ino, old_ino);
  EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});
}

struct failing_copy_case {
  const char* what;
  std::vector<std::string> args;
  bool ignore_signal;
};

class atomic_failing_copy : public atomic_test,
                            public ::testing::WithParamInterface<failing_copy_case> {};

// A copy that fails part-way leaves the old destination as it was and no
// temporary: by the write's error, or by the signal it raises.
TEST_P(atomic_failing_copy, leaves_the_old_destination) {
  const failing_copy_case& c = GetParam();
  write_file("src", std::string(1 << 20, 'n'));
  old_destination("dst");
  harness::run_result r = harness::run(
      through_shell(spec(c.args), std::string("ulimit -f 16; ") + (c.ignore_signal ? "trap '' XFSZ; " : "")));
  if (c.ignore_signal) {
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("`dst'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(".install-"), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.term_signal, SIGXFSZ) << r.err;
  }
  expect_old_destination("dst");
  EXPECT_FALSE(exists("dst~"));
  EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    install, atomic_failing_copy,
    ::testing::Values(failing_copy_case{"error", {"--atomic", "src", "dst"}, true},
                      failing_copy_case{"error_with_backup", {"--atomic", "-b", "src", "dst"}, true},
                      failing_copy_case{"error_with_strip", {"--atomic", "-s", "src", "dst"}, true},
                      failing_copy_case{"signal", {"--atomic", "src", "dst"}, false},
                      failing_copy_case{"signal_with_backup", {"--atomic", "-b", "src", "dst"}, false}),
    case_name());

// A deadly signal during a long copy: the temporary goes first. The copy
// is kept waiting on a fifo that a writer holds open.
TEST_F(atomic_test, sigterm_during_the_copy_leaves_no_temporary) {
  old_destination("dst");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  harness::fifo_writer writer(path("fifo"), {"partial", 7, true});
  harness::started_program install(spec({"--atomic", "fifo", "dst"}));
  // Until the temporary holds the bytes written so far.
  bool copying = false;
  for (int i = 0; i < 500 && !copying; ++i) {
    for (const std::string& t : hidden_install_names())
      if (stat_of(t).st_size == 7) copying = true;
    if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(copying);
  install.send(SIGTERM);
  const harness::run_result r = install.finish();
  EXPECT_EQ(r.term_signal, SIGTERM) << r.exit_status << " " << r.err;
  expect_old_destination("dst");
  EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});
}

// A new destination appears only complete, and never replaces what
// appeared under its name meanwhile: a fifo source makes the meanwhile.
TEST_F(atomic_test, new_destination_never_replaces_what_appeared) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = open(path("fifo").c_str(), O_WRONLY);
    if (fd < 0 || write(fd, "data", 4) != 4) _exit(1);
    // The name appears while install still copies.
    for (int i = 0; i < 500 && hidden_install_names().empty(); ++i) usleep(10000);
    int other = open(path("dst").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (other < 0 || write(other, "theirs", 6) != 6) _exit(1);
    close(other);
    _exit(0);
  }
  harness::run_result r = install({"--atomic", "-v", "fifo", "dst"});
  int status;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "`fifo' -> `dst'\n");
  EXPECT_EQ(r.err, "install: cannot create regular file `dst': File exists\n");
  EXPECT_EQ(read_file("dst"), "theirs");
  EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace install_tests
