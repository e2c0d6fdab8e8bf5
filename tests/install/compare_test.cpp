// -C: a destination that already is what the install would make of it is
// left exactly as it is; any single difference installs as usual.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "harness/files.h"
#include "harness/processes.h"
#include "install_fixture.h"

namespace install_tests {
namespace {

using harness::mode_bits;

// The text is 25 bytes long, ten in the first line and fifteen in the second, and holds no capital
// X. The byte changes further down depend on both facts.
const std::string contents = "#!/bin/sh\necho installed\n";

// Everything -C must leave alone, to the nanosecond (apart from the
// access time, which its reading changes).
using identity = harness::file_identity;
using harness::identity_of;

void set_mtime(const std::string& name, time_t seconds, long nanoseconds) {
  // The first entry is the access time, which UTIME_OMIT leaves alone. With the no-follow flag a
  // symbolic link would get the time itself and not its target. A failed assertion returns only
  // from this function; the caller carries on with the failure recorded.
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
}

// Each case runs as root and as the unprivileged user.
class compare_test : public install_test {
 public:
  // The two parameterized fixtures below set this in SetUp from the first part of their parameter,
  // and run_install reads it for both installs, so a test cannot mix the users by accident.
  bool as_unprivileged = false;
  harness::run_result run_install(const std::vector<std::string>& args) {
    return as_unprivileged ? install_unprivileged(args) : install(args);
  }
  using install_test::path;
  using install_test::write_file;
};

struct unchanged_case {
  const char* what;
  std::vector<std::string> args;  // of both installs
  std::vector<std::string> operands = {"src", "dst"};
  // Where the operands put the file, which the test does not work out for itself. A row that
  // changes the operands must change this too: src and dir lead to dir/src.
  std::string dest = "dst";
  // Applied between the two installs: nothing that -C looks at.
  std::function<void(compare_test&)> change = nullptr;
};

// An empty row such as plain runs with the default operands. In times_without_p_no_difference the
// destination is set to second 1000000000 while the source stands at 1500000000, and it must still
// count as unchanged, since times matter only with -p. The backup and -v rows show that neither a
// backup nor a line of output comes from a file left alone.
const unchanged_case unchanged_cases[] = {
    {"plain", {}},
    {"verbose_prints_nothing", {"-v"}},
    {"backup_not_made", {"-b", "-v"}},
    {"numbered_backup_not_made", {"--backup=numbered"}},
    {"explicit_mode_with_special_bits", {"-m", "u=rwxs,g=rxs,o=t"}},
    {"times_kept", {"-p"}},
    {"times_without_p_no_difference",
     {},
     {"src", "dst"},
     "dst",
     [](compare_test& t) { set_mtime(t.path("dst"), 1000000000, 5); }},
    {"into_a_directory", {}, {"src", "dir"}, "dir/src"},
    {"target_directory", {"-t", "dir"}, {"src"}, "dir/src"},
    {"leading_directories", {"-D"}, {"src", "a/b/dst"}, "a/b/dst"},
    {"atomic", {"--atomic"}},
};

class compare_unchanged
    : public compare_test,
      public ::testing::WithParamInterface<std::tuple<bool, unchanged_case>> {
 protected:
  void SetUp() override {
    compare_test::SetUp();
    as_unprivileged = std::get<0>(GetParam());
  }
};

TEST_P(compare_unchanged, leaves_the_destination_exactly_as_it_is) {
  const unchanged_case& c = std::get<1>(GetParam());
  write_file("src", contents);
  // The odd nanoseconds matter for the -p row: a copy that kept only whole seconds or microseconds
  // would differ from its source and be installed again.
  set_mtime(path("src"), 1500000000, 123456789);
  make_dir("dir");
  // Done after the source and the directory are made, so that the other user owns both and can
  // write there.
  if (as_unprivileged) give_to_unprivileged();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), c.operands.begin(), c.operands.end());
  harness::run_result r = run_install(args);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The change comes before the identity and the listing are recorded, so it belongs to the state
  // that -C has to preserve.
  if (c.change) c.change(*this);
  const identity before = identity_of(stat_of(c.dest));
  const std::string listing = snapshot();
  // File times come from a kernel clock that may advance only every few milliseconds. Without the
  // 20 ms pause a file touched by the second install could carry the same times as before, and the
  // test would pass wrongly.
  usleep(20000);

