// Copies on real file systems of each common kind, made by the test as
// loop-mounted images (tmpfs needs none): exact, with no data where the
// source has none, and sharing the source's blocks where the file system
// can. Needs root, loop devices and the file systems' tools; skips
// without.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "copy_engine/copy.h"
#include "copy_engine/copy_tables.h"
#include "../copy_test_support.h"
#include "harness/files.h"
#include "harness/harness.h"
#include "harness/loop_mount.h"

namespace {

using copy_engine_tests::copy_now;
using copy_engine_tests::copy_result;
using copy_engine_tests::data_beyond_source;
using copy_engine_tests::data_extents;
using copy_engine_tests::extent_count;
using copy_engine_tests::extents_of;
using copy_engine_tests::install_record;
using copy_engine_tests::write_pieces;

struct fs_kind {
  const char* name;
  const char* type;  // for mount(2)
  // The tool and its arguments before the image's name; none for tmpfs.
  std::vector<std::string> mkfs;
  bool shares;  // copies share the source's blocks
};

const fs_kind kinds[] = {
    {"xfs_reflink", "xfs", {"mkfs.xfs", "-q", "-f", "-m", "reflink=1"}, true},
    {"xfs_no_reflink", "xfs", {"mkfs.xfs", "-q", "-f", "-m", "reflink=0"}, false},
    {"btrfs", "btrfs", {"mkfs.btrfs", "-q", "-f"}, true},
    {"ext4", "ext4", {"mkfs.ext4", "-q", "-F"}, false},
    {"tmpfs", "tmpfs", {}, false},
};

constexpr off_t image_size = off_t{512} << 20;
constexpr off_t mib = off_t{1} << 20;

using harness::random_bytes;

// "" when two files hold the same bytes, else what differs. Where both
// have holes both read as zeros; only the rest is read and compared.
std::string difference(const std::string& a, const std::string& b) {
  int fa = open(a.c_str(), O_RDONLY);
  int fb = open(b.c_str(), O_RDONLY);
  std::string why;
  struct stat sa {}, sb {};
  if (fa < 0 || fb < 0 || fstat(fa, &sa) != 0 || fstat(fb, &sb) != 0) {
    why = "cannot open or fstat";
  } else if (sa.st_size != sb.st_size) {
    why = "lengths " + std::to_string(sa.st_size) + " and " + std::to_string(sb.st_size);
  } else {
    std::vector<std::pair<off_t, off_t>> ranges = data_extents(fa);
    for (const auto& r : data_extents(fb)) ranges.push_back(r);
    std::vector<char> ba(4 * mib), bb(4 * mib);
    for (const auto& [from, to] : ranges) {
      for (off_t at = from; at < to && why.empty();) {
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - at, 4 * mib));
        ssize_t na = pread(fa, ba.data(), want, at);
        ssize_t nb = pread(fb, bb.data(), want, at);
        if (na != static_cast<ssize_t>(want) || nb != na) {
          why = "short read at " + std::to_string(at);
        } else if (std::memcmp(ba.data(), bb.data(), want) != 0) {
          why = "bytes differ in the " + std::to_string(want) + " from " + std::to_string(at);
        }
        at += static_cast<off_t>(want);
      }
    }
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return why;
}

// Bytes in use on the file system of dir, once everything is on disk.
long long used_bytes(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  struct statfs st;
  bool ok = syncfs(fd) == 0 && fstatfs(fd, &st) == 0;
  close(fd);
  if (!ok) return -1;
  return static_cast<long long>(st.f_blocks - st.f_bfree) * st.f_bsize;
}

struct stat status_of(const std::string& name) {
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) ADD_FAILURE() << name << ": " << strerror(errno);
  return st;
}

