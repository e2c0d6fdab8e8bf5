// Root installing into a directory that another user may write: that user
// swaps names at the worst moment, made certain by the fault shim's hook
// or by a stand-in strip. Whatever the swap puts in the way (root's files
// and directories, or the user's own file) must keep its content, owner
// and mode.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "race_fixture.h"

namespace {

using race_tests::as_other_user;
using race_tests::hook;
using race_tests::kept;
using race_tests::observed;

constexpr uid_t other = harness::unprivileged_uid;

// Names in a directory that begin with prefix.
std::vector<std::string> names_beginning(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> found;
  DIR* d = opendir(directory.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d))
    if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(e->d_name);
  closedir(d);
  return found;
}

class shared_directory_race : public race_tests::root_race_test {
 protected:
  void SetUp() override {
    root_race_test::SetUp();
    if (!IsSkipped() && access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "needs setpriv to act as the other user";
  }

  // The test directory's path for "@" in a command.
  std::string expand(std::string text) const {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir());
    return text;
  }

  // A fresh directory of the other user's, and one of root's holding a
  // victim of the given mode under name.
  void fresh_directories(const std::string& name, mode_t victim_mode, bool victim_is_dir = false) {
    for (const char* d : {"shared", "roots", "strip.log"}) harness::remove_tree(path(d));
    make_shared_dir("shared");
    make_dir("roots");
    make_victim("roots/" + name, victim_is_dir, victim_mode);
  }

  void stand_in_strip(const std::string& body) { write_file("bin/strip", "#!/bin/sh\n" + body, 0755); }
};

// Item: owner, mode and times go to the file the copy made. Right after
// the copy is created, the other user puts a hard link to a program of
// their own under the destination's name: that program must not come out
// root's and set-user-ID.
TEST_F(shared_directory_race, a_hard_link_put_in_place_of_the_copy_gets_no_owner_or_mode) {
  for (bool strip : {false, true}) {
    SCOPED_TRACE(strip ? "with -s" : "without -s");
    fresh_directories("unused", 0644);
    write_file("shared/mine", "the other user's program\n", 0755);
    ASSERT_EQ(chown(path("shared/mine").c_str(), other, other), 0);
    stand_in_strip("exit 0\n");
    const kept before = keep("shared/mine");
    const hook swap{"open", "*/prog",
                    as_other_user(expand("ln @/shared/mine @/shared/prog.new && "
                                         "mv -f @/shared/prog.new @/shared/prog && "
                                         "touch @/shared/swapped"))};
    std::vector<std::string> args = {"-o", "root", "-g", "root", "-m", "4755", path("src"),
                                     path("shared/prog")};
    if (strip) args.insert(args.begin(), "-s");

    harness::run_result r = install(args, &swap);

    ASSERT_TRUE(exists("shared/swapped")) << "no swap made: " << r.err;
    EXPECT_EQ(keep("shared/mine"), before) << r.err;
  }
}

// Item: -d with its ancestors there. Between the mkdir and the change of
// owner and mode, a leading directory, or the new one itself named with a
// trailing slash, is swapped for a link to root's: root's directory keeps
// its owner and mode.
TEST_F(shared_directory_race, a_directory_swapped_after_its_mkdir_passes_nothing_to_roots) {
  struct swap_case {
    std::string what;
    std::string operand;
    std::string swap;    // the other user's command
    std::string made;    // where the new directory is then, "" for nowhere to check
  };
  const swap_case cases[] = {
      {"a leading directory", "@/shared/a/c",
       "mv @/shared/a @/shared/a.moved && ln -s @/roots @/shared/a", "shared/a.moved/c"},
      {"the new directory, named with a trailing slash", "@/shared/a/c/",
       "mv @/shared/a/c @/shared/a/c.moved && ln -s @/roots/c @/shared/a/c", ""},
  };
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_directories("c", 0755, true);
    make_shared_dir("shared/a");
    const observed before = observe("roots/c");
    // Whatever the -d path calls its mkdir, there is only the one.
    const hook swap{"mkdir", "*", as_other_user(expand(c.swap))};

    harness::run_result r =
        install({"-d", "-o", std::to_string(other), "-m", "0777", expand(c.operand)}, &swap);

    EXPECT_EQ(observe("roots/c"), before) << r.err;
    if (!c.made.empty()) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      struct stat st = lstat_of(c.made);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, other);
      EXPECT_EQ(harness::mode_bits(st), 0777u);
    }
  }
}

