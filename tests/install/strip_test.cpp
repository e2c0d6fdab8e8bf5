// -s: running strip on the copy, its failures, and what the steps after
// it do when strip leaves something else under the name.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "harness/files.h"
#include "install_fixture.h"

namespace install_tests {
namespace {

using install_tests::PrintTo;

using harness::mode_bits;

constexpr timespec old_atime = {1000000000, 111111111};
constexpr timespec old_mtime = {1100000000, 222222222};

void set_times(const std::string& name) {
  const timespec times[2] = {old_atime, old_mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

bool has_old_times(const struct stat& st) {
  return harness::same_time(st.st_atim, old_atime) && harness::same_time(st.st_mtim, old_mtime);
}

class strip_test : public install_test {
 protected:
  harness::run_result install_with_strip(const std::vector<std::string>& args) {
    return harness::run(strip_path_spec(args));
  }
  std::string log() const { return path("strip.log"); }
};

// strip works on the copy inside a directory of its own, hidden in the
// destination's directory, that only the effective user may enter.
TEST_F(strip_test, runs_on_the_private_copy_before_owner_and_mode) {
  // Records its arguments, the mode and owner of the file it is given, and
  // the name, mode and owner of the directory it runs in.
  stand_in_strip("printf '%s|%s|%s|%s %s\\n' \"$#\" \"$*\" \"$(stat -c '%a %u' \"$1\")\" "
                 "\"$(basename \"$PWD\")\" \"$(stat -c '%a %u' .)\" >>" + log() +
                 "\nprintf stripped >\"$1\"\n");
  write_file("src", "unstripped");
  make_dir("dir");
  std::vector<std::string> args = {"--strip", "-m", "4711", "src", "dir"};
  if (harness::running_as_root()) args.insert(args.begin(), {"-o", "nobody"});
  harness::run_result r = install_with_strip(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const std::string uid = std::to_string(geteuid());
  // "1|./src|600 UID|.install-XXXXXX 700 UID", six letters or digits for X.
  const std::string logged = read_file("strip.log");
  const std::string head = "1|./src|600 " + uid + "|.install-";
  const std::string tail = " 700 " + uid + "\n";
  ASSERT_EQ(logged.size(), head.size() + 6 + tail.size()) << logged;
  EXPECT_EQ(logged.substr(0, head.size()), head) << logged;
  EXPECT_EQ(logged.substr(head.size() + 6), tail) << logged;
  for (char c : logged.substr(head.size(), 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << logged;
  EXPECT_EQ(hidden_install_names("dir"), std::vector<std::string>{});
  EXPECT_EQ(read_file("dir/src"), "stripped");
  EXPECT_EQ(mode_bits(stat_of("dir/src")), 04711u);
  if (harness::running_as_root()) {
    EXPECT_EQ(stat_of("dir/src").st_uid, 65534u);
  }
}

TEST_F(strip_test, with_p_times_are_set_again_on_what_strip_left) {
  // Replaces the file by a new one, as strip programs commonly do.
  stand_in_strip("cat \"$1\" >\"$1.tmp\" && printf ' stripped' >>\"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
  write_file("src", "code");
  set_times(path("src"));
  harness::run_result r = install_with_strip({"-s", "-p", "-m", "640", "src", "out"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Status first: reading the file may move its access time.
  struct stat st = stat_of("out");
  EXPECT_TRUE(has_old_times(st));
  EXPECT_EQ(mode_bits(st), 0640u);
  EXPECT_EQ(read_file("out"), "code stripped");
}

// A copy its owner may not read is still given its times and mode, by
// name (without following a link in its place).
TEST_F(strip_test, a_copy_left_unreadable_is_finished_by_name) {
  stand_in_strip("chmod 200 \"$1\"\n");
  write_file("src", "code");
  set_times(path("src"));
  give_to_unprivileged();
  harness::run_spec s = spec({"-s", "-p", "-m", "604", "src", "out"});
  harness::set_env(s.env, "PATH", path("bin") + ":/usr/bin:/bin");
  s.unprivileged = true;
  harness::run_result r = harness::run(s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st = stat_of("out");
  EXPECT_TRUE(has_old_times(st));
  EXPECT_EQ(mode_bits(st), 0604u);
}

// A copy whose name begins with '-' must reach strip as a file name, not
// as an option.
TEST_F(strip_test, a_name_beginning_with_a_dash_reaches_strip_as_a_file) {
  stand_in_strip("printf '%s|%s\\n' \"$#\" \"$*\" >>" + log() + "\n");
  write_file("src", "x");
  harness::run_result r = install_with_strip({"-s", "src", "--", "-x"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("strip.log"), "1|./-x\n");
  EXPECT_EQ(mode_bits(stat_of("-x")), 0755u);
}

struct strip_failure_case {
  const char* what;
  std::string body;  // of the stand-in; empty: no strip on the search path
  std::string err;
  std::string program = "";  // given with --strip-program; empty: none
};

class strip_failures : public strip_test,
                       public ::testing::WithParamInterface<strip_failure_case> {};

// Any failure of strip ends the run: later operands are not touched, and
// what strip worked on goes with its private directory; the old
// destination stays as it was.
TEST_P(strip_failures, end_the_run) {
  const strip_failure_case& c = GetParam();
  write_file("a", "a");
  write_file("b", "b");
  make_dir("dir");
  write_file("dir/a", "old a", 0600);
  harness::run_spec s = spec({"-v", "-s", "a", "b", "dir"});
  if (!c.program.empty()) s.argv.insert(s.argv.begin() + 1, "--strip-program=" + c.program);
  if (c.body.empty()) {
    make_dir("empty");
    harness::set_env(s.env, "PATH", path("empty"));
  } else {
    stand_in_strip(c.body);
    harness::set_env(s.env, "PATH", path("bin") + ":/usr/bin:/bin");
  }
  harness::run_result r = harness::run(s);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, c.err);
  // The verbose line is written when a file is put in place; none was,
  // and nothing waiting was written twice by the child.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file("dir/a"), "old a");
  EXPECT_EQ(mode_bits(stat_of("dir/a")), 0600u);
  EXPECT_FALSE(exists("dir/b"));
  EXPECT_EQ(hidden_install_names("dir"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    install, strip_failures,
    ::testing::Values(
        strip_failure_case{"not_on_the_search_path", "",
                           "install: cannot run strip: No such file or directory\n"
                           "install: strip process terminated abnormally\n"},
        strip_failure_case{"exits_with_failure", "exit 3\n",
                           "install: strip process terminated abnormally\n"},
        strip_failure_case{"killed_by_a_signal", "kill -KILL $$\n",
                           "install: strip process terminated abnormally\n"},
        // Named with --strip-program, the program is named in the messages.
        strip_failure_case{"named_not_on_the_search_path", "",
                           "install: cannot run strip program `strip': No such file or directory\n"
                           "install: strip program `strip' terminated abnormally\n",
                           "strip"},
        strip_failure_case{"named_missing", "exit 0\n",
                           "install: cannot run strip program `bin/none': No such file or directory\n"
                           "install: strip program `bin/none' terminated abnormally\n",
                           "bin/none"},
        strip_failure_case{"named_exits_with_failure", "exit 3\n",
                           "install: strip program `bin/strip' terminated abnormally\n",
                           "bin/strip"}),
    case_name());

// --strip-program names what -s runs: along the search path without a
// slash, from the starting directory with one; without -s it changes
// nothing.
TEST_F(strip_test, strip_program_is_run_instead_of_strip) {
  stand_in_strip("echo strip >>" + log() + "\n");
  write_script("bin/cross-strip", "echo \"cross $*\" >>" + log() + "\nprintf stripped >\"$1\"\n");
  write_file("src", "unstripped");
  harness::run_result r = install_with_strip({"-s", "--strip-program=cross-strip", "src", "a"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  r = install_with_strip({"-s", "--strip-program", "bin/cross-strip", "src", "b"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  r = install_with_strip({"--strip-program=bin/none", "src", "c"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file("strip.log"), "cross ./a\ncross ./b\n");
  EXPECT_EQ(read_file("a"), "stripped");
  EXPECT_EQ(read_file("b"), "stripped");
  EXPECT_EQ(read_file("c"), "unstripped");
}

// Started with SIGCHLD ignored, the children would be reaped by the
// system and the wait for strip would fail; -s restores the default.
TEST_F(strip_test, works_when_started_with_child_signal_ignored) {
  stand_in_strip("printf ran >" + log() + "\n");
  write_file("src", "x");
  const std::string program = harness::install_program();
  const std::string path_value = "PATH=" + path("bin") + ":/usr/bin:/bin";
  // Not through harness::run, whose own wait would meet the ignored signal.
  const harness::child_result r = harness::run_in_child([&] {
    signal(SIGCHLD, SIG_IGN);
    if (chdir(dir().c_str()) != 0) return 120;
    char* argv[] = {const_cast<char*>("install"), const_cast<char*>("-s"),
                    const_cast<char*>("src"), const_cast<char*>("out"), nullptr};
    char* envp[] = {const_cast<char*>(path_value.c_str()), const_cast<char*>("LC_ALL=C"),
                    nullptr};
    execve(program.c_str(), argv, envp);
    return 121;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.exit_status << " " << r.term_signal;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("strip.log"), "ran");
  EXPECT_EQ(mode_bits(stat_of("out")), 0755u);
}

struct swap_case {
  const char* what;
  std::vector<std::string> args;
  std::string err;
};

class swapped_for_a_link : public strip_test,
                           public ::testing::WithParamInterface<swap_case> {};

// What strip leaves in place of the copy is checked before anything more is
// done to it: a symbolic link there fails the file, and the times, owner
// and mode meant for the copy never reach the link's target.
TEST_P(swapped_for_a_link, the_target_is_left_alone) {
  const swap_case& c = GetParam();
  write_file("victim", "precious", 0640);
  set_times(path("victim"));
  stand_in_strip("rm -f \"$1\" && ln -s " + path("victim") + " \"$1\"\n");
  write_file("src", "x");
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-s", "-m", "4777", "src", "out"});
  harness::run_result r = install_with_strip(args);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, c.err);
  struct stat st = stat_of("victim");
  EXPECT_EQ(mode_bits(st), 0640u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_TRUE(has_old_times(st));
  EXPECT_EQ(read_file("victim"), "precious");
  EXPECT_FALSE(exists("out"));
  EXPECT_EQ(hidden_install_names(""), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    install, swapped_for_a_link,
    ::testing::Values(
        swap_case{"times_step", {"-p", "-o", "65534"},
                  "install: `out' was replaced while being installed\n"},
        swap_case{"owner_step", {"-o", "65534"},
                  "install: `out' was replaced while being installed\n"},
        swap_case{"mode_step", {}, "install: `out' was replaced while being installed\n"}),
    case_name());


// Empty and relative PATH entries mean the directory install started in,
// never the destination's directory that -D leaves it in: a strip planted
// there by whoever may write it must not run.
TEST_F(strip_test, empty_and_relative_path_entries_mean_the_starting_directory) {
  struct path_case {
    std::string path;  // "@" stands for the test directory
    bool start_has_strip;  // in itself and in its bin
    std::string ran;  // the stand-in expected to run
  };
  const path_case cases[] = {
      {":@/tools", true, "start"},
      {":@/tools", false, "tools"},
      {"@/empty:", true, "start"},
      {"bin:@/tools", true, "start/bin"},
      {"bin:@/tools", false, "tools"},
  };
  const std::vector<std::vector<std::string>> forms = {
      {"-D", "-s", path("start/src"), path("dest/sub/prog")},
      {"-D", "-s", "src", "../dest/sub/prog"},
  };
  for (const path_case& c : cases) {
    for (const auto& args : forms) {
      SCOPED_TRACE("PATH " + c.path + ", " + args[2]);
      for (const char* name : {"start", "dest", "tools", "empty"}) harness::remove_tree(path(name));
      make_dir("start");
      make_dir("empty");
      write_file("start/src", "code");
      const auto plant = [&](const std::string& where, const std::string& says) {
        write_script(where, "echo " + says + " >>" + log() + "\n");
      };
      make_dir("tools");
      plant("tools/strip", "tools");
      make_dir("start/bin");
      if (c.start_has_strip) {
        plant("start/strip", "start");
        plant("start/bin/strip", "start/bin");
      }
      // What another user put where the copy goes, before the run.
      make_dir("dest");
      make_dir("dest/sub");
      make_dir("dest/sub/bin");
      plant("dest/sub/strip", "planted");
      plant("dest/sub/bin/strip", "planted");
      harness::remove_tree(log());

      harness::run_spec s = spec(args);
      s.cwd = path("start");
      std::string search = c.path;
      for (std::size_t at; (at = search.find('@')) != std::string::npos;)
        search.replace(at, 1, dir());
      harness::set_env(s.env, "PATH", search);
      harness::run_result r = harness::run(s);

      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(read_file("strip.log"), c.ran + "\n");
      EXPECT_EQ(read_file("dest/sub/prog"), "code");
    }
  }
}

}  // namespace
}  // namespace install_tests
