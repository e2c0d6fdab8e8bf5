// The fast roads of the data transfer and every way back to reading and
// writing: the clone and the kernel's copy refused, failing, or running out
// of data early; sources on another device or with a wrong size; holes
// found by seeking, or by scanning where seeking for them is not possible;
// reads interrupted or cut short.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "copy_engine/copy.h"
#include "copy_engine/file_data.h"
#include "copy_engine/file_data_calls.h"
#include "copy_test_support.h"
#include "harness/files.h"
#include "harness/harness.h"
#include "harness/processes.h"
#include "support/quote.h"

namespace {

using copy_engine_tests::copy_now;
using copy_engine_tests::copy_result;
using copy_engine_tests::install_record;

using harness::random_bytes;

std::string contents_of(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the replaced calls do, set by each test.
struct call_script {
  // copy_range: this many bytes go through the real call first...
  std::size_t pass_bytes = static_cast<std::size_t>(-1);
  // ...then it fails with this error, or returns 0 when it is 0.
  int range_errno = 0;
  // Run once before the first copy_range call.
  std::function<void()> before_first_range;
  // seek_source: a SEEK_DATA or SEEK_HOLE call fails with this error
  // (0: none fails); the first failing_after such calls succeed.
  int seek_errno = 0;
  int seek_failing_whence = SEEK_DATA;
  int failing_after = 0;
  // seek_source: a SEEK_SET call fails with this error (0: none fails).
  int seek_set_errno = 0;
  // clone and clone_range fail with these errors: by default as on a file
  // system that cannot share, whichever the tests' own directory is on,
  // so that every copy reaches the other roads.
  int clone_errno = EOPNOTSUPP;
  int clone_range_errno = EOPNOTSUPP;
  // read and pread: the reads numbered here (from 1) fail with EINTR, or
  // come back with half of what was asked.
  std::vector<int> interrupted_reads;
  std::vector<int> halved_reads;

  std::size_t passed = 0;
  int range_calls = 0;
  int positioned_range_calls = 0;  // with offsets given
  std::vector<int> range_errors;   // errors of the real calls
  int data_seeks = 0;
  int hole_seeks = 0;
  int clone_calls = 0;
  int clone_range_calls = 0;
  int reads = 0;  // read and pread together
};

call_script script;
const file_data_calls real_calls = file_data_system;

ssize_t scripted_copy_range(int source_fd, off_t* source_offset, int dest_fd, off_t* dest_offset,
                            std::size_t count) {
  if (script.range_calls++ == 0 && script.before_first_range) script.before_first_range();
  if (source_offset != nullptr) ++script.positioned_range_calls;
  if (script.passed < script.pass_bytes) {
    std::size_t rest = script.pass_bytes - script.passed;
    ssize_t n = real_calls.copy_range(source_fd, source_offset, dest_fd, dest_offset,
                                      count < rest ? count : rest);
    if (n > 0) script.passed += static_cast<std::size_t>(n);
    if (n < 0) script.range_errors.push_back(errno);
    return n;
  }
  if (script.range_errno == 0) return 0;
  errno = script.range_errno;
  return -1;
}

off_t scripted_seek(int fd, off_t offset, int whence) {
  int* count = whence == SEEK_DATA   ? &script.data_seeks
               : whence == SEEK_HOLE ? &script.hole_seeks
                                     : nullptr;
  if (whence == SEEK_SET && script.seek_set_errno != 0) {
    errno = script.seek_set_errno;
    return -1;
  }
  if (count != nullptr) {
    ++*count;
    if (script.seek_errno != 0 && whence == script.seek_failing_whence &&
        *count > script.failing_after) {
      errno = script.seek_errno;
      return -1;
    }
  }
  return real_calls.seek_source(fd, offset, whence);
}

int scripted_clone(int, int) {
  ++script.clone_calls;
  errno = script.clone_errno;
  return -1;
}

int scripted_clone_range(int, off_t, off_t, int) {
  ++script.clone_range_calls;
  errno = script.clone_range_errno;
  return -1;
}

bool listed(const std::vector<int>& numbers, int n) {
  return std::find(numbers.begin(), numbers.end(), n) != numbers.end();
}

// Whether the next read fails with EINTR (errno set then); halve tells
// whether it comes back with half of what it read.
bool scripted_read_fails(bool& halve) {
  int n = ++script.reads;
  halve = listed(script.halved_reads, n);
  if (!listed(script.interrupted_reads, n)) return false;
  errno = EINTR;
  return true;
}

// The sources of these reads are regular files: the half not returned is
// put back by moving the offset back.
ssize_t scripted_read(int fd, void* buffer, std::size_t count) {
  bool halve = false;
  if (scripted_read_fails(halve)) return -1;
  ssize_t n = real_calls.read_source(fd, buffer, count);
  if (!halve || n < 2) return n;
  if (lseek(fd, -(n - n / 2), SEEK_CUR) < 0) std::abort();
  return n / 2;
}

ssize_t scripted_pread(int fd, void* buffer, std::size_t count, off_t offset) {
  bool halve = false;
  if (scripted_read_fails(halve)) return -1;
  ssize_t n = real_calls.pread_source(fd, buffer, count, offset);
  return halve && n >= 2 ? n / 2 : n;
}

class fast_copy_test : public harness::temp_dir_test {
 protected:
  void SetUp() override {
    harness::temp_dir_test::SetUp();
    ASSERT_EQ(chdir(dir().c_str()), 0);
    script = call_script{};
    file_data_system = {scripted_copy_range,  scripted_seek, scripted_clone,
                        scripted_clone_range, scripted_read, scripted_pread,
                        real_calls.close_file};
    forget_unshareable_devices();
  }
  void TearDown() override {
    file_data_system = real_calls;
    script = call_script{};
    harness::temp_dir_test::TearDown();
  }

  // A file of the given length with data at the given offsets.
  void write_sparse(const std::string& name, off_t length,
                    const std::vector<std::pair<off_t, std::string>>& pieces) {
    copy_engine_tests::write_pieces(path(name), length, pieces);
  }
};

std::string errno_name(int e) { return e == 0 ? "end of data" : strerrorname_np(e); }

TEST_F(fast_copy_test, refused_or_failing_kernel_copy_is_finished_by_reading_and_writing) {
  const std::string large = random_bytes((1 << 20) + 12345, 1);
  const std::string small = random_bytes(100, 2);
  struct start {
    const char* what;
    const std::string* data;
    std::size_t pass_bytes;
  };
  const start starts[] = {
      {"small, at once", &small, 0},
      {"large, at once", &large, 0},
      {"large, after part of it", &large, 300001},
  };
  for (int e : {EXDEV, ENOSYS, EOPNOTSUPP, EINVAL, EPERM, ETXTBSY, EBADF, EIO, ENOSPC, 0}) {
    for (const start& s : starts) {
      SCOPED_TRACE(errno_name(e) + ", " + s.what);
      script = call_script{};
      script.pass_bytes = s.pass_bytes;
      script.range_errno = e;
      write_file("src", *s.data);
      copy_result r = copy_now("src", "dst", install_record());
      EXPECT_TRUE(r.ok) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_GE(script.range_calls, 1);
      EXPECT_EQ(script.passed, s.pass_bytes);
      EXPECT_TRUE(read_file("dst") == *s.data) << read_file("dst").size() << " bytes";
      EXPECT_EQ(harness::mode_bits(stat_of("dst")), 0600u);
      ASSERT_EQ(unlink(path("dst").c_str()), 0);
    }
  }
}

TEST_F(fast_copy_test, kernel_copy_alone_does_a_whole_file) {
  const std::string data = random_bytes((3 << 20) + 7, 3);
  write_file("src", data);
  copy_result r = copy_now("src", "dst", install_record());
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(script.passed, data.size()) << "not copied by the kernel";
  EXPECT_TRUE(script.range_errors.empty());
  EXPECT_TRUE(read_file("dst") == data);
}

// The status promised more than the source holds when the copy begins.
TEST_F(fast_copy_test, source_shrinking_before_the_copy_gives_what_is_there) {
  const std::string data = random_bytes(1 << 20, 4);
  write_file("src", data);
  script.before_first_range = [this] { ASSERT_EQ(truncate(path("src").c_str(), 5000), 0); };
  copy_result r = copy_now("src", "dst", install_record());
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file("dst") == data.substr(0, 5000)) << read_file("dst").size() << " bytes";
}

// Once the kernel copy has failed for good, the write that follows meets
// the same limit and reports it as a write failure.
TEST_F(fast_copy_test, real_failure_is_reported_by_the_loop_it_falls_back_to) {
  write_file("src", random_bytes(1 << 20, 5));
  harness::child_result c = harness::run_in_child([] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{65536, 65536};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    copy_result r = copy_now("src", "dst", install_record());
    std::fputs(r.err.c_str(), stderr);
    return r.ok ? 1 : 0;
  });
  EXPECT_EQ(c.exit_status, 0) << "the copy reported success";
  EXPECT_EQ(c.err,
            "prog: writing " + std::string(quote_arg("dst")) + ": " + strerror(EFBIG) + "\n");
  EXPECT_LE(stat_of("dst").st_size, 65536);
}

