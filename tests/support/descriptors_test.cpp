/*
 * Exercises the helpers that keep file descriptors out of 0 to 2, and the owners that close a
 * descriptor or directory stream. The kernel hands out the lowest free number, so the tests first
 * free a standard descriptor and then look at which number comes back. Standard input is closed in
 * the test process itself and restored by a guard. Closing standard error or lowering the
 * descriptor limit happens in a child, which sends its findings back as a string for the parent to
 * compare.
 */
#include "support/descriptors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "harness/harness.h"

namespace {

// F_GETFD fails on a number that is not open and changes nothing on one that is. A failure
// overwrites errno, so callers read errno before they probe.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Closes standard input for the life of the object and puts it back after.
class stdin_closed {
 public:
  // The copy goes to 10 or above so that the low numbers under test stay free. If 0 was already
  // closed, saved_ is -1 and the destructor leaves 0 alone.
  stdin_closed() : saved_(fcntl(0, F_DUPFD_CLOEXEC, 10)) { close(0); }
  ~stdin_closed() {
    if (saved_ >= 0) {
      dup2(saved_, 0);
      close(saved_);
    }
  }
  // A copy would restore descriptor 0 and close the same saved number a second time.
  stdin_closed(const stdin_closed&) = delete;
  stdin_closed& operator=(const stdin_closed&) = delete;

