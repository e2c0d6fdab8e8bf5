// Drives copy_to_destination on real files: the options records of the
// tests, calls with standard streams redirected in-process or in a forked
// (possibly unprivileged) child, and what a copy's extents and blocks are
// against its source's.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "copy_engine/copy.h"
#include "harness/harness.h"
#include "install/command_line.h"
#include "support/diagnostics.h"
#include "support/hash_set.h"

namespace copy_engine_tests {

// The record as install fills it before reading its options: install's
// own routine, so that the engine's tests follow any change to it.
inline copy_options install_record() {
  copy_options o{};
  init_copy_options(&o);
  return o;
}

// A general copy: the caller's links followed, none inside trees; special
// files recreated as nodes; the source's bits (under the creation mask);
// an existing destination opened and overwritten.
inline copy_options copy_record() {
  copy_options o = install_record();
  o.treat_special_as_regular = false;
  o.link_following = follow_command_line;
  o.remove_dest_first = false;
  o.use_explicit_mode = false;
  o.explicit_mode = 0;
  return o;
}

// A file of the given length with data at the given offsets, on disk.
inline void write_pieces(const std::string& name, off_t length,
                         const std::vector<std::pair<off_t, std::string>>& pieces) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
  for (const auto& [offset, data] : pieces)
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(ftruncate(fd, length), 0);
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

using extent = std::pair<off_t, off_t>;  // from, to

// The data extents of a file as its hole seeks give them.
inline std::vector<extent> data_extents(int fd) {
  std::vector<extent> extents;
  for (off_t at = 0;;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole <= data) break;
    extents.emplace_back(data, hole);
    at = hole;
  }
  return extents;
}

// The extents of a file as FIEMAP gives them: how many, how many of them
// shared, and their bytes together; all -1 when it cannot say.
struct extent_count {
  int all = -1;
  int shared = 0;
  long long bytes = -1;
};

inline extent_count extents_of(const std::string& name) {
  extent_count r;
  int fd = open(name.c_str(), O_RDONLY);
  if (fd < 0) return r;
  constexpr unsigned room = 256;
  std::vector<char> space(sizeof(fiemap) + room * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(space.data());
  extent_count counted{0, 0, 0};
  for (std::uint64_t start = 0;;) {
    std::memset(space.data(), 0, space.size());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = room;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) break;
    bool last = map->fm_mapped_extents == 0;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      ++counted.all;
      if (e.fe_flags & FIEMAP_EXTENT_SHARED) ++counted.shared;
      counted.bytes += static_cast<long long>(e.fe_length);
      start = e.fe_logical + e.fe_length;
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last) {
      r = counted;
      break;
    }
  }
  close(fd);
  return r;
}

// The 512-byte blocks a file system counts for a file besides its data:
// ext4 and XFS count the blocks of their extent trees (which the
// allocator may need for a copy when the source needed none); the others
// count nothing but data.
inline blkcnt_t bookkeeping_blocks(const std::string& name) {
  struct statfs fs {};
  struct stat st {};
  if (statfs(name.c_str(), &fs) != 0 || stat(name.c_str(), &st) != 0 ||
      (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC))
    return 0;
  const extent_count e = extents_of(name);
  if (e.bytes < 0) return 0;
  return std::max<blkcnt_t>(0, st.st_blocks - static_cast<blkcnt_t>(e.bytes / 512));
}

// "" when the copy has no data where the source has none: every data
// extent of the copy lies within one of the source's, both rounded out
// to the copy's block size, and the copy counts no more blocks than the
// source but what its file system counts for its own bookkeeping. Else
// what is wrong.
inline std::string data_beyond_source(const std::string& source, const std::string& copy) {
  int fs = open(source.c_str(), O_RDONLY);
  int fc = open(copy.c_str(), O_RDONLY);
  struct stat ss {}, sc {};
  std::string why;
  // On disk first: while write-back is under way, a file's block count and
  // its extents can disagree for a moment (ext4 counts a block both as
  // reserved and as allocated).
  if (fs < 0 || fc < 0 || fsync(fs) != 0 || fsync(fc) != 0 || fstat(fs, &ss) != 0 ||
      fstat(fc, &sc) != 0)
    why = "cannot open, fsync or fstat";
  const off_t unit = sc.st_blksize > 0 ? sc.st_blksize : 4096;
  auto rounded_out = [unit](const std::vector<extent>& extents) {
    std::vector<extent> out;
    for (auto [from, to] : extents) {
      from -= from % unit;
      to += (unit - to % unit) % unit;
      if (!out.empty() && from <= out.back().second)
        out.back().second = std::max(out.back().second, to);
      else
        out.emplace_back(from, to);
    }
    return out;
  };
  if (why.empty()) {
    const std::vector<extent> allowed = rounded_out(data_extents(fs));
    for (const auto& [from, to] : rounded_out(data_extents(fc))) {
      bool inside = false;
      for (const auto& [a, b] : allowed) inside = inside || (a <= from && to <= b);
      if (!inside)
        why += "data at " + std::to_string(from) + ".." + std::to_string(to) +
               " where the source has none; ";
    }
    const blkcnt_t extra = bookkeeping_blocks(copy);
    if (sc.st_blocks > ss.st_blocks + extra)
      why += std::to_string(sc.st_blocks) + " blocks against the source's " +
             std::to_string(ss.st_blocks) + " (" + std::to_string(extra) + " for bookkeeping)";
  }
  if (fs >= 0) close(fs);
  if (fc >= 0) close(fc);
  return why;
}

