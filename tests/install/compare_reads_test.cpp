// What -C opens and reads: never a fifo or a device; a file left alone
// keeps its access time; holes in both files are not read; every read
// goes through the data layer's calls, which take interruptions and short
// reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "copy_engine/copy_options.h"
#include "copy_engine/file_data_calls.h"
#include "install/compare.h"
#include "install/settings.h"
#include "harness/processes.h"
#include "install_fixture.h"
#include "support/descriptors.h"

namespace install_tests {
namespace {

using harness::mode_bits;

const std::string contents = "#!/bin/sh\necho installed\n";
constexpr off_t mib = off_t{1} << 20;

// Whether a process sleeps in the given system call, as /proc says; false
// while it runs or once it has gone on.
bool blocked_in(pid_t pid, long call) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number;
  return static_cast<bool>(in >> number) && number == call;
}

// Waits, up to a generous bound, until the process sleeps in the call.
bool wait_until_blocked_in(pid_t pid, long call) {
  for (int i = 0; i < 20000; i++) {
    if (blocked_in(pid, call)) return true;
    usleep(1000);
  }
  return false;
}

class compare_opens : public install_test {
 protected:
  // install -C -v src dst with the fault shim running command after the
  // nth successful call of the family that names dst.
  harness::run_result hooked_compare(const std::string& call, int nth, const std::string& command) {
    harness::run_spec s = spec({"-C", "-v", "src", "dst"});
    harness::use_fault_shim(s);
    harness::set_env(s.env, "QS_HOOK_CALL", call);
    harness::set_env(s.env, "QS_HOOK_PATH", "dst");
    harness::set_env(s.env, "QS_HOOK_NTH", std::to_string(nth));
    harness::set_env(s.env, "QS_HOOK_RUN", command);
    return harness::run(s);
  }
};

// A fifo's writer waiting for a reader is not let go (it would then die
// of SIGPIPE once the reader left): -C does not open the fifo at all.
TEST_F(compare_opens, fifo_with_a_waiting_writer_is_not_opened) {
  write_file("src", contents);
  ASSERT_EQ(mkfifo(path("dst").c_str(), 0755), 0);
  const std::string fifo = path("dst");
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    _exit(fd >= 0 && write(fd, "x", 1) == 1 ? 0 : 1);
  }
  if (!wait_until_blocked_in(writer, SYS_openat)) {
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    GTEST_SKIP() << "cannot see the writer wait in /proc/PID/syscall";
  }
  harness::run_result r = install({"-C", "-v", "src", "dst"});
  const bool still_waiting = blocked_in(writer, SYS_openat);
  kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(still_waiting) << "-C let the writer go";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "removed `dst'\n`src' -> `dst'\n");
  EXPECT_EQ(read_file("dst"), contents);
  EXPECT_TRUE(S_ISREG(lstat_of("dst").st_mode));
}

// A character device (a tape rewinds, a line resets when opened) is never
// opened: the fault shim runs a command after the first open of the name
// and records what the name was then.
TEST_F(compare_opens, device_is_not_opened) {
  if (!harness::running_as_root()) GTEST_SKIP() << "making a device needs root";
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir().c_str(), &fs), 0);
  if ((fs.f_flag & ST_NODEV) != 0) GTEST_SKIP() << "the test directory is on a nodev mount";
  write_file("src", contents);
  // The numbers of the null device: opening it is harmless here.
  ASSERT_EQ(mknod(path("dst").c_str(), S_IFCHR | 0755, makedev(1, 3)), 0);
  harness::run_result r = hooked_compare("open", 1, "/usr/bin/stat -c %F dst >first_open");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "removed `dst'\n`src' -> `dst'\n");
  EXPECT_EQ(read_file("dst"), contents);
  ASSERT_TRUE(exists("first_open")) << "the copy's own open of dst was not seen";
  EXPECT_EQ(read_file("first_open").find("character"), std::string::npos)
      << "opened while a device: " << read_file("first_open");
}

// The file opened must be the one whose status said regular file: one
// put in its place between the two, however alike, is a difference. The
// shim's hook swaps in an identical twin after -C's status of the name,
// the last one of a run that leaves the destination alone.
TEST_F(compare_opens, file_swapped_in_after_its_status_is_a_difference) {
  write_file("src", contents);
  ASSERT_EQ(install({"src", "dst"}).exit_status, 0);
  int last = 0;
  for (int n = 1; n <= 10; n++) {
    harness::run_result r = hooked_compare("fstatat", n, ": >hooked");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(r.out, "") << "an unchanged destination was replaced";
    if (!exists("hooked")) break;
    ASSERT_EQ(unlink(path("hooked").c_str()), 0);
    last = n;
  }
  ASSERT_GT(last, 0) << "no status of dst was seen";

  write_file("twin", contents, 0755);
  const ino_t twin = stat_of("twin").st_ino;
  ASSERT_EQ(link(path("twin").c_str(), path("twin_kept").c_str()), 0);
  harness::run_result r = hooked_compare("fstatat", last, "mv twin dst");
  ASSERT_FALSE(exists("twin")) << "the hook did not run";
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "removed `dst'\n`src' -> `dst'\n");
  EXPECT_NE(stat_of("dst").st_ino, twin);
  EXPECT_EQ(read_file("dst"), contents);
}