  // Only the second install gets -C; the first is an ordinary one that makes the file to compare
  // with.
  args.insert(args.begin(), "-C");
  r = run_install(args);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(identity_of(stat_of(c.dest)), before);
  // No backup, no temporary, nothing else made or changed.
  EXPECT_EQ(snapshot(), listing);
}

INSTANTIATE_TEST_SUITE_P(install, compare_unchanged,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(unchanged_cases)),
                         [](const auto& p) {
                           // Test names have to be unique within the suite, so the user is added:
                           // plain becomes plain_as_caller and plain_unprivileged. The caller is
                           // whoever runs the tests, root or not.
                           return std::string(std::get<1>(p.param).what) +
                                  (std::get<0>(p.param) ? "_unprivileged" : "_as_caller");
                         });

struct difference_case {
  // An owning string, unlike in unchanged_case, because the names of the mode-bit rows are built
  // in a buffer that is gone after each turn of the loop.
  std::string what;
  std::vector<std::string> args;  // of both installs
  // It receives the fixture and uses the members that compare_test makes public. It runs between
  // the two installs and must spoil exactly one property, or the row no longer shows which
  // difference was noticed.
  std::function<void(compare_test&)> change;
  bool needs_root = false;  // the change needs root's rights
  mode_t mode = 0755;       // what the reinstall gives
};

std::vector<difference_case> difference_cases() {
  // The rows that rewrite dst pass mode 0755 again, so that only size and data differ: 26 bytes
  // for longer, 24 for shorter. The two -p rows set the right second but the wrong nanoseconds,
  // 123456788 or 0 against the source's 123456789, so a comparison of whole seconds would miss
  // them.
  std::vector<difference_case> cases = {
      {"one_byte", {}, [](compare_test& t) {
         int fd = open(t.path("dst").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // Offset 12 is the h of echo. The byte is overwritten in place, so size, inode and mode
         // stay the same and only reading the data can show the difference.
         ASSERT_EQ(pwrite(fd, "X", 1, 12), 1);
         close(fd);
       }},
      {"last_byte", {}, [](compare_test& t) {
         int fd = open(t.path("dst").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // Offset 24, the final newline: a comparison that stopped one byte early would take the
         // files for equal.
         ASSERT_EQ(pwrite(fd, "X", 1, static_cast<off_t>(contents.size() - 1)), 1);
         close(fd);
       }},
      {"longer", {}, [](compare_test& t) { t.write_file("dst", contents + "x", 0755); }},
      {"shorter", {}, [](compare_test& t) { t.write_file("dst", contents.substr(1), 0755); }},
      {"empty", {}, [](compare_test& t) { t.write_file("dst", "", 0755); }},
      {"owner", {}, [](compare_test& t) {
         // An ID of -1 tells chown to leave the group as it is, so the owner alone differs. The
         // next row does the reverse.
         ASSERT_EQ(chown(t.path("dst").c_str(), 12345, static_cast<gid_t>(-1)), 0);
       }, true},
      {"group", {}, [](compare_test& t) {
         ASSERT_EQ(chown(t.path("dst").c_str(), static_cast<uid_t>(-1), 12345), 0);
       }, true},
      {"symbolic_link_to_an_identical_file", {}, [](compare_test& t) {
         // The installed file moves to same and dst becomes a link to it. Anyone who follows the
         // link finds the right data, mode and owner, so -C must look at the link itself to see
         // the difference.
         ASSERT_EQ(rename(t.path("dst").c_str(), t.path("same").c_str()), 0);
         ASSERT_EQ(symlink("same", t.path("dst").c_str()), 0);
       }},
      {"times_with_p", {"-p"}, [](compare_test& t) { set_mtime(t.path("dst"), 1500000000, 123456788); }},
      {"times_with_p_whole_second", {"-p"}, [](compare_test& t) { set_mtime(t.path("dst"), 1500000000, 0); }},
  };
  // Each of the twelve permission bits, the set-ID and sticky bits too.
  for (mode_t bit = 04000; bit != 0; bit >>= 1) {
    char name[32];
    std::snprintf(name, sizeof name, "mode_bit_%04o", bit);
    // The bit is captured by value because the function runs long after the loop variable is gone.
    cases.push_back({name, {}, [bit](compare_test& t) {
                       // The exclusive or flips the bit, so a bit that is set is taken away and a
                       // clear one is added: 0755 becomes 0655 for 0100 and 0775 for 0020. Missing
                       // and surplus permissions are thus both covered.
                       ASSERT_EQ(chmod(t.path("dst").c_str(), 0755 ^ bit), 0);
                     }});
  }
  return cases;
}

class compare_difference
    : public compare_test,
      public ::testing::WithParamInterface<std::tuple<bool, difference_case>> {
 protected:
  void SetUp() override {
    compare_test::SetUp();
    as_unprivileged = std::get<0>(GetParam());
  }
};

TEST_P(compare_difference, installs_as_usual) {
  const difference_case& c = std::get<1>(GetParam());
  if (c.needs_root && !harness::running_as_root()) GTEST_SKIP() << "needs root to change owners";
  write_file("src", contents);
  set_mtime(path("src"), 1500000000, 123456789);
  if (as_unprivileged) give_to_unprivileged();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"src", "dst"});
  harness::run_result r = run_install(args);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  c.change(*this);
  const struct stat changed = lstat_of("dst");
  usleep(20000);

  args.insert(args.begin(), {"-C", "-v"});
  r = run_install(args);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "removed `dst'\n`src' -> `dst'\n");
  EXPECT_EQ(r.err, "");
  const struct stat st = lstat_of("dst");
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file("dst"), contents);
  EXPECT_EQ(mode_bits(st), c.mode);
  const uid_t uid = as_unprivileged && harness::running_as_root() ? harness::unprivileged_uid : geteuid();
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_FALSE(harness::same_time(st.st_ctim, changed.st_ctim));
  // A link was replaced, not followed: its target is as it was.
  if (S_ISLNK(changed.st_mode)) {
    EXPECT_EQ(read_file("same"), contents);
  }
}