// File systems mounted on fresh directories under the test's temporary
// directory, and everything undone in TearDown.
class mounting_test : public harness::temp_dir_test {
 protected:
  void SetUp() override {
    harness::temp_dir_test::SetUp();
    free_copied_inode_table();
    init_copied_inode_table();
    if (!harness::running_as_root()) GTEST_SKIP() << "mounting needs root";
  }

  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) (*it)->release();
    mounts_.clear();
    free_copied_inode_table();
    harness::temp_dir_test::TearDown();
  }

  // Makes and mounts a file system of the kind on dir()/name; skips the
  // test with the reason when that cannot be done here.
  void mount_kind(const fs_kind& kind, const std::string& name) {
    make_dir(name);
    mounts_.push_back(std::make_unique<harness::loop_mount>());
    harness::loop_mount& m = *mounts_.back();
    const std::string why = kind.mkfs.empty()
                                ? m.make_tmpfs("size=2g", path(name))
                                : m.make(kind.mkfs, path(name + ".img"), image_size, kind.type, "", path(name));
    if (!why.empty()) GTEST_SKIP() << kind.name << ": " << why;
  }

  // The sources in dir: "plain", 64 MiB of random bytes; "sparse", 1 GiB
  // with data in three stretches, holes at the start and the end, and one
  // zero block inside the second stretch; "extended", 1 MiB of data and
  // a hole of 101 bytes after it, which the block count does not show;
  // "partly", 2 MiB with 512 KiB of data.
  void make_sources(const std::string& dir) {
    write_pieces(dir + "/plain", 64 * mib, {{0, random_bytes(64 * mib, 1)}});
    std::string second = random_bytes(2 * mib, 3);
    std::memset(second.data() + mib, 0, 65536);
    write_pieces(dir + "/sparse", 1024 * mib,
                 {{100 * mib, random_bytes(mib, 2)},
                  {400 * mib, second},
                  {900 * mib + 4096, random_bytes(mib + 1234, 4)}});
    write_pieces(dir + "/extended", mib + 101, {{0, random_bytes(mib, 7)}});
    write_pieces(dir + "/partly", 2 * mib,
                 {{mib / 4, random_bytes(mib / 4, 8)}, {3 * mib / 2, random_bytes(mib / 4, 9)}});
  }

  // A copy checked against its source: the same bytes, no data where the
  // source has none, and on a file system that shares, every extent
  // shared.
  void expect_good_copy(const std::string& source, const std::string& copy, bool shared) {
    SCOPED_TRACE(copy);
    EXPECT_EQ(difference(source, copy), "");
    EXPECT_EQ(data_beyond_source(source, copy), "");
    if (shared) {
      extent_count e = extents_of(copy);
      EXPECT_GT(e.all, 0);
      EXPECT_EQ(e.shared, e.all) << "extents not shared";
    }
  }

  // The zero block written inside the sparse source is a hole in a copy
  // under the "holes if sparse" policy.
  void expect_zero_block_hole(const std::string& copy) {
    int fd = open(copy.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lseek(fd, 401 * mib, SEEK_HOLE), 401 * mib) << copy;
    close(fd);
  }

  const std::string& mounted_dir(std::size_t i = 0) const { return mounts_.at(i)->dir(); }

 private:
  std::vector<std::unique_ptr<harness::loop_mount>> mounts_;
};

// One file system of the kind, mounted on dir()/fs.
class file_system_test : public mounting_test, public ::testing::WithParamInterface<fs_kind> {
 protected:
  void SetUp() override {
    mounting_test::SetUp();
    if (IsSkipped()) return;
    mount_kind(GetParam(), "fs");
  }
};

std::string kind_name(const ::testing::TestParamInfo<fs_kind>& info) { return info.param.name; }

// Shown as its name in the test list.
void PrintTo(const fs_kind& kind, std::ostream* os) { *os << kind.name; }