// Item: -D. The last leading directory, made, checked and entered, is then
// swapped for a link to a directory of root's that holds a file of the
// destination's name: root's file stays as it was, and the copy lands in
// the directory install made. Also when the start directory cannot be read
// and a child process makes the directories (as the unprivileged user,
// whose own file is then the victim).
TEST_F(shared_directory_race, a_leading_directory_swapped_once_entered_does_not_take_the_copy) {
  // Made, checked and entered: the walk changes into it by its name.
  const std::string enter_call = "chdir";
  {
    SCOPED_TRACE("as root, absolute names");
    fresh_directories("prog", 0755);
    const observed before = observe("roots/prog");
    const hook swap{enter_call, "new",
                    as_other_user(expand("mv @/shared/new @/shared/new.moved && "
                                         "ln -s @/roots @/shared/new"))};

    harness::run_result r = install(
        {"-D", "-o", "root", "-m", "4755", path("src"), path("shared/new/prog")}, &swap);

    ASSERT_EQ(lstat_of("shared/new").st_mode & S_IFMT, static_cast<mode_t>(S_IFLNK)) << "no swap";
    EXPECT_EQ(observe("roots/prog"), before) << r.err;
    EXPECT_EQ(read_file("roots/prog"), "victim\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file("shared/new.moved/prog"), "new program\n");
    EXPECT_EQ(harness::mode_bits(lstat_of("shared/new.moved/prog")), 04755u);
  }
  {
    SCOPED_TRACE("as the unprivileged user, from a start directory it cannot read");
    for (const char* d : {"shared", "theirs", "start"}) harness::remove_tree(path(d));
    make_shared_dir("shared");
    make_shared_dir("theirs");
    make_victim("theirs/prog", false);
    ASSERT_EQ(chown(path("theirs/prog").c_str(), other, other), 0);
    make_shared_dir("start");
    write_file("start/src", "new program\n", 0644);
    ASSERT_EQ(chmod(path("start").c_str(), 0311), 0);
    const observed before = observe("theirs/prog");
    // The hook runs as install's own user here.
    const hook swap{enter_call, "new",
                    expand("mv @/shared/new @/shared/new.moved && ln -s @/theirs @/shared/new")};
    harness::run_spec spec = install_spec({"-D", "src", "../shared/new/prog"}, &swap);
    spec.cwd = path("start");
    spec.unprivileged = true;

    harness::run_result r = harness::run(spec);

    ASSERT_EQ(lstat_of("shared/new").st_mode & S_IFMT, static_cast<mode_t>(S_IFLNK)) << "no swap";
    EXPECT_EQ(observe("theirs/prog"), before) << r.err;
    EXPECT_EQ(read_file("theirs/prog"), "victim\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file("shared/new.moved/prog"), "new program\n");
  }
}

// Item: -s. strip works in a private directory on ./NAME. Stand-ins do
// what the other user could do while strip runs; strip itself rewrites
// what it was given, as strip does.
TEST_F(shared_directory_race, strip_cannot_be_turned_on_roots_files) {
  struct strip_case {
    std::string what;
    std::string attack;  // the other user's part, with $here (strip's directory) and $name ($1)
  };
  const strip_case cases[] = {
      // Once strip runs in the private directory, it is renamed away and
      // a link to root's directory put under its name. A strip that was
      // given the destination's name gets a link to root's program there.
      {"the private directory replaced by a link to root's",
       "case ${here##*/} in .install-*) mv \"$here\" \"$here.away\" && ln -s @/roots \"$here\";; "
       "*) rm -f \"$name\" && ln -s @/roots/prog \"$name\";; esac"},
      {"the destination's name swapped for a link to root's program",
       "rm -f @/shared/prog && ln -s @/roots/prog @/shared/prog"},
  };
  for (const strip_case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_directories("prog", 04755);
    stand_in_strip("here=$(pwd -P) name=\"$1\" " + as_other_user(expand(c.attack)) +
                   "\nprintf 'stripped\\n' >>\"$1\"\n");
    const observed before = observe("roots/prog");

    harness::run_result r =
        install({"-s", "-o", "root", "-m", "4755", path("src"), path("shared/prog")});

    EXPECT_EQ(observe("roots/prog"), before) << r.err;
    EXPECT_EQ(read_file("roots/prog"), "victim\n");
  }
}

// What strip left is not the copy's own file any more (a link to root's,
// or a second name of it): the file fails with the message, and nothing
// of root's changes. With -b the old destination is put back.
TEST_F(shared_directory_race, strip_leaving_a_link_fails_the_file_and_touches_nothing) {
  struct left_case {
    std::string what;
    std::string command;  // strip's own doing on "$1"
    bool backup;
  };
  const left_case cases[] = {
      {"a symbolic link", "rm -f \"$1\" && ln -s @/roots/prog \"$1\"", false},
      {"a hard link", "rm -f \"$1\" && ln @/roots/prog \"$1\"", false},
      {"a symbolic link, with -b", "rm -f \"$1\" && ln -s @/roots/prog \"$1\"", true},
  };
  for (const left_case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_directories("prog", 0700);
    stand_in_strip(expand(c.command) + "\n");
    write_file("shared/prog", "old\n", 0644);
    const ino_t old_inode = lstat_of("shared/prog").st_ino;
    const kept before = keep("roots/prog");
    std::vector<std::string> args = {"-s", "-o", "root", "-m", "4755", path("src"),
                                     path("shared/prog")};
    if (c.backup) args.insert(args.begin(), "-b");

    harness::run_result r = install(args);

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "install: `" + path("shared/prog") + "' was replaced while being installed\n");
    EXPECT_EQ(keep("roots/prog"), before);
    EXPECT_EQ(names_beginning(path("shared"), ".install-"), std::vector<std::string>{});
    if (c.backup) {
      EXPECT_EQ(read_file("shared/prog"), "old\n");
      EXPECT_EQ(lstat_of("shared/prog").st_ino, old_inode);
      EXPECT_FALSE(exists("shared/prog~"));
    }
  }
}

// A signal that ends install while strip runs: install removes its
// private directory first, then dies of that signal.
TEST_F(shared_directory_race, a_signal_during_strip_leaves_no_private_directory) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(strsignal(sig));
    fresh_directories("unused", 0644);
    stand_in_strip("pwd -P >>" + path("strip.log") + "\nkill -" + std::to_string(sig) +
                   " $PPID\n");

    harness::run_result r = install({"-s", path("src"), path("shared/prog")});

    EXPECT_EQ(r.term_signal, sig) << r.err;
    const std::string strip_dir = read_file("strip.log");
    EXPECT_NE(strip_dir.find("/shared/.install-"), std::string::npos) << strip_dir;
    EXPECT_EQ(names_beginning(path("shared"), ".install-"), std::vector<std::string>{});
  }
}

}  // namespace