TEST_F(fast_copy_test, source_on_another_device_is_copied_by_reading) {
  char shm_dir[] = "/dev/shm/quillset-fast.XXXXXX";
  if (mkdtemp(shm_dir) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct stat shm_status {};
  stat(shm_dir, &shm_status);
  if (shm_status.st_dev == stat_of(".").st_dev) {
    harness::remove_tree(shm_dir);
    GTEST_SKIP() << "/dev/shm is on the same device";
  }
  const std::string source = std::string(shm_dir) + "/src";
  // Sizes around the whole-file read and the large buffer's edges.
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{131071},
                           std::size_t{131072}, std::size_t{131073}, std::size_t{(1 << 20) + 77}}) {
    SCOPED_TRACE(size);
    script = call_script{};
    const std::string data = random_bytes(size, static_cast<unsigned>(size));
    harness::write_fixture(source, data);
    copy_result r = copy_now(source, "dst", install_record());
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file("dst") == data) << read_file("dst").size() << " bytes";
    EXPECT_EQ(script.range_errors, std::vector<int>{EXDEV});
    ASSERT_EQ(unlink(path("dst").c_str()), 0);
  }
  harness::remove_tree(shm_dir);
}

// Pseudo-files report sizes that are not their lengths: 0 in /proc and a
// page in /sys. Both are read until a read returns nothing (a size of 0
// used to be taken at its word and gave an empty copy), under every hole
// policy and by the install program, since none of them can seek for
// data there.
TEST_F(fast_copy_test, pseudo_files_copied_with_their_content_whatever_their_size_says) {
  const char* const names[] = {
      "/proc/sys/kernel/ostype",
      "/proc/kallsyms",  // megabytes, a page per read
      "/sys/devices/system/cpu/online",
      "/sys/kernel/mm/transparent_hugepage/enabled",
  };
  int tried = 0;
  for (const char* name : names) {
    struct stat st;
    if (stat(name, &st) != 0) continue;
    ++tried;
    for (sparse_policy policy : {holes_never, holes_if_sparse, holes_always}) {
      SCOPED_TRACE(std::string(name) + ", policy " + std::to_string(policy));
      const std::string content = contents_of(name);
      ASSERT_NE(content.size(), static_cast<std::size_t>(st.st_size)) << "size is right after all";
      copy_options o = install_record();
      o.sparse_mode = policy;
      copy_result r = copy_now(name, "dst", o);
      EXPECT_TRUE(r.ok) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(read_file("dst") == content) << read_file("dst").size() << " bytes";
      ASSERT_EQ(unlink(path("dst").c_str()), 0);
    }
    SCOPED_TRACE(std::string("install ") + name);
    harness::run_result i = harness::run_program(harness::install_program(), {name, "dst"});
    EXPECT_EQ(i.exit_status, 0);
    EXPECT_EQ(i.out, "");
    EXPECT_EQ(i.err, "");
    EXPECT_TRUE(read_file("dst") == contents_of(name)) << read_file("dst").size() << " bytes";
    EXPECT_EQ(harness::mode_bits(stat_of("dst")), 0755u);
    ASSERT_EQ(unlink(path("dst").c_str()), 0);
  }
  if (tried == 0) GTEST_SKIP() << "no pseudo-file to copy";
}

