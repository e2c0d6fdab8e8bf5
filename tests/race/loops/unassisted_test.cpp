// The same races left to chance: the other user runs a flipper that
// exchanges two names as fast as it can while root runs install a few
// hundred times. A run counts against install when it made its file or
// directory where the user really keeps it and yet acted on root's (or,
// for a copy's owner and mode, on the user's own file): none may.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../race_fixture.h"

namespace {

using race_tests::kept;

constexpr int runs = 300;
// Each loop stops early rather than take longer than this.
constexpr auto time_budget = std::chrono::seconds(4);

// The flipper, run as the unprivileged user; stopped while the test puts
// the names back between runs.
class flipper {
 public:
  flipper(const std::string& a, const std::string& b)
      : program_(spec(harness::shared_copy(QUILLSET_RACE_FLIPPER), a, b)) {}
  void pause() { program_.pause(); }
  void resume() { program_.resume(); }
  // Ends it; the number of exchanges it made.
  unsigned long stop() {
    program_.send(SIGTERM);
    const harness::run_result r = program_.finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return std::strtoul(r.out.c_str(), nullptr, 10);
  }

 private:
  static harness::run_spec spec(const std::string& program, const std::string& a,
                                const std::string& b) {
    harness::run_spec s = harness::program_spec(program, {a, b}, "", "race_flipper");
    s.unprivileged = true;
    return s;
  }
  harness::started_program program_;
};

class unassisted_race : public race_tests::root_race_test {
 protected:
  void SetUp() override {
    root_race_test::SetUp();
    if (IsSkipped()) return;
    make_shared_dir("shared");
    make_dir("roots");
  }

  // Runs install runs times (or until the time budget is spent), calling
  // between(i) with the flipper stopped before each run and after the
  // last, and returns how many runs there were.
  template <typename between_fn>
  int loop(flipper& f, const std::vector<std::string>& args, between_fn between) {
    const auto deadline = std::chrono::steady_clock::now() + time_budget;
    int i = 0;
    for (; i < runs && std::chrono::steady_clock::now() < deadline; i++) {
      f.pause();
      between(i);
      f.resume();
      harness::run_result r = install(args);
      if (r.exit_status < 0) ADD_FAILURE() << "install died: " << r.err;
    }
    f.pause();
    between(i);
    return i;
  }

