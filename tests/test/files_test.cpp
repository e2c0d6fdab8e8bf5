// File predicates on real fixtures: types, mode bits, permissions and
// ownership (as root and as an unprivileged user), identity and
// modification-time order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "run_test.h"

namespace test_program_tests {
namespace {

// Builds files of many kinds in a temporary directory and runs the test program on them. A failed
// ASSERT in a helper leaves only that helper, so the calling test goes on.
class test_files : public harness::temp_dir_test {
 protected:
  // Expects the outcome of test with these words, run by the unprivileged
  // user when asked (and when the tests run as root).
  void expect(const words& args, int status, bool unprivileged = false) {
    SCOPED_TRACE(shown(args) + (unprivileged ? "(unprivileged)" : ""));
    // A status of 0 means the predicate is true and 1 that it is false; in both cases the expected
    // message is empty.
    harness::run_spec spec = test_spec(args);
    spec.unprivileged = unprivileged;
    expect_outcome(spec, status, "");
  }

  // The target is stored as written and need not exist. A relative one such as "file" is resolved
  // from the directory that holds the link, so it names a sibling whatever the working directory
  // is.
  void make_symlink(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << strerror(errno);
  }

  void make_socket(const std::string& name) {
    const std::string p = path(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating null, which the copy below includes.
    ASSERT_LT(p.size(), sizeof address.sun_path);
    memcpy(address.sun_path, p.c_str(), p.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    // EXPECT rather than ASSERT, so that the descriptor is still closed when bind fails.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << strerror(errno);
    close(fd);  // the socket's name stays
  }

  // A block device: made here when allowed, else one the system has.
  std::string block_device() {
    // Creating a device node needs privilege, so an ordinary user falls through to the search of
    // /dev. The node is only examined for its type, never opened here.
    if (mknod(path("block").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) return path("block");
    std::string found;
    if (DIR* d = opendir("/dev")) {
      while (dirent* e = readdir(d)) {
        struct stat st;
        const std::string p = std::string("/dev/") + e->d_name;
        // lstat keeps symbolic links to block devices out: on such a link -h would be true, but
        // the caller expects only "aeb".
        if (lstat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
          found = p;
          break;
        }
      }
      closedir(d);
    }
    // Empty when no block device could be made or found; the caller then leaves that fixture out.
    return found;
  }

  void set_mtime(const std::string& name, time_t seconds, long nanoseconds) {
    // The first entry is the access time and the second the modification time, which is the one
    // -nt and -ot compare.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0) << strerror(errno);
  }
};

TEST_F(test_files, each_type_letter_matches_only_its_type) {
  write_file("file", "data");
  write_file("empty", "");
  make_dir("dir");
  make_symlink("file", "link");
  make_symlink("missing", "dangling");
  make_symlink("dir", "dir_link");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  make_socket("socket");
  const std::string block = block_device();

  struct fixture {
    std::string name;
    std::string true_letters;  // of the letters below
  };
  // Every fixture is tried with all of these letters, and a letter missing from its true_letters
  // must give 1. For the fifo, "aep" means that -a, -e and -p give 0 and the other eight give 1.
  const std::string letters = "aefdhLpScbs";
  std::vector<fixture> fixtures = {
      {path("file"), "aefs"},
      {path("empty"), "aef"},
      {path("link"), "aefhLs"},
      {path("dangling"), "hL"},
      {path("fifo"), "aep"},
      {path("socket"), "aeS"},
      {"/dev/null", "aec"},
      {path("missing"), ""},
      {"", ""},
  };
  if (!block.empty()) fixtures.push_back({block, "aeb"});
  for (const auto& f : fixtures) {
    for (const char letter : letters) {
      expect({std::string("-") + letter, f.name},
             f.true_letters.find(letter) == std::string::npos ? 1 : 0);
    }
  }
  // Directories apart: their size depends on the file system.
  for (const std::string name : {"dir", "dir_link"}) {
    expect({"-d", path(name)}, 0);
    expect({"-e", path(name)}, 0);
    expect({"-f", path(name)}, 1);
    expect({"-p", path(name)}, 1);
    // -h is the one test here that looks at the link itself; the others follow dir_link and answer
    // as for the directory.
    expect({"-h", path(name)}, name == "dir" ? 1 : 0);
  }
}

TEST_F(test_files, mode_bit_letters) {
  write_file("plain", "", 0755);
  // The leading octal digit carries the special bits: 4 for set-user-ID, 2 for set-group-ID and 1
  // for sticky. Each fixture has just one of them, so a mixed-up mask would show.
  write_file("setuid", "", 04755);
  write_file("setgid", "", 02755);
  make_dir("sticky", 01777);
  // The mode examined must be that of the target, so the link answers -u like the file it names.
  make_symlink("setuid", "setuid_link");
  struct bits_case {
    std::string name;
    std::string true_letters;
  };
  for (const auto& c : std::vector<bits_case>{
           {"plain", ""},
           {"setuid", "u"},
           {"setgid", "g"},
           {"sticky", "k"},
           {"setuid_link", "u"},
           {"missing", ""},
       }) {
    // Three letters on six names: "setgid" must give 1, 0 and 1 for -u, -g and -k.
    for (const char letter : std::string("ugk")) {
      expect({std::string("-") + letter, path(c.name)},
             c.true_letters.find(letter) == std::string::npos ? 1 : 0);
    }
  }
}

// Fixtures owned by root, and some given to the unprivileged user.
class test_file_access : public test_files {
 protected:
  void SetUp() override {
    test_files::SetUp();
    write_file("none", "x", 0000);
    write_file("private", "x", 0600);
    write_file("public", "x", 0644);
    write_file("shared", "x", 0666);
    write_file("owner_exec", "x", 0700);
    write_file("other_exec", "x", 0701);
    make_dir("dir", 0755);
    make_dir("closed_dir", 0700);
    make_dir("mine");
    write_file("mine/none", "x", 0000);
    write_file("mine/private", "x", 0600);
    // Handed over last, when both files are already inside, since later tests expect mine/private
    // to belong to the unprivileged user as well.
    give_to_unprivileged("mine");
  }
};

TEST_F(test_file_access, permissions_for_root) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root";
  struct access_case {
    std::string name;
    int r, w, x;  // exit statuses
  };
  for (const auto& c : std::vector<access_case>{
           // Read and write are never refused to root; execute needs
           // some execute bit.
           {"none", 0, 0, 1},
           {"private", 0, 0, 1},
           {"owner_exec", 0, 0, 0},
           {"other_exec", 0, 0, 0},
           {"closed_dir", 0, 0, 0},
           {"mine/none", 0, 0, 1},
           {"missing", 1, 1, 1},
       }) {
    // The columns are exit statuses, so 0 means access is granted. The file "none" has no execute
    // bit at all and gives 0, 0, 1, while the single bit for others in "other_exec" is enough for
    // root.
    expect({"-r", path(c.name)}, c.r);
    expect({"-w", path(c.name)}, c.w);
    expect({"-x", path(c.name)}, c.x);
  }
}

TEST_F(test_file_access, permissions_for_an_unprivileged_user) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root to switch users";
  // For the files root owns, the last octal digit decides. "other_exec" is 0701, so only execute
  // is granted and the row is 1, 1, 0; "dir" is 0755, which grants read and execute but not write,
  // hence 0, 1, 0.
  struct access_case {
    std::string name;
    int r, w, x;
  };
  for (const auto& c : std::vector<access_case>{
           {"none", 1, 1, 1},
           {"private", 1, 1, 1},
           {"public", 0, 1, 1},
           {"shared", 0, 0, 1},
           {"owner_exec", 1, 1, 1},
           {"other_exec", 1, 1, 0},
           {"dir", 0, 1, 0},
           {"closed_dir", 1, 1, 1},
           // Owning a file grants nothing its mode does not.
           {"mine/none", 1, 1, 1},
           {"mine/private", 0, 0, 1},
           {"mine", 0, 0, 0},
           {"missing", 1, 1, 1},
       }) {
    // The final argument runs the program as the unprivileged user; without it these would repeat
    // the checks made as root.
    expect({"-r", path(c.name)}, c.r, true);
    expect({"-w", path(c.name)}, c.w, true);
    expect({"-x", path(c.name)}, c.x, true);
  }
}

TEST_F(test_file_access, ownership_follows_the_effective_ids) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root to own files of two users";
  make_symlink("mine/private", "link_to_mine");
  // owner and group are the statuses expected from -O and -G, with 0 for a match. The same file
  // changes its answer with the user: "private" gives 0 to root and 1 to the unprivileged user.
  struct owner_case {
    std::string name;
    bool unprivileged;
    int owner, group;
  };
  for (const auto& c : std::vector<owner_case>{
           {"private", false, 0, 0},
           {"mine/private", false, 1, 1},
           {"private", true, 1, 1},
           {"mine/private", true, 0, 0},
           // The link is root's, its target is not: stat follows it.
           {"link_to_mine", true, 0, 0},
           {"missing", false, 1, 1},
       }) {
    expect({"-O", path(c.name)}, c.owner, c.unprivileged);
    expect({"-G", path(c.name)}, c.group, c.unprivileged);
  }
}

TEST_F(test_file_access, group_alone_decides_minus_g) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root to give files away";
  write_file("group_only", "x");
  // Owner and group now belong to different users. In the ownership table above both columns agree
  // in every row, so a -G that looked at the owner would pass there and fail here.
  ASSERT_EQ(chown(path("group_only").c_str(), 0, harness::unprivileged_gid), 0);
  expect({"-O", path("group_only")}, 1, true);
  expect({"-G", path("group_only")}, 0, true);
  // Root gets no special treatment: the file's group is not root's, so the answer is false.
  expect({"-G", path("group_only")}, 1, false);
}

TEST_F(test_files, same_file) {
  write_file("file", "data");
  write_file("copy", "data");
  // A hard link is a second name for the same inode, so it must compare equal in either order.
  ASSERT_EQ(link(path("file").c_str(), path("hard").c_str()), 0);
  make_symlink("file", "soft");
  make_dir("dir");
  struct same_case {
    std::string left, right;
    int status;
  };
  // Identity counts, not content: "copy" holds the same data as "file" and still gives 1. A
  // missing file is not even the same as itself, because there is nothing to compare.
  for (const auto& c : std::vector<same_case>{
           {path("file"), path("file"), 0},
           {path("file"), path("hard"), 0},
           {path("hard"), path("file"), 0},
           {path("soft"), path("file"), 0},
           {path("dir"), path("dir") + "/.", 0},
           {path("file"), path("copy"), 1},
           {path("file"), path("missing"), 1},
           {path("missing"), path("file"), 1},
           {path("missing"), path("missing"), 1},
       }) {
    expect({c.left, "-ef", c.right}, c.status);
  }
}

TEST_F(test_files, modification_time_order) {
  write_file("early", "");
  write_file("late", "");
  write_file("late_twin", "");
  write_file("second_before", "");
  write_file("before_epoch", "");
  write_file("after_epoch", "");
  // Times that differ only in the nanoseconds, and a nanosecond value
  // that must not outweigh the seconds.
  set_mtime("early", 1000000, 100);
  set_mtime("late", 1000000, 200);
  set_mtime("late_twin", 1000000, 200);
  set_mtime("second_before", 999999, 999999999);
  // A negative time lies before 1970. If seconds were compared as unsigned, -100 would count as
  // later than 100.
  set_mtime("before_epoch", -100, 0);
  set_mtime("after_epoch", 100, 0);
  struct time_case {
    std::string left, right;
    // Expected statuses of -nt and -ot. Equal times give 1 for both, as for "late" and
    // "late_twin", so neither test may be the plain negation of the other.
    int nt, ot;
  };
  for (const auto& c : std::vector<time_case>{
           {"late", "early", 0, 1},
           {"early", "late", 1, 0},
           {"late", "late_twin", 1, 1},
           {"early", "second_before", 0, 1},
           {"second_before", "early", 1, 0},
           {"after_epoch", "before_epoch", 0, 1},
           {"before_epoch", "after_epoch", 1, 0},
           // A missing file is older than any existing one.
           {"early", "missing", 0, 1},
           {"missing", "early", 1, 0},
           {"missing", "missing", 1, 1},
       }) {
    // Both operators run on the same pair, and most pairs also appear swapped, so an exchange of
    // the operands would be noticed.
    expect({path(c.left), "-nt", path(c.right)}, c.nt);
    expect({path(c.left), "-ot", path(c.right)}, c.ot);
  }
}

}  // namespace
}  // namespace test_program_tests
