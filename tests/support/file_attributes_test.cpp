/*
 * Checks which route set_mode takes to change a file's mode when some of the system's calls are
 * unavailable. The tests replace entries of the global table attribute_system with functions that
 * fail with a chosen errno, call set_mode on real files, and compare the mode bits left on disk.
 * The table is shared by the whole process, so each test works from a saved copy and puts it back.
 * A call found missing is also remembered outside the table, which is why forget_missing_calls()
 * follows some of the restores.
 */
#include "support/file_attributes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "harness/harness.h"

namespace {

using harness::mode_bits;

int refuse_with_enosys(int, const char*, mode_t) {
  errno = ENOSYS;
  return -1;
}

// What the C library's emulation says where it has no /proc.
int refuse_with_eopnotsupp(int, const char*, mode_t) {
  errno = EOPNOTSUPP;
  return -1;
}

// The kernel's no-follow call and the /proc emulation both refused: an
// old kernel in a chroot.
class without_nofollow_calls : public harness::temp_dir_test {
 protected:
  void SetUp() override {
    harness::temp_dir_test::SetUp();
    // The copy has to be taken before the table is replaced. The last two entries stay real, so
    // only the first two routes are closed.
    saved_ = attribute_system;
    attribute_system = {refuse_with_enosys, refuse_with_eopnotsupp, saved_.chmod_nofollow_empty,
                        saved_.chmod_proc_entry};
  }
  void TearDown() override {
    attribute_system = saved_;
    // Without this, later tests would go on treating the no-follow call as missing although the
    // table is whole again.
    forget_missing_calls();
    harness::temp_dir_test::TearDown();
  }

 private:
  attribute_calls saved_{};
};

TEST_F(without_nofollow_calls, a_file_gets_its_mode_through_a_descriptor_of_its_own) {
  write_file("f", "data", 0600);
  int dir_fd = open(dir().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  // 04750 carries the set-user-ID bit, so a route that passed on only the permission bits would
  // fail here.
  EXPECT_EQ(set_mode({-1, dir_fd, "f", false}, 04750), 0) << std::strerror(errno);
  EXPECT_EQ(mode_bits(stat_of("f")), 04750u);
  close(dir_fd);
}

TEST_F(without_nofollow_calls, a_symbolic_link_is_refused_and_its_target_kept) {
  write_file("target", "data", 0600);
  ASSERT_EQ(symlink("target", path("link").c_str()), 0);
  EXPECT_EQ(set_mode({-1, AT_FDCWD, path("link").c_str(), false}, 0777), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(mode_bits(stat_of("target")), 0600u);
}

TEST_F(without_nofollow_calls, a_file_that_cannot_be_opened_fails_with_the_reason) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root to run the check as another user";
  make_dir("d", 0777);
  // Mode 0200 denies reading even to the owner, who could otherwise change the mode; the open is
  // what fails.
  write_file("d/f", "data", 0200);
  ASSERT_EQ(chown(path("d/f").c_str(), harness::unprivileged_uid, harness::unprivileged_gid), 0);
  const std::string name = path("d/f");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: after setuid the process may no longer change it. Status 3 tells a
    // failed switch from a wrong result, which gives 1.
    if (setgid(harness::unprivileged_gid) != 0 || setuid(harness::unprivileged_uid) != 0) _exit(3);
    const int r = set_mode({-1, AT_FDCWD, name.c_str(), false}, 0644);
    _exit(r == -1 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mode_bits(stat_of("d/f")), 0200u);
}

using file_attributes = harness::temp_dir_test;

int emulation_calls = 0;

int count_emulation(int, const char*, mode_t) {
  ++emulation_calls;
  errno = EPERM;
  return -1;
}

// The kernel's call alone, with nothing else needed; also after an
// earlier test of the process found the call missing and the memory of
// that was forgotten, as the tests that play an old kernel do.
TEST_F(file_attributes, nofollow_change_of_mode_refuses_a_link_and_changes_a_file) {
  write_file("target", "data", 0600);
  ASSERT_EQ(symlink("target", path("link").c_str()), 0);
  const attribute_calls saved = attribute_system;
  // The file already has mode 0600, so this probe changes nothing when the call exists.
  if (saved.chmod_nofollow(AT_FDCWD, path("target").c_str(), 0600) != 0 && errno == ENOSYS)
    GTEST_SKIP() << "the kernel lacks the no-follow change of mode (before Linux 6.6)";
  for (const bool found_missing_before : {false, true}) {
    SCOPED_TRACE(found_missing_before ? "after the call was found missing" : "first");
    if (found_missing_before) {
      attribute_system.chmod_nofollow = refuse_with_enosys;
      // Succeeds by a fallback, leaving the no-follow call remembered as missing.
      ASSERT_EQ(set_mode({-1, AT_FDCWD, path("target").c_str(), false}, 0600), 0);
      attribute_system = saved;
      forget_missing_calls();
    }
    emulation_calls = 0;
    attribute_system.chmod_through_proc = count_emulation;
    const int on_link = set_mode({-1, AT_FDCWD, path("link").c_str(), false}, 0777);
    const int on_target = set_mode({-1, AT_FDCWD, path("target").c_str(), false}, 0640);
    attribute_system = saved;
    EXPECT_EQ(on_link, -1);
    EXPECT_EQ(on_target, 0);
    EXPECT_EQ(emulation_calls, 0) << "the emulation through /proc was used";
    EXPECT_EQ(mode_bits(stat_of("target")), 0640u);
    // Back to 0600, so that the second round's 0640 is again a real change.
    ASSERT_EQ(chmod(path("target").c_str(), 0600), 0);
  }
}

}  // namespace

namespace {

int refuse_empty_name(int, mode_t) {
  errno = ENOSYS;
  return -1;
}

int refuse_proc_entry(const char*, mode_t) {
  errno = ENOENT;  // as where /proc is not mounted
  return -1;
}

// A directory opened only as a path (no read permission) gets its mode by
// the kernel's empty-name call, else through /proc, else not at all.
TEST_F(file_attributes, a_path_descriptor_gets_its_mode_by_whatever_way_is_left) {
  make_dir("d", 0700);
  const attribute_calls saved = attribute_system;
  struct way {
    attribute_calls calls;
    int result;
    mode_t mode_after;
  };
  // The rounds build on each other: 0700 becomes 0750, then 0705 through /proc; the last asks for
  // 0777, is refused, and must leave 0705.
  const way ways[] = {
      {saved, 0, 0750},
      {{saved.chmod_nofollow, saved.chmod_through_proc, refuse_empty_name, saved.chmod_proc_entry},
       0, 0705},
      {{saved.chmod_nofollow, saved.chmod_through_proc, refuse_empty_name, refuse_proc_entry}, -1,
       0705},
  };
  const mode_t modes[] = {0750, 0705, 0777};
  for (std::size_t i = 0; i < std::size(ways); ++i) {
    int fd = open(path("d").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    attribute_system = ways[i].calls;
    const int r = set_mode(target_of_fd(fd), modes[i]);
    // Saved at once, since close may overwrite errno.
    const int e = errno;
    attribute_system = saved;
    close(fd);
    EXPECT_EQ(r, ways[i].result) << "way " << i;
    if (r != 0) {
      EXPECT_EQ(e, EOPNOTSUPP) << "way " << i;
    }
    EXPECT_EQ(mode_bits(stat_of("d")), ways[i].mode_after) << "way " << i;
  }
}

}  // namespace
