// -s replaces the destination only with the finished, stripped copy: until
// then, and after any failure, the old destination stays as it was; what
// strip leaves beside the file is removed and named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "install_fixture.h"

namespace install_tests {
namespace {

using harness::mode_bits;
using install_tests::PrintTo;

using strip_stage_test = install_test;

struct keep_case {
  const char* what;
  std::string strip;                 // the stand-in's body
  std::vector<std::string> args;     // before the operands
  std::string err;                   // empty: term_signal says how it ended
  int term_signal = 0;
  std::string limits = "";           // for the shell that runs install
  bool unprivileged = false;
  bool needs_root = false;
};

class strip_keeps_the_destination : public strip_stage_test,
                                    public ::testing::WithParamInterface<keep_case> {};

// Whatever fails, before or after strip, the name never goes missing and
// the old file is untouched; nothing hidden is left.
TEST_P(strip_keeps_the_destination, until_the_stripped_copy_replaces_it) {
  const keep_case& c = GetParam();
  if (c.needs_root && !harness::running_as_root()) GTEST_SKIP() << "needs root to give files away";
  stand_in_strip("[ \"$(cat " + path("dst") + ")\" = 'old contents' ] || exit 9\n" + c.strip);
  write_file("src", std::string(1 << 20, 'n'));
  old_destination("dst");
  if (c.unprivileged) give_to_unprivileged();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-s", "src", "dst"});
  harness::run_spec s = through_shell(strip_path_spec(args), c.limits);
  s.unprivileged = c.unprivileged;
  s.timeout_seconds = 20;
  harness::run_result r = harness::run(s);
  if (c.term_signal != 0) {
    EXPECT_EQ(r.term_signal, c.term_signal) << r.err;
  } else {
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  expect_old_destination("dst");
  EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    install, strip_keeps_the_destination,
    ::testing::Values(
        keep_case{"strip_fails", "exit 1\n", {}, "install: strip process terminated abnormally\n"},
        keep_case{"strip_leaves_a_link", "rm -f \"$1\" && ln -s /etc/passwd \"$1\"\n", {},
                  "install: `dst' was replaced while being installed\n"},
        keep_case{"strip_gives_the_file_another_owner", "chown 65534 \"$1\"\n", {},
                  "install: `dst' was replaced while being installed\n", 0, "", false, true},
        // Opening what strip left must not wait for a writer.
        keep_case{"strip_leaves_a_fifo", "rm -f \"$1\" && mkfifo \"$1\"\n", {},
                  "install: `dst' was replaced while being installed\n"},
        keep_case{"owner_refused", "", {"-o", "0"},
                  "install: cannot change ownership of `dst': Operation not permitted\n", 0, "",
                  true},
        keep_case{"interrupted_during_strip", "kill -INT $PPID\n", {}, "", SIGINT},
        keep_case{"quit_during_strip", "kill -QUIT $PPID\n", {}, "", SIGQUIT},
        keep_case{"file_size_limit", "", {}, "", SIGXFSZ, "ulimit -f 64; "},
        keep_case{"file_size_limit_ignored", "", {},
                  "install: writing `dst': File too large\n", 0, "ulimit -f 64; trap '' XFSZ; "}),
    case_name());

// A failing strip ends the run, but the files before it are installed,
// each announced when it is in place; the failing one keeps its old file.
TEST_F(strip_stage_test, files_before_a_failed_strip_stay_installed) {
  stand_in_strip("case $1 in ./b) exit 1;; esac\nprintf ' stripped' >>\"$1\"\n");
  for (const char* name : {"a", "b", "c"}) write_file(name, name);
  make_dir("dir");
  write_file("dir/b", "old b", 0600);
  harness::run_result r = harness::run(strip_path_spec({"-v", "-s", "a", "b", "c", "dir"}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "`a' -> `dir/a'\n");
  EXPECT_EQ(r.err, "install: strip process terminated abnormally\n");
  EXPECT_EQ(read_file("dir/a"), "a stripped");
  EXPECT_EQ(read_file("dir/b"), "old b");
  EXPECT_FALSE(exists("dir/c"));
  EXPECT_EQ(hidden_install_names("dir"), std::vector<std::string>{});
}

// A private directory that cannot be made fails that file, naming it.
TEST_F(strip_stage_test, a_private_directory_that_cannot_be_made_is_named) {
  stand_in_strip("exit 0\n");
  write_file("src", "code");
  make_dir("dir");
  give_to_unprivileged();
  ASSERT_EQ(chmod(path("dir").c_str(), 0555), 0);
  harness::run_spec s = strip_path_spec({"-s", "src", "dir/dst"});
  s.unprivileged = true;
  harness::run_result r = harness::run(s);
  EXPECT_EQ(r.exit_status, 1);
  // "install: cannot create directory `dir/.install-XXXXXX': Permission
  // denied", six letters or digits for X.
  const std::string head = "install: cannot create directory `dir/.install-";
  const std::string tail = "': Permission denied\n";
  ASSERT_EQ(r.err.size(), head.size() + 6 + tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_EQ(r.err.substr(head.size() + 6), tail) << r.err;
  for (char c : r.err.substr(head.size(), 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << r.err;
  EXPECT_FALSE(exists("dir/dst"));
}

// Everything strip left beside the file goes, links not followed, each
// entry named; the file itself is installed as if nothing were there.
TEST_F(strip_stage_test, what_strip_leaves_beside_the_file_is_removed_and_named) {
  make_dir("victim");
  write_file("victim/precious", "precious");
  stand_in_strip("printf debug >\"$1.debug\" && mkdir -p \"$1.d/sub\" && echo x >\"$1.d/sub/f\" &&\n"
                 "ln -s " + path("victim") + " \"$1.link\" && printf ' stripped' >>\"$1\"\n");
  write_file("src", "code");
  make_dir("dir");
  harness::run_result r = harness::run(strip_path_spec({"-s", "-m", "644", "src", "dir/prog"}));
  EXPECT_EQ(r.exit_status, 0);
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  const std::string beside = ", which strip left beside `dir/prog'";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "install: warning: removed `dir/prog.d'" + beside,
                       "install: warning: removed `dir/prog.debug'" + beside,
                       "install: warning: removed `dir/prog.link'" + beside,
                   }));
  EXPECT_EQ(read_file("dir/prog"), "code stripped");
  EXPECT_EQ(mode_bits(stat_of("dir/prog")), 0644u);
  EXPECT_EQ(read_file("victim/precious"), "precious");
  EXPECT_EQ(hidden_install_names("dir"), std::vector<std::string>{});
}

}  // namespace
}  // namespace install_tests