INSTANTIATE_TEST_SUITE_P(install, compare_difference,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::ValuesIn(difference_cases())),
                         [](const auto& p) {
                           return std::string(std::get<1>(p.param).what) +
                                  (std::get<0>(p.param) ? "_unprivileged" : "_as_caller");
                         });

// These tests take no user parameter and run once each, as the calling user.
class compare_once : public install_test {};

using install_tests::PrintTo;

// With -b a backup is made only when the file is replaced.
TEST_F(compare_once, backup_only_when_replaced) {
  write_file("src", contents);
  ASSERT_EQ(install({"src", "dst"}).exit_status, 0);
  harness::run_result r = install({"-C", "-b", "-v", "src", "dst"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists("dst~"));

  write_file("src", contents + "more\n");
  r = install({"-C", "-b", "-v", "src", "dst"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // There is no "removed" line here, unlike without -b: the old file has moved to the backup name,
  // so nothing is left to remove.
  EXPECT_EQ(r.out, "`src' -> `dst' (backup: `dst~')\n");
  EXPECT_EQ(read_file("dst~"), contents);
  EXPECT_EQ(read_file("dst"), contents + "more\n");
}

// The destination's group is what a new file there would get: the
// directory's, when the directory has the set-group-ID bit.
TEST_F(compare_once, group_of_a_set_group_id_directory) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root to give the directory a group";
  write_file("src", contents);
  make_dir("shared", 02775);
  ASSERT_EQ(chown(path("shared").c_str(), 0, 4321), 0);
  ASSERT_EQ(chmod(path("shared").c_str(), 02775), 0);
  ASSERT_EQ(install({"src", "shared/dst"}).exit_status, 0);
  ASSERT_EQ(stat_of("shared/dst").st_gid, 4321u);
  const ino_t ino = stat_of("shared/dst").st_ino;
  const timespec ctime = stat_of("shared/dst").st_ctim;
  usleep(20000);
  harness::run_result r = install({"-C", "-v", "src", "shared/dst"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(stat_of("shared/dst").st_ino, ino);
  EXPECT_TRUE(harness::same_time(stat_of("shared/dst").st_ctim, ctime));

  // The caller's group there is a difference.
  ASSERT_EQ(chown(path("shared/dst").c_str(), static_cast<uid_t>(-1), getegid()), 0);
  r = install({"-C", "-v", "src", "shared/dst"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "removed `shared/dst'\n`src' -> `shared/dst'\n");
  EXPECT_EQ(stat_of("shared/dst").st_gid, 4321u);
}

// -o and -g name what the destination must have.
TEST_F(compare_once, owner_and_group_given) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root to give files away";
  write_file("src", contents);
  // The same arguments are used twice. The first run finds no destination and prints only the copy
  // line; the second must compare with the requested IDs, since a comparison with root's own would
  // reinstall the file every time.
  const std::vector<std::string> args = {"-C", "-v", "-o", "65534", "-g", "65534", "src", "dst"};
  harness::run_result r = install(args);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "`src' -> `dst'\n");
  const ino_t ino = stat_of("dst").st_ino;
  r = install(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(stat_of("dst").st_ino, ino);
  // Without -o and -g, root's own file is expected.
  r = install({"-C", "-v", "src", "dst"});
  EXPECT_EQ(r.out, "removed `dst'\n`src' -> `dst'\n");
  EXPECT_EQ(stat_of("dst").st_uid, 0u);
}

// The refusals still come first: a destination left alone counts as
// written, so a later operand with the same destination is refused.
TEST_F(compare_once, refusals_come_first) {
  make_dir("a");
  make_dir("b");
  write_file("a/f", contents);
  write_file("b/f", contents);
  make_dir("dir");
  ASSERT_EQ(install({"a/f", "dir"}).exit_status, 0);
  const ino_t ino = stat_of("dir/f").st_ino;
  // Both sources hold the same data as dir/f, so each would pass the comparison by itself. The
  // second must be refused all the same, and the unchanged inode shows that the first was left
  // alone and not copied.
  harness::run_result r = install({"-C", "a/f", "b/f", "dir"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: will not overwrite just-created `dir/f' with `b/f'\n");
  EXPECT_EQ(stat_of("dir/f").st_ino, ino);

  // Two spellings of one file are equal to each other by nature. The error must come before the
  // comparison, which would otherwise end in silent success.
  r = install({"-C", "a/f", "a/./f"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: `a/f' and `a/./f' are the same file\n");
}

// A source that is no regular file is always installed, even when its
// data are those of the destination.
TEST_F(compare_once, fifo_source_always_installed) {
  write_file("dst", contents, 0755);
  const ino_t ino = stat_of("dst").st_ino;
  ASSERT_EQ(link(path("dst").c_str(), path("old").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  harness::fifo_writer writer(path("fifo"), {contents});
  harness::run_result r = install({"-C", "-v", "fifo", "dst"});
  EXPECT_TRUE(writer.wrote_all());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "removed `dst'\n`fifo' -> `dst'\n");
  EXPECT_EQ(read_file("dst"), contents);
  EXPECT_NE(stat_of("dst").st_ino, ino);
  EXPECT_EQ(mode_bits(stat_of("dst")), 0755u);
}

// -C -s compares the stripped copy; the stand-in strip is deterministic.
TEST_F(compare_once, with_strip_compares_the_stripped_copy) {
  make_dir("bin");
  write_script("bin/strip", "printf 'stripped:' >\"$1.new\" && cat \"$1\" >>\"$1.new\" && mv \"$1.new\" \"$1\"\n");
  write_file("src", "code\n");
  harness::run_spec s = spec({"-C", "-s", "-v", "--strip-program=bin/strip", "src", "dst"});
  harness::run_result r = harness::run(s);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "`src' -> `dst'\n");
  EXPECT_EQ(read_file("dst"), "stripped:code\n");
  const identity before = identity_of(stat_of("dst"));
  // The directory itself changes: the copy was made and removed in it.
  auto entries = [this] {
    const std::string all = snapshot();
    return all.substr(all.find('\n') + 1);
  };
  const std::string listing = entries();
  usleep(20000);

  // Identical once stripped: left alone, the temporary gone.
  r = harness::run(s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(identity_of(stat_of("dst")), before);
  EXPECT_EQ(entries(), listing);

  // A different source: the stripped copy is renamed over the destination.
  ASSERT_EQ(link(path("dst").c_str(), path("old").c_str()), 0);
  write_file("src", "other code\n");
  s.argv.insert(s.argv.begin() + 1, "-b");
  r = harness::run(s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "`src' -> `dst' (backup: `dst~')\n");
  EXPECT_EQ(read_file("dst"), "stripped:other code\n");
  EXPECT_EQ(mode_bits(stat_of("dst")), 0755u);
  EXPECT_EQ(stat_of("dst~").st_ino, before.inode);
  EXPECT_EQ(read_file("old"), "stripped:code\n");
}

}  // namespace
}  // namespace install_tests