// A file whose size really is 0 costs one read, which returns nothing,
// and no other transfer call.
TEST_F(fast_copy_test, really_empty_file_costs_one_read) {
  write_file("src", "");
  for (sparse_policy policy : {holes_never, holes_if_sparse, holes_always}) {
    SCOPED_TRACE(policy);
    script = call_script{};
    copy_options o = install_record();
    o.sparse_mode = policy;
    copy_result r = copy_now("src", "dst", o);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(script.reads, 1);
    EXPECT_EQ(script.range_calls + script.clone_calls + script.clone_range_calls +
                  script.data_seeks + script.hole_seeks,
              0);
    EXPECT_EQ(stat_of("dst").st_size, 0);
    EXPECT_EQ(harness::mode_bits(stat_of("dst")), 0600u);
    ASSERT_EQ(unlink(path("dst").c_str()), 0);
  }
}

TEST_F(fast_copy_test, sparse_source_is_copied_with_its_holes_however_they_are_found) {
  const off_t length = 64 << 20;  // ends in a hole
  const std::string with_zero_block =
      random_bytes(4096, 6) + std::string(4096, '\0') + random_bytes(4096, 7);
  write_sparse("src", length,
               {{0, random_bytes(16384, 8)},
                {20 << 20, with_zero_block},
                {(40 << 20) + 100, random_bytes(5000, 9)}});
  const struct stat source = stat_of("src");
  ASSERT_LT(source.st_blocks, length / 512) << "the file system made no hole";
  const std::string data = read_file("src");
  // What the copy takes of the source: its data in whole blocks, all but
  // the zero block.
  const std::size_t data_bytes = 16384 + 4096 + 4096 + 8192;

  const std::size_t all = static_cast<std::size_t>(-1);
  // The first piece's clone refused for that piece (EINVAL) sends the rest
  // to the kernel's copy; refused for the file system, to writing.
  const struct {
    const char* what;
    int seek_errno;
    int failing_whence;
    int failing_after;
    int clone_errno;
    std::size_t range_pass_bytes;  // then the kernel's copy refuses (EXDEV)
  } cases[] = {
      {"holes sought", 0, SEEK_DATA, 0, EINVAL, all},
      {"no hole seeks: all scanned", EINVAL, SEEK_DATA, 0, EINVAL, all},
      {"hole seek failing later: the rest scanned", EINVAL, SEEK_HOLE, 1, EINVAL, all},
      {"data seek failing later: the rest scanned", EIO, SEEK_DATA, 2, EINVAL, all},
      {"no kernel copy: all written", 0, SEEK_DATA, 0, EINVAL, 0},
      {"kernel copy refusing later: the rest written", 0, SEEK_DATA, 0, EINVAL, 10000},
      {"no sharing here: all written", 0, SEEK_DATA, 0, EOPNOTSUPP, all},
  };
  blkcnt_t first_blocks = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget_unshareable_devices();
    script = call_script{};
    script.seek_errno = c.seek_errno;
    script.seek_failing_whence = c.failing_whence;
    script.failing_after = c.failing_after;
    script.clone_range_errno = c.clone_errno;
    script.pass_bytes = c.range_pass_bytes;
    script.range_errno = EXDEV;
    copy_result r = copy_now("src", "dst", install_record());
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(script.data_seeks, 1);
    const struct stat copy = stat_of("dst");
    EXPECT_EQ(copy.st_size, length);
    // The zero block written in the source became a hole.
    EXPECT_LT(copy.st_blocks, source.st_blocks);
    if (first_blocks < 0) first_blocks = copy.st_blocks;
    EXPECT_EQ(copy.st_blocks, first_blocks) << "as sparse as when holes are sought";
    EXPECT_TRUE(read_file("dst") == data);
    // The data pieces went by the kernel's copy from their own offsets,
    // until it refused; then each call is the one refusal.
    EXPECT_EQ(script.clone_range_calls, 1);
    EXPECT_EQ(script.clone_calls, 0);
    EXPECT_EQ(script.positioned_range_calls, script.range_calls);
    if (c.clone_errno == EOPNOTSUPP) {
      EXPECT_EQ(script.range_calls, 0);
    } else {
      EXPECT_EQ(script.passed, std::min<std::size_t>(c.range_pass_bytes, data_bytes));
    }
    // Once refused, never asked again (a file system that shares may
    // take the bytes let through in two calls, the blocks and the rest).
    if (c.range_pass_bytes == 0) {
      EXPECT_EQ(script.range_calls, 1);
    } else if (c.range_pass_bytes != all) {
      EXPECT_GE(script.range_calls, 2);
      EXPECT_LE(script.range_calls, 3);
    }
    ASSERT_EQ(unlink(path("dst").c_str()), 0);
  }
}