// On one file system: the engine's copy with install's settings and the
// install program's copy, of the plain and the sparse source, also with
// --atomic and -C over an existing destination; and the "never holes"
// copy of a source with a hole that does not look sparse.
TEST_P(file_system_test, copies_are_exact_no_larger_and_shared_where_possible) {
  const fs_kind& kind = GetParam();
  const std::string fs = mounted_dir();
  ASSERT_NO_FATAL_FAILURE(make_sources(fs));

  for (const char* name : {"plain", "sparse", "extended", "partly"}) {
    const std::string source = fs + "/" + name;
    long long before = used_bytes(fs);
    ASSERT_GE(before, 0);
    copy_result r = copy_now(source, source + ".engine", install_record());
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    const std::time_t start = std::time(nullptr);
    harness::run_result i = harness::run_program(harness::install_program(),
                                                 {source, source + ".installed"});
    EXPECT_EQ(i.exit_status, 0);
    EXPECT_EQ(i.out, "");
    EXPECT_EQ(i.err, "");
    const struct stat installed = status_of(source + ".installed");
    EXPECT_EQ(harness::mode_bits(installed), 0755u);
    EXPECT_EQ(installed.st_uid, geteuid());
    EXPECT_EQ(installed.st_gid, getegid());
    EXPECT_GE(installed.st_mtime, start - 1);
    EXPECT_LE(installed.st_mtime, std::time(nullptr) + 1);
    if (kind.shares) {
      EXPECT_LE(used_bytes(fs) - before, mib) << "two copies of " << name << " took space";
    }
    for (const char* suffix : {".engine", ".installed"}) {
      const std::string copy = source + suffix;
      expect_good_copy(source, copy, kind.shares);
      if (std::string(name) == "sparse") expect_zero_block_hole(copy);
      ASSERT_EQ(unlink(copy.c_str()), 0);
    }
  }

  // Replacing an existing destination by renaming a complete copy, and
  // comparing first: the copy is made the same way; an unchanged
  // destination is left as it is.
  for (const char* name : {"plain", "sparse"}) {
    const std::string source = fs + "/" + name;
    const std::string dest = source + ".replaced";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--atomic"}, std::vector<std::string>{"-C"}}) {
      SCOPED_TRACE(options[0] + " " + name);
      std::ofstream(dest) << "old destination\n";
      std::vector<std::string> args = options;
      args.insert(args.end(), {source, dest});
      harness::run_result i = harness::run_program(harness::install_program(), args);
      EXPECT_EQ(i.exit_status, 0);
      EXPECT_EQ(i.out, "");
      EXPECT_EQ(i.err, "");
      EXPECT_EQ(harness::mode_bits(status_of(dest)), 0755u);
      expect_good_copy(source, dest, kind.shares);
      // Comparing reads both files whole: once, on the smaller one.
      if (options[0] == "-C" && std::string(name) == "plain") {
        const ino_t copied = status_of(dest).st_ino;
        i = harness::run_program(harness::install_program(), args);
        EXPECT_EQ(i.exit_status, 0);
        EXPECT_EQ(i.err, "");
        EXPECT_EQ(status_of(dest).st_ino, copied) << "an unchanged destination was replaced";
        expect_good_copy(source, dest, kind.shares);
      }
      ASSERT_EQ(unlink(dest.c_str()), 0);
    }
  }

  // Blocks reserved past the end make up for the hole, so the source does
  // not look sparse; a shared copy would have the hole.
  const std::string holed = fs + "/holed";
  write_pieces(holed, 3 * 65536, {{0, random_bytes(65536, 5)}, {2 * 65536, random_bytes(65536, 6)}});
  int fd = open(holed.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  bool reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, 3 * 65536, mib) == 0;
  close(fd);
  if (reserved) {
    copy_options o = install_record();
    o.sparse_mode = holes_never;
    copy_result r = copy_now(holed, holed + ".never", o);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(difference(holed, holed + ".never"), "");
    fd = open((holed + ".never").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), 3 * 65536) << "the 'never holes' copy has a hole";
    close(fd);
  }
}

// From the test's temporary directory onto the file system and back: a
// copy between two file systems is just as exact and no larger.
TEST_P(file_system_test, copies_between_file_systems_are_exact_and_no_larger) {
  const std::string fs = mounted_dir();
  make_dir("outside");
  const std::string outside = path("outside");
  ASSERT_NO_FATAL_FAILURE(make_sources(outside));
  for (const char* name : {"plain", "sparse", "extended", "partly"}) {
    const std::string there = fs + "/" + name;
    const std::string back = outside + "/" + name + ".back";
    harness::run_result in =
        harness::run_program(harness::install_program(), {outside + "/" + name, there});
    EXPECT_EQ(in.exit_status, 0) << in.err;
    EXPECT_EQ(in.err, "");
    expect_good_copy(outside + "/" + name, there, false);
    copy_result r = copy_now(there, back, install_record());
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    expect_good_copy(there, back, false);
    if (std::string(name) == "sparse") {
      expect_zero_block_hole(there);
      expect_zero_block_hole(back);
    }
    ASSERT_EQ(unlink(there.c_str()), 0);
    ASSERT_EQ(unlink(back.c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(kinds, file_system_test, ::testing::ValuesIn(kinds), kind_name);

// A clone refused between two file systems says nothing of another pair:
// in one run, a file from tmpfs into a reflink XFS (whose clone is
// refused), then a sparse file from that XFS into a directory on it,
// which still shares every extent.
TEST_F(mounting_test, clone_refusal_is_remembered_per_pair_of_devices) {
  mount_kind(kinds[0], "xfs");
  if (IsSkipped()) return;
  mount_kind(kinds[4], "tmpfs");
  if (IsSkipped()) return;
  const std::string xfs = mounted_dir(0), tmpfs = mounted_dir(1);
  write_pieces(tmpfs + "/plain", 4 * mib, {{0, random_bytes(4 * mib, 10)}});
  write_pieces(xfs + "/sparse", 64 * mib,
               {{mib, random_bytes(mib, 11)}, {40 * mib, random_bytes(2 * mib, 12)}});
  ASSERT_EQ(mkdir((xfs + "/into").c_str(), 0755), 0);
  harness::run_result i = harness::run_program(
      harness::install_program(), {tmpfs + "/plain", xfs + "/sparse", xfs + "/into"});
  EXPECT_EQ(i.exit_status, 0);
  EXPECT_EQ(i.err, "");
  expect_good_copy(tmpfs + "/plain", xfs + "/into/plain", false);
  expect_good_copy(xfs + "/sparse", xfs + "/into/sparse", true);
}

}  // namespace