// A file left alone keeps its access time, on a mount that records every
// read: as root, as its owner, and (who may not keep the time) as another
// user, who still reads it and leaves it alone.
struct access_time_case {
  const char* what;
  bool installed_unprivileged;  // the first install
  bool compared_unprivileged;   // the run with -C that leaves it alone
  std::vector<std::string> args;
  bool time_kept;
};

const access_time_case access_time_cases[] = {
    {"root", false, false, {}, true},
    {"owner", true, true, {}, true},
    {"neither_owner_nor_privileged", false, true, {"-o", "0", "-g", "0"}, false},
};

class compare_access_time : public install_test,
                            public ::testing::WithParamInterface<access_time_case> {
 protected:
  void SetUp() override {
    install_test::SetUp();
    if (!harness::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
    make_dir("fs");
    if (mount("tmpfs", path("fs").c_str(), "tmpfs", MS_STRICTATIME, "size=16m,mode=0777") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_ && umount2(path("fs").c_str(), 0) != 0) {
      ADD_FAILURE() << "cannot unmount: " << strerror(errno);
      umount2(path("fs").c_str(), MNT_DETACH);
    }
    install_test::TearDown();
  }

 private:
  bool mounted_ = false;
};

TEST_P(compare_access_time, of_a_file_left_alone) {
  const access_time_case& c = GetParam();
  write_file("src", contents);
  const timespec old_times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("src").c_str(), old_times, 0), 0);
  give_to_unprivileged();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-C", "-p", "src", "fs/dst"});
  harness::run_result r = c.installed_unprivileged ? install_unprivileged(args) : install(args);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const struct stat before = stat_of("fs/dst");
  ASSERT_EQ(before.st_atim.tv_sec, 1000000000);

  r = c.compared_unprivileged ? install_unprivileged(args) : install(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const struct stat after = stat_of("fs/dst");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  if (c.time_kept) {
    EXPECT_EQ(after.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_atim.tv_nsec, 0);
  } else {
    // Read without the flag it may not have: the mount records the read.
    EXPECT_NE(after.st_atim.tv_sec, 1000000000);
  }
}

INSTANTIATE_TEST_SUITE_P(install, compare_access_time, ::testing::ValuesIn(access_time_cases),
                         case_name());

// Files of 8 MiB, data in a few stretches, holes between; the destination
// installed from the source and then changed as each case says.
struct piece {
  off_t at;
  std::string bytes;
};

const off_t sparse_size = 8 * mib;

std::vector<piece> source_pieces() {
  std::string first(4096, 'a'), second(mib, 'b');
  second[12345] = 'c';
  return {{0, first}, {3 * mib, second}, {sparse_size - 4096, std::string(4096, 'd')}};
}

struct holes_case {
  const char* what;
  std::function<void(int fd)> change;  // on the installed destination
  bool differs;
};

const holes_case holes_cases[] = {
    {"identical", [](int) {}, false},
    // The same bytes with another map of holes is no difference.
    {"holes_written_as_zeros",
     [](int fd) {
       const std::string zeros(mib, '\0');
       ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), mib), static_cast<ssize_t>(zeros.size()));
     },
     false},
    {"byte_inside_a_hole_of_the_source",
     [](int fd) { ASSERT_EQ(pwrite(fd, "x", 1, 2 * mib), 1); }, true},
    {"data_of_the_source_punched_out",
     [](int fd) {
       ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 3 * mib, mib), 0);
     },
     true},
    {"last_byte_after_holes",
     [](int fd) { ASSERT_EQ(pwrite(fd, "x", 1, sparse_size - 1), 1); }, true},
};

class compare_holes : public install_test, public ::testing::WithParamInterface<holes_case> {
 protected:
  void write_sparse(const std::string& name, const std::vector<piece>& pieces) {
    const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const piece& p : pieces)
      ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), p.at), static_cast<ssize_t>(p.bytes.size()));
    ASSERT_EQ(ftruncate(fd, sparse_size), 0);
    close(fd);
  }
};