// Looking for a hole moves the source's offset, from which the copy goes
// on: where it cannot be put back, the copy fails with a message rather
// than succeeding short (once empty, under "never holes").
TEST_F(fast_copy_test, offset_not_put_back_after_a_hole_seek_fails_the_copy) {
  write_file("src", random_bytes(200000, 20));
  for (sparse_policy policy : {holes_never, holes_if_sparse}) {
    SCOPED_TRACE(policy);
    script = call_script{};
    script.seek_set_errno = EIO;
    copy_options o = install_record();
    o.sparse_mode = policy;
    copy_result r = copy_now("src", "dst", o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "prog: cannot lseek " + std::string(quote_arg("src")) + ": " +
                         strerror(EIO) + "\n");
    ASSERT_EQ(unlink(path("dst").c_str()), 0);
  }
}

TEST_F(fast_copy_test, source_of_nothing_but_a_hole_gets_its_length_alone) {
  write_sparse("src", 10 << 20, {});
  copy_result r = copy_now("src", "dst", install_record());
  ASSERT_TRUE(r.ok) << r.err;
  const struct stat copy = stat_of("dst");
  EXPECT_EQ(copy.st_size, 10 << 20);
  EXPECT_EQ(copy.st_blocks, 0);
  EXPECT_EQ(script.data_seeks, 1);
  EXPECT_TRUE(read_file("dst") == std::string(10 << 20, '\0'));
}