  void link_as(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name;
    ASSERT_EQ(lchown(path(name).c_str(), harness::unprivileged_uid, harness::unprivileged_gid), 0);
  }
  bool is_real_dir(const std::string& name) const {
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

// Item: the copy's owner and mode. The destination's name flips with a
// second hard link to the user's own program.
TEST_F(unassisted_race, copy_owner_and_mode_never_reach_the_users_own_file) {
  write_file("shared/mine", "the other user's program\n", 0755);
  ASSERT_EQ(chown(path("shared/mine").c_str(), harness::unprivileged_uid,
                  harness::unprivileged_gid), 0);
  write_file("bin/strip", "#!/bin/sh\nexit 0\n", 0755);
  const kept mine = keep("shared/mine");
  flipper f(path("shared/prog"), path("shared/alt"));
  int hits = 0;
  const auto between = [&](int) {
    if (!(keep("shared/mine") == mine)) {
      hits++;
      ASSERT_EQ(chown(path("shared/mine").c_str(), harness::unprivileged_uid,
                      harness::unprivileged_gid), 0);
      ASSERT_EQ(chmod(path("shared/mine").c_str(), 0755), 0);
    }
    for (const char* name : {"shared/prog", "shared/alt"}) {
      unlink(path(name).c_str());
      ASSERT_EQ(link(path("shared/mine").c_str(), path(name).c_str()), 0);
    }
  };
  int done = loop(f, {"-o", "root", "-g", "root", "-m", "4755", path("src"), path("shared/prog")},
                  between);
  done += loop(f, {"-s", "-o", "root", "-g", "root", "-m", "4755", path("src"),
                   path("shared/prog")},
               between);
  unsigned long exchanges = f.stop();
  EXPECT_GT(exchanges, 0u);
  EXPECT_EQ(hits, 0) << "of " << done << " runs, " << exchanges << " exchanges";
}

// Item: -d with existing ancestors. The leading directory flips with a
// link to root's directory, which holds a directory of the same name.
TEST_F(unassisted_race, d_never_makes_in_the_users_directory_and_fixes_roots) {
  make_shared_dir("shared/a");
  link_as(path("roots"), "shared/x");
  make_victim("roots/c", true);
  const int real = open(path("shared/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real, 0);
  flipper f(path("shared/a"), path("shared/x"));
  int hits = 0, made = 0;
  const auto between = [&](int i) {
    struct stat st;
    const bool made_here = fstatat(real, "c", &st, AT_SYMLINK_NOFOLLOW) == 0;
    const struct stat roots = lstat_of("roots/c");
    const bool roots_changed = roots.st_uid != 0 || harness::mode_bits(roots) != 0755;
    if (i > 0 && made_here) made++;
    if (i > 0 && made_here && roots_changed) hits++;
    if (roots_changed) {
      ASSERT_EQ(chown(path("roots/c").c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(path("roots/c").c_str(), 0755), 0);
    }
    if (made_here) {
      ASSERT_EQ(unlinkat(real, "c", AT_REMOVEDIR), 0);
    }
  };
  int done = loop(f, {"-d", "-o", std::to_string(harness::unprivileged_uid), "-m", "0777",
                      path("shared/a/c")},
                  between);
  unsigned long exchanges = f.stop();
  close(real);
  EXPECT_GT(exchanges, 0u);
  EXPECT_EQ(hits, 0) << "of " << done << " runs (" << made << " made in the user's directory), "
                     << exchanges << " exchanges";
}

// Item: -D. The leading directory install makes flips with a link to
// root's directory, which holds root's file of the destination's name.
TEST_F(unassisted_race, D_never_makes_in_the_users_directory_and_writes_roots) {
  link_as(path("roots"), "shared/x");
  make_victim("roots/prog", false, 0755);
  const kept roots = keep("roots/prog");
  flipper f(path("shared/new"), path("shared/x"));
  int hits = 0, made = 0;
  const auto between = [&](int i) {
    const bool made_here = is_real_dir("shared/new") || is_real_dir("shared/x");
    const bool roots_changed = !(keep("roots/prog") == roots);
    if (i > 0 && made_here) made++;
    if (i > 0 && made_here && roots_changed) hits++;
    if (roots_changed) {
      write_file("roots/prog", "victim\n", 0755);
      ASSERT_EQ(chown(path("roots/prog").c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(path("roots/prog").c_str(), 0755), 0);
    }
    // Back to: no "new", and "x" the link.
    for (const char* name : {"shared/new", "shared/x"}) harness::remove_tree(path(name));
    link_as(path("roots"), "shared/x");
  };
  int done = loop(f, {"-D", "-o", "root", "-m", "4755", path("src"), path("shared/new/prog")},
                  between);
  unsigned long exchanges = f.stop();
  EXPECT_GT(exchanges, 0u);
  EXPECT_EQ(hits, 0) << "of " << done << " runs (" << made << " made in the user's directory), "
                     << exchanges << " exchanges";
}

// Item: -s. The destination's name flips with a link to root's
// set-user-ID program while strip, which rewrites what it is given, runs.
TEST_F(unassisted_race, strip_never_rewrites_roots_program) {
  make_victim("roots/prog", false, 04755);
  const kept roots = keep("roots/prog");
  write_file("bin/strip", "#!/bin/sh\nprintf 'stripped\\n' >>\"$1\"\n", 0755);
  flipper f(path("shared/prog"), path("shared/evil"));
  int hits = 0;
  const auto between = [&](int i) {
    const bool roots_changed = !(keep("roots/prog") == roots);
    if (i > 0 && roots_changed) hits++;
    if (roots_changed) {
      write_file("roots/prog", "victim\n", 0755);
      ASSERT_EQ(chown(path("roots/prog").c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(path("roots/prog").c_str(), 04755), 0);
    }
    for (const char* name : {"shared/prog", "shared/evil"}) harness::remove_tree(path(name));
    write_file("shared/prog", "old\n", 0644);
    link_as(path("roots/prog"), "shared/evil");
  };
  int done = loop(f, {"-s", "-o", "root", "-m", "4755", path("src"), path("shared/prog")}, between);
  unsigned long exchanges = f.stop();
  EXPECT_GT(exchanges, 0u);
  EXPECT_EQ(hits, 0) << "of " << done << " runs, " << exchanges << " exchanges";
}

}  // namespace