 private:
  int saved_;
};

using descriptors = harness::temp_dir_test;

TEST_F(descriptors, open_with_stdin_closed_lands_above_the_standard_streams) {
  std::string name = path("data");
  write_file("data", "quill\n");
  int fd;
  {
    stdin_closed guard;
    fd = open_above_stdio(name.c_str(), O_RDONLY, 0);
    EXPECT_FALSE(is_open(0)) << "descriptor 0 must stay closed";
  }
  ASSERT_GE(fd, 3);
  char buf[16] = {};
  // Six bytes are the five letters and the newline. The zeroed rest of buf ends the string for the
  // next check.
  EXPECT_EQ(read(fd, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "quill\n");
  close(fd);
}

// Standard error closed, alone or with the other two: no descriptor the
// call hands out is 2, and 2 stays closed, so that a diagnostic can
// never land in the file.
TEST_F(descriptors, open_with_stderr_closed_never_becomes_descriptor_2) {
  write_file("data", "quill\n");
  const std::string name = path("data");
  for (const bool all_three : {false, true}) {
    SCOPED_TRACE(all_three ? "0, 1 and 2 closed" : "2 closed");
    const harness::child_result r = harness::report_from_child([&] {
      close(2);
      if (all_three) {
        close(0);
        close(1);
      }
      std::string report;
      // The descriptors stay open, so each round meets a different set of free numbers. With all
      // three closed, plain open() calls would give 0, 1 and 2 in turn. A bad number goes into the
      // report as itself, and a failed open as -1.
      for (int i = 0; i < 3; ++i) {
        const int fd = open_above_stdio(name.c_str(), O_RDONLY, 0);
        report += fd > 2 ? "above " : std::to_string(fd) + " ";
      }
      return report + (is_open(2) ? "2 open" : "2 closed");
    });
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.report, "above above above 2 closed");
  }
}

TEST_F(descriptors, failed_open_reports_the_open_error_and_closes_nothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string missing = path("missing");
  {
    stdin_closed guard;
    errno = 0;
    EXPECT_EQ(open_above_stdio(missing.c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  // The pipe ends are bystanders: cleaning up after the failed open must not close descriptors
  // that belong to someone else.
  EXPECT_TRUE(is_open(fds[0]));
  EXPECT_TRUE(is_open(fds[1]));
  close(fds[0]);
  close(fds[1]);
}

TEST_F(descriptors, mode_applies_when_creating) {
  // With no mask the file gets exactly the requested bits. A mask of 077, for instance, would turn
  // 0640 into 0600 and hide whether the mode was passed on.
  mode_t old_mask = umask(0);
  std::string name = path("made");
  int fd = open_above_stdio(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, 3);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  close(fd);

  // O_TMPFILE also takes a mode, though O_CREAT is not given, so the mode has to be passed on for
  // this flag as well.
  fd = open_above_stdio(dir().c_str(), O_WRONLY | O_TMPFILE, 0604);
  if (fd >= 0) {  // not every file system has unnamed temporary files
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    close(fd);
  }
  umask(old_mask);
}

TEST(move_fd_above_stdio, descriptors_outside_0_to_2_pass_unchanged) {
  // 900 is not open: any system call on it would fail, so an unchanged
  // result shows that none was made.
  errno = EACCES;
  EXPECT_EQ(move_fd_above_stdio(900), 900);
  // Since -1 passes through with errno intact, the result of open() can be handed over directly
  // and its error read afterwards.
  EXPECT_EQ(move_fd_above_stdio(-1), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST(move_fd_above_stdio, a_standard_descriptor_is_moved_and_closed) {
  stdin_closed guard;
  int fd = open("/dev/null", O_RDONLY);
  // With 0 free, open() must return it. Otherwise the move below would have nothing to do.
  ASSERT_EQ(fd, 0);
  int moved = move_fd_above_stdio(fd);
  EXPECT_GE(moved, 3);
  EXPECT_FALSE(is_open(0));
  EXPECT_TRUE(is_open(moved));
  close(moved);
}

TEST(move_fd_above_stdio, keeps_close_on_exec_as_the_original_had_it) {
  for (const int flags : {O_RDONLY, O_RDONLY | O_CLOEXEC}) {
    stdin_closed guard;
    int fd = open("/dev/null", flags);
    ASSERT_EQ(fd, 0);
    int moved = move_fd_above_stdio(fd);
    ASSERT_GE(moved, 3);
    // Duplicating with F_DUPFD clears close-on-exec, while F_DUPFD_CLOEXEC sets it, so either one
    // used for both cases would fail one round.
    EXPECT_EQ(fcntl(moved, F_GETFD) & FD_CLOEXEC, (flags & O_CLOEXEC) ? FD_CLOEXEC : 0);
    close(moved);
  }
}

TEST(move_fd_above_stdio, failed_duplication_still_closes_and_keeps_its_errno) {
  // In a child: a descriptor limit of 3 makes every duplicate above 2
  // impossible.
  const harness::child_result r = harness::report_from_child([] {
    // A limit of 3 leaves 0 to 2 as the usable numbers. It is set in a child because an
    // unprivileged process cannot raise a lowered hard limit again.
    struct rlimit limit = {3, 3};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
    errno = 0;
    const int moved = move_fd_above_stdio(0);
    const int saved = errno;
    if (moved != -1) return "moved to " + std::to_string(moved);
    // Asking for a duplicate at or above the limit gives EINVAL; running out of numbers gives
    // EMFILE. Either is a fair answer here.
    if (saved != EINVAL && saved != EMFILE) return std::string("errno ") + strerror(saved);
    return std::string(is_open(0) ? "0 left open" : "ok");
  });
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.report, "ok");
}

TEST(dup_above_stdio, gives_the_lowest_free_number_from_3) {
  int a = dup_above_stdio(1);
  ASSERT_GE(a, 3);
  int b = dup_above_stdio(1);
  ASSERT_GT(b, a);
  // Leaves a gap below b. If a is 3 and b is 4, the next duplicate must be 3, not 5.
  close(a);
  EXPECT_EQ(dup_above_stdio(2), a);
  close(a);
  close(b);
  errno = 0;
  EXPECT_EQ(dup_above_stdio(900), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(unique_fd, closes_on_destruction_and_on_move_assignment) {
  int first = open("/dev/null", O_RDONLY);
  int second = open("/dev/null", O_RDONLY);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    unique_fd a(first);
    unique_fd b(second);
    // Assignment closes the descriptor a held, takes over second and empties b, so that second has
    // one owner.
    a = std::move(b);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(a.get(), second);
    EXPECT_FALSE(b.valid());
    unique_fd c(std::move(a));
    EXPECT_EQ(c.get(), second);
  }
  EXPECT_FALSE(is_open(second));
}

TEST(unique_fd, close_now_reports_and_release_hands_over) {
  unique_fd none;
  EXPECT_EQ(none.close_now(), 0);

  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  unique_fd owner(fd);
  EXPECT_EQ(owner.close_now(), 0);
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(owner.close_now(), 0);  // nothing left to close

  // Owns a number that is not open, which makes close() fail and shows that close_now() passes the
  // error on.
  unique_fd stale(900);
  errno = 0;
  EXPECT_EQ(stale.close_now(), -1);
  EXPECT_EQ(errno, EBADF);

  fd = open("/dev/null", O_RDONLY);
  {
    unique_fd keeper(fd);
    // After release() the destructor has nothing to close, and closing fd is up to the test.
    EXPECT_EQ(keeper.release(), fd);
  }
  EXPECT_TRUE(is_open(fd));
  close(fd);
}

TEST(unique_dir, closes_its_stream) {
  DIR* dir = opendir("/");
  ASSERT_NE(dir, nullptr);
  // Taken while the stream is open, since closedir() closes this descriptor and frees the stream.
  int fd = dirfd(dir);
  {
    unique_dir owner(dir);
    EXPECT_TRUE(owner);
  }
  EXPECT_FALSE(is_open(fd));

  unique_dir reported(opendir("/"));
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported.close_now(), 0);
  EXPECT_FALSE(reported);
  EXPECT_EQ(reported.close_now(), 0);
}

}  // namespace