// A fifo cannot seek: its data is read as it comes and scanned for zero
// blocks, which still become holes.
TEST_F(fast_copy_test, unseekable_source_is_scanned_for_holes) {
  const std::string data = random_bytes(10000, 10) + std::string(1 << 20, '\0') +
                           random_bytes(3000, 11) + std::string(70000, '\0');
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // Uneven pieces, so that reads end inside blocks.
  harness::fifo_writer writer(path("fifo"), {data, 7777});
  copy_options o = install_record();
  o.sparse_mode = holes_always;
  copy_result r = copy_now("fifo", "dst", o);
  EXPECT_TRUE(writer.wrote_all());
  ASSERT_TRUE(r.ok) << r.err;
  const struct stat copy = stat_of("dst");
  EXPECT_EQ(copy.st_size, static_cast<off_t>(data.size()));
  EXPECT_LT(copy.st_blocks, (1 << 20) / 512) << "the zero run was written";
  EXPECT_TRUE(read_file("dst") == data);
  EXPECT_EQ(script.range_calls, 0);
}

// Interrupted reads are repeated and short ones are not the end, on each
// road that reads: the plain loop, the hole mode's positioned reads, and
// its scan where holes cannot be sought.
TEST_F(fast_copy_test, interrupted_and_short_reads_still_give_the_whole_file) {
  const std::string large = random_bytes((1 << 20) + 12345, 12);
  const std::string small = random_bytes(100, 13);
  const off_t sparse_length = 8 << 20;
  const std::string piece = random_bytes(300000, 14);
  const struct {
    const char* what;
    const std::string* plain;  // null: a sparse file with piece at 1 MiB
    int seek_errno;            // for SEEK_DATA
    std::vector<int> interrupted;
    std::vector<int> halved;
  } cases[] = {
      {"plain loop, interrupted", &large, 0, {1, 2, 4}, {}},
      {"plain loop, short", &large, 0, {}, {1, 3, 4}},
      {"plain loop, a whole-file read short", &small, 0, {}, {1}},
      {"plain loop, both", &large, 0, {2}, {1, 3}},
      {"positioned reads, interrupted", nullptr, 0, {1, 2}, {}},
      {"positioned reads, short", nullptr, 0, {}, {1, 2, 3}},
      {"scanning reads, interrupted", nullptr, EINVAL, {1, 3}, {}},
      {"scanning reads, short", nullptr, EINVAL, {}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected;
    if (c.plain != nullptr) {
      write_file("src", *c.plain);
      expected = *c.plain;
    } else {
      write_sparse("src", sparse_length, {{1 << 20, piece}});
      expected = std::string(static_cast<std::size_t>(sparse_length), '\0');
      expected.replace(1 << 20, piece.size(), piece);
    }
    script = call_script{};
    script.pass_bytes = 0;  // the kernel's copy refused: the data is read
    script.range_errno = ENOSYS;
    script.seek_errno = c.seek_errno;
    script.interrupted_reads = c.interrupted;
    script.halved_reads = c.halved;
    copy_result r = copy_now("src", "dst", install_record());
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file("dst") == expected) << read_file("dst").size() << " bytes";
    // Every scripted fault was met, and the reads went on past it.
    int last_fault = 0;
    for (int n : c.interrupted) last_fault = std::max(last_fault, n);
    for (int n : c.halved) last_fault = std::max(last_fault, n);
    EXPECT_GT(script.reads, last_fault);
    ASSERT_EQ(unlink(path("dst").c_str()), 0);
  }
}