TEST_P(compare_holes, only_bytes_count) {
  const holes_case& c = GetParam();
  write_sparse("src", source_pieces());
  ASSERT_EQ(install({"src", "dst"}).exit_status, 0);
  ASSERT_EQ(link(path("dst").c_str(), path("old").c_str()), 0);
  const int fd = open(path("dst").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  c.change(fd);
  close(fd);
  if (::testing::Test::HasFatalFailure()) return;
  const ino_t ino = stat_of("dst").st_ino;

  harness::run_result r = install({"-C", "-v", "src", "dst"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, c.differs ? "removed `dst'\n`src' -> `dst'\n" : "");
  EXPECT_EQ(stat_of("dst").st_ino == ino, !c.differs);
  // The comparison's seeks on the source do not move the copy that follows.
  EXPECT_TRUE(read_file("dst") == read_file("src")) << "the copy differs from its source";
}

INSTANTIATE_TEST_SUITE_P(install, compare_holes, ::testing::ValuesIn(holes_cases), case_name());

// The comparison itself, through replaced data-layer calls: the first read
// is interrupted and every read moves half of what it was asked; only the
// stretches with data are read; the source's offset is where it was.
struct seam_counts {
  int interrupted = 0;
  int shortened = 0;
  off_t bytes = 0;
  int hole_seeks = 0;
};
seam_counts counts;
file_data_calls real_calls;

ssize_t interrupting_pread(int fd, void* buffer, std::size_t count, off_t offset) {
  if (counts.interrupted == 0) {
    counts.interrupted++;
    errno = EINTR;
    return -1;
  }
  if (count > 1) {
    count /= 2;
    counts.shortened++;
  }
  const ssize_t n = real_calls.pread_source(fd, buffer, count, offset);
  if (n > 0) counts.bytes += n;
  return n;
}

off_t counting_seek(int fd, off_t offset, int whence) {
  if (whence == SEEK_DATA || whence == SEEK_HOLE) counts.hole_seeks++;
  return real_calls.seek_source(fd, offset, whence);
}

class compare_through_the_data_layer : public install_test {
 protected:
  void SetUp() override {
    install_test::SetUp();
    real_calls = file_data_system;
    counts = {};
  }
  void TearDown() override {
    file_data_system = real_calls;
    install_test::TearDown();
  }

  // source and dest as install would leave them, both with the pieces.
  void write_pair(const std::vector<piece>& dest_pieces) {
    for (const auto& [name, pieces] : {std::pair{"src", source_pieces()}, std::pair{"dst", dest_pieces}}) {
      const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
      ASSERT_GE(fd, 0);
      for (const piece& p : pieces)
        ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), p.at), static_cast<ssize_t>(p.bytes.size()));
      ASSERT_EQ(ftruncate(fd, sparse_size), 0);
      ASSERT_EQ(fchmod(fd, 0755), 0);
      close(fd);
    }
  }

  // destination_unchanged on the pair, with the replaced calls in place.
  bool compare_pair() {
    install_settings wanted;
    copy_options options{};
    struct stat source_status {};
    unique_fd dir_fd(open_directory_path(AT_FDCWD, dir().c_str()));
    unique_fd source(open(path("src").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(dir_fd.valid() && source.valid());
    EXPECT_EQ(lseek(source.get(), 123, SEEK_SET), 123);
    file_data_system.pread_source = interrupting_pread;
    file_data_system.seek_source = counting_seek;
    const bool same = destination_unchanged(source.get(), source_status,
                                            copy_destination{dir_fd.get(), "dst", path("dst").c_str()},
                                            &options, wanted);
    file_data_system = real_calls;
    EXPECT_EQ(lseek(source.get(), 0, SEEK_CUR), 123) << "the source's offset moved";
    return same;
  }
};

TEST_F(compare_through_the_data_layer, interrupted_and_short_reads) {
  write_pair(source_pieces());
  const int probe = open(path("src").c_str(), O_RDONLY);
  const off_t first_hole = lseek(probe, 0, SEEK_HOLE);
  close(probe);
  if (first_hole >= sparse_size) GTEST_SKIP() << "this file system keeps no holes";
  EXPECT_TRUE(compare_pair());
  EXPECT_EQ(counts.interrupted, 1);
  EXPECT_GT(counts.shortened, 0);
  EXPECT_GT(counts.hole_seeks, 0);
  // Every byte of data, in both files, and nothing of their holes.
  off_t data = 0;
  for (const piece& p : source_pieces()) data += static_cast<off_t>(p.bytes.size());
  EXPECT_EQ(counts.bytes, 2 * data);

  // A difference after a short read is still found.
  std::vector<piece> other = source_pieces();
  other.back().bytes.back() = 'e';
  write_pair(other);
  counts = {};
  EXPECT_FALSE(compare_pair());
  EXPECT_EQ(counts.interrupted, 1);
}

}  // namespace
}  // namespace install_tests
