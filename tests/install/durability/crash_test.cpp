// A destination replaced by rename survives a crash whole: install, then
// at once a shutdown of the file system (its log reaches the disk, data
// not yet written back is lost, as in a power cut), unmount, mount again:
// every destination is its old content or its new content, never empty
// or partial. On loop-mounted XFS and ext4 (noauto_da_alloc, so that ext4
// adds no write-back of its own on a rename over a file), and btrfs where
// it can be shut down. Needs root, loop devices and xfs_io; skips
// without, saying why.
//
// QUILLSET_CRASH_TEST_INSTALL, when set, names the install program to
// try instead of the one built with this test.
#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/loop_mount.h"

namespace {

// ext4's shutdown request, numbered as XFS's: going down without
// flushing the journal.
constexpr unsigned long ext4_ioc_shutdown = _IOR('X', 125, __u32);
constexpr __u32 ext4_going_flags_nologflush = 0x2;

struct fs_kind {
  const char* name;
  const char* type;
  std::vector<std::string> mkfs;
  const char* options;
};

const fs_kind kinds[] = {
    {"xfs", "xfs", {"mkfs.xfs", "-q", "-f"}, ""},
    {"ext4_noauto_da_alloc", "ext4", {"mkfs.ext4", "-q", "-F"}, "noauto_da_alloc"},
    {"btrfs", "btrfs", {"mkfs.btrfs", "-q", "-f"}, ""},
};

void PrintTo(const fs_kind& kind, std::ostream* os) { *os << kind.name; }
std::string kind_name(const ::testing::TestParamInfo<fs_kind>& info) { return info.param.name; }

// One way of installing over a crash. files == 1: install NEW d; more:
// install f1 ... fN dir. Where the old destinations are left out, a
// destination may be absent after the crash, but not empty or partial.
// same_every: every that many destinations already hold the new content
// (for -C, which leaves them alone).
struct install_case {
  const char* name;
  std::vector<std::string> options;
  int files;
  bool old_destinations;
  int same_every;
};

const install_case cases[] = {
    {"--atomic over a file", {"--atomic"}, 1, true, 0},
    {"--atomic onto a new name", {"--atomic"}, 1, false, 0},
    {"--atomic -b", {"--atomic", "-b"}, 1, true, 0},
    {"-s over a file", {"-s", "--strip-program=true"}, 1, true, 0},
    {"-C -s over a changed file", {"-C", "-s", "--strip-program=true"}, 1, true, 0},
    // More files than one wait covers.
    {"--atomic, 300 files", {"--atomic"}, 300, true, 0},
    {"--atomic, 300 files onto new names", {"--atomic"}, 300, false, 0},
    {"-s, 300 files", {"-s", "--strip-program=true"}, 300, true, 0},
    {"-C -s, 300 files, a third unchanged", {"-C", "-s", "--strip-program=true"}, 300, true, 3},
};

std::string install_under_test() {
  const char* chosen = std::getenv("QUILLSET_CRASH_TEST_INSTALL");
  return chosen != nullptr && *chosen != '\0' ? chosen : harness::install_program();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Stops the file system at once: "" or why it cannot be done here.
std::string shut_down(const std::string& dir) {
  const harness::run_result r =
      harness::run_system_tool(harness::find_system_tool("xfs_io"), {"-x", "-c", "shutdown -f", dir});
  if (r.exit_status == 0 && r.err.empty()) return "";
  // Where xfs_io will not ask a file system other than XFS, ext4's own
  // request does.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return dir + ": " + strerror(errno);
  __u32 flags = ext4_going_flags_nologflush;
  const bool done = ioctl(fd, ext4_ioc_shutdown, &flags) == 0;
  const int error = errno;
  close(fd);
  if (done) return "";
  std::string said = r.err.empty() ? "status " + std::to_string(r.exit_status) : r.err;
  if (said.back() == '\n') said.pop_back();
  return "xfs_io -x -c 'shutdown -f': " + said + "; the shutdown ioctl: " + strerror(error);
}

class crash_test : public harness::temp_dir_test, public ::testing::WithParamInterface<fs_kind> {
 protected:
  void SetUp() override {
    harness::temp_dir_test::SetUp();
    if (!harness::running_as_root()) GTEST_SKIP() << "mounting needs root";
    if (harness::find_system_tool("xfs_io").empty()) GTEST_SKIP() << "xfs_io is not installed";
    const fs_kind& kind = GetParam();
    make_dir("fs");
    const std::string why =
        fs_.make(kind.mkfs, path("fs.img"), off_t{512} << 20, kind.type, kind.options, path("fs"));
    if (!why.empty()) GTEST_SKIP() << kind.name << ": " << why;
    // One shutdown and mount before the cases, to know both work here.
    std::string cannot = shut_down(fs_.dir());
    if (!cannot.empty()) GTEST_SKIP() << "cannot shut " << kind.name << " down: " << cannot;
    cannot = fs_.remount();
    if (!cannot.empty()) GTEST_SKIP() << kind.name << " after a shutdown: " << cannot;
  }

  void TearDown() override {
    fs_.release();  // before the test's directory goes
    harness::temp_dir_test::TearDown();
  }

  harness::loop_mount fs_;
};

// What a destination holds after the crash when it is not acceptable,
// else "".
std::string judge(const std::string& name, const std::string& old_content, bool had_old,
                  const std::string& new_content) {
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT && !had_old ? "" : name + ": " + strerror(errno);
  std::string content;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  if (content == new_content || (had_old && content == old_content)) return "";
  return name + " has " + std::to_string(content.size()) + " bytes, neither the new content (" +
         std::to_string(new_content.size()) + ")" +
         (had_old ? " nor the old (" + std::to_string(old_content.size()) + ")" : "");
}

TEST_P(crash_test, every_destination_is_old_or_new_after_a_shutdown) {
  const std::string installer = install_under_test();
  unsigned seed = 1;
  for (const install_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string area = fs_.dir() + "/" + std::to_string(seed);
    make_dir("sources" + std::to_string(seed));
    ASSERT_EQ(mkdir(area.c_str(), 0755), 0) << strerror(errno);
    std::vector<std::string> sources, destinations, olds, news;
    for (int i = 0; i < c.files; ++i) {
      const std::string name = "f" + std::to_string(i);
      news.push_back(random_bytes(65536 + 4096 * static_cast<std::size_t>(i % 7), seed * 1000 + i));
      sources.push_back(path("sources" + std::to_string(seed) + "/" + name));
      harness::write_fixture(sources.back(), news.back(), 0644);
      destinations.push_back(c.files == 1 ? area + "/d" : area + "/" + name);
      const bool same = c.same_every > 0 && i % c.same_every == 0;
      olds.push_back(same ? news.back() : "old " + name + "\n" + std::string(20000, 'o'));
      if (c.old_destinations) harness::write_fixture(destinations.back(), olds.back(), 0755);
    }
    ++seed;
    // The old destinations are on disk before the install.
    const int area_fd = open(area.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(area_fd, 0) << strerror(errno);
    EXPECT_EQ(syncfs(area_fd), 0) << strerror(errno);
    close(area_fd);

    std::vector<std::string> args = c.options;
    args.insert(args.end(), sources.begin(), sources.end());
    args.push_back(c.files == 1 ? destinations[0] : area);
    const harness::run_result r = harness::run_program(installer, args);
    const std::string cannot = shut_down(fs_.dir());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(cannot, "");
    ASSERT_EQ(fs_.remount(), "");

    std::vector<std::string> wrong;
    for (std::size_t i = 0; i < destinations.size(); ++i) {
      const std::string why = judge(destinations[i], olds[i], c.old_destinations, news[i]);
      if (!why.empty()) wrong.push_back(why);
    }
    // A backup made is the old file, whole.
    if (std::find(c.options.begin(), c.options.end(), "-b") != c.options.end()) {
      const std::string backup = destinations[0] + "~";
      if (access(backup.c_str(), F_OK) == 0) {
        const std::string why = judge(backup, olds[0], true, olds[0]);
        if (!why.empty()) wrong.push_back("the backup: " + why);
      }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << destinations.size()
                               << " destinations neither old nor new after the crash; the first: "
                               << (wrong.empty() ? "" : wrong[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(kinds, crash_test, ::testing::ValuesIn(kinds), kind_name);

}  // namespace