// The clone is tried first for a plain source under the "holes if sparse"
// policy; a refusal is silent, and one that says the file system cannot
// share is not tried again between the same devices (for a whole file or
// a sparse file's first piece), while one that concerns the file is.
TEST_F(fast_copy_test, refused_clone_falls_back_silently_and_a_general_refusal_is_remembered) {
  const std::string data = random_bytes((1 << 20) + 3, 15);
  write_file("src", data);
  write_sparse("sparse", 4 << 20, {{1 << 20, random_bytes(70000, 19)}});
  const struct {
    int error;
    int clone_calls_for_two;
  } cases[] = {
      {EOPNOTSUPP, 1}, {EXDEV, 1},  {ENOTTY, 1}, {ENOSYS, 1},  {EINVAL, 2},
      {EPERM, 2},      {ETXTBSY, 2}, {EBADF, 2}, {EIO, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(errno_name(c.error));
    forget_unshareable_devices();
    script = call_script{};
    script.clone_errno = c.error;
    for (const char* dest : {"dst1", "dst2"}) {
      copy_result r = copy_now("src", dest, install_record());
      EXPECT_TRUE(r.ok) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(read_file(dest) == data) << dest;
      EXPECT_EQ(harness::mode_bits(stat_of(dest)), 0600u);
    }
    EXPECT_EQ(script.clone_calls, c.clone_calls_for_two);
    EXPECT_EQ(script.passed, 2 * data.size()) << "not finished by the kernel's copy";
    // A sparse source's first piece is not offered for cloning either
    // where a general refusal is remembered.
    script.clone_range_errno = c.error;
    copy_result r = copy_now("sparse", "dst3", install_record());
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file("dst3") == read_file("sparse"));
    EXPECT_EQ(script.clone_range_calls, c.clone_calls_for_two - 1);
    for (const char* dest : {"dst1", "dst2", "dst3"}) ASSERT_EQ(unlink(path(dest).c_str()), 0);
  }
}

// A copy that must get every block shares none (a shared copy would get
// the source's holes): no clone, and no kernel copy from a source with a
// hole, even one that does not look sparse because blocks reserved past
// its end make up for the hole. A copy that keeps holes keeps that one,
// once the clone is refused: no kernel copy either, which would write it.
TEST_F(fast_copy_test, copy_that_must_get_every_block_shares_none_with_a_source_with_holes) {
  const std::string head = random_bytes(65536, 16);
  const std::string tail = random_bytes(65536, 17);
  write_sparse("holed", 3 * 65536, {{0, head}, {2 * 65536, tail}});
  {
    int fd = open(path("holed").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 3 * 65536, 1 << 20) != 0) {
      close(fd);
      GTEST_SKIP() << "the file system cannot reserve blocks: " << strerror(errno);
    }
    close(fd);
  }
  const struct stat holed = stat_of("holed");
  ASSERT_GE(holed.st_blocks, holed.st_size / 512) << "the source looks sparse";
  write_file("plain", random_bytes(200000, 18));
  const std::string holed_data = read_file("holed");
  // Every clone is refused for the file system.
  const struct {
    const char* source;
    sparse_policy policy;
    int clone_calls;  // of the whole file
    int clone_range_calls;
    bool kernel_copy;
  } cases[] = {
      {"holed", holes_never, 0, 0, false},     {"plain", holes_never, 0, 0, true},
      {"holed", holes_if_sparse, 1, 0, false}, {"plain", holes_if_sparse, 1, 0, true},
      {"plain", holes_always, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + ", policy " + std::to_string(c.policy));
    forget_unshareable_devices();
    script = call_script{};
    copy_options o = install_record();
    o.sparse_mode = c.policy;
    copy_result r = copy_now(c.source, "dst", o);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file("dst") == read_file(c.source));
    EXPECT_EQ(script.clone_calls, c.clone_calls);
    EXPECT_EQ(script.clone_range_calls, c.clone_range_calls);
    EXPECT_EQ(script.range_calls > 0, c.kernel_copy);
    if (c.policy == holes_never) {
      const struct stat copy = stat_of("dst");
      EXPECT_GE(copy.st_blocks, copy.st_size / 512) << "the copy has holes";
    } else {
      EXPECT_EQ(copy_engine_tests::data_beyond_source(path(c.source), path("dst")), "");
    }
    ASSERT_EQ(unlink(path("dst").c_str()), 0);
  }
  EXPECT_TRUE(read_file("holed") == holed_data);
}

}  // namespace