struct copy_result {
  bool ok = false;
  bool into_self = false;
  bool move_done = false;
  std::string out;
  std::string err;
};

struct call_setup {
  bool dest_known_absent = false;
  bool pass_move_done = true;
  bool move_done_before = false;  // what *move_done holds before the call
  const char* input = nullptr;    // standard input text; null keeps it
};

// Descriptor fd replaced by file while the object lives.
class fd_redirect {
 public:
  fd_redirect(int fd, std::FILE* file) : fd_(fd), saved_(dup(fd)) { dup2(fileno(file), fd); }
  ~fd_redirect() {
    dup2(saved_, fd_);
    close(saved_);
  }
  fd_redirect(const fd_redirect&) = delete;
  fd_redirect& operator=(const fd_redirect&) = delete;

 private:
  int fd_;
  int saved_;
};

// One copy_to_destination call with its standard output and error
// captured (and standard input from setup.input), in this process.
inline copy_result copy_now(const std::string& source, const std::string& dest,
                            const copy_options& options, const call_setup& setup = {}) {
  copy_result r;
  r.into_self = true;  // the engine must clear it
  r.move_done = setup.move_done_before;
  std::FILE* in = std::tmpfile();
  if (!in) std::abort();
  if (setup.input) {
    std::fputs(setup.input, in);
    std::fflush(in);
    std::rewind(in);
  }
  char* saved_name = program_invocation_name;
  program_invocation_name = const_cast<char*>("prog");
  invoked_name = "prog";
  {
    harness::output_capture capture;
    // Keep the standard input's descriptor unless the call is given one.
    fd_redirect from_in(0, setup.input ? in : stdin);
    __fpurge(stdin);
    clearerr(stdin);
    r.ok = copy_to_destination(source.c_str(), dest.c_str(), setup.dest_known_absent, &options,
                               &r.into_self, setup.pass_move_done ? &r.move_done : nullptr);
    __fpurge(stdin);
    clearerr(stdin);
    r.out = capture.out();
    r.err = capture.err();
  }
  program_invocation_name = saved_name;
  std::fclose(in);
  return r;
}

using harness::child_result;

// copy_now in a child; the flags come back through the exit status.
inline copy_result copy_in_child(const std::string& source, const std::string& dest,
                                 const copy_options& options, bool unprivileged,
                                 const call_setup& setup = {}) {
  child_result c = harness::run_in_child(
      [&] {
        copy_result child = copy_now(source, dest, options, setup);
        std::fputs(child.out.c_str(), stdout);
        std::fputs(child.err.c_str(), stderr);
        return (child.ok ? 1 : 0) | (child.into_self ? 2 : 0) | (child.move_done ? 4 : 0);
      },
      {.unprivileged = unprivileged});
  copy_result r;
  if (c.exit_status < 0 || c.exit_status > 7) {
    r.err = "child failed with status " + std::to_string(c.exit_status);
    return r;
  }
  r.ok = c.exit_status & 1;
  r.into_self = c.exit_status & 2;
  r.move_done = c.exit_status & 4;
  r.out = c.out;
  r.err = c.err;
  return r;
}

// A fresh directory, made the working directory, so that names in
// messages are short and exact; and fresh copy bookkeeping per test.
class copy_test : public harness::temp_dir_test {
 protected:
  void SetUp() override {
    harness::temp_dir_test::SetUp();
    ASSERT_EQ(chdir(dir().c_str()), 0);
    free_copied_inode_table();
    init_copied_inode_table();
  }
  void TearDown() override {
    for (hash_set* table : tables_)
      if (table) hash_set_destroy(table);
    free_copied_inode_table();
    harness::temp_dir_test::TearDown();
  }

  // The record given tables of written destinations and seen sources,
  // released with the test.
  copy_options with_tables(copy_options o) {
    create_written_dest_table(&o);
    create_seen_source_table(&o);
    tables_.push_back(o.written_dest_table);
    tables_.push_back(o.seen_source_table);
    return o;
  }

  std::string link_target(const std::string& name) const {
    char buffer[4096];
    ssize_t n = readlink(path(name).c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("<no link>") : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::vector<hash_set*> tables_;
};

}  // namespace copy_engine_tests
