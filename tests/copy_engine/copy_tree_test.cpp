// Directories copied with their contents: links inside the tree, copies
// into the tree itself, unreadable parts, hard links and metadata.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "copy_engine/copy.h"
#include "copy_test_support.h"

namespace copy_engine_tests {
namespace {

using harness::mode_bits;

class copy_tree : public copy_test {
 protected:
  // src/a, src/sub/b, src/empty/, src/link -> a
  void make_tree() {
    make_dir("src");
    write_file("src/a", "A");
    make_dir("src/sub");
    write_file("src/sub/b", "B");
    make_dir("src/empty");
    ASSERT_EQ(symlink("a", path("src/link").c_str()), 0);
  }
  static copy_options recursive(copy_options o = copy_record()) {
    o.descend_directories = true;
    return o;
  }
};

TEST_F(copy_tree, tree_is_copied_with_inner_links_as_links) {
  make_tree();
  copy_options o = recursive();
  o.verbose = true;
  copy_result r = copy_now("src", "dst", o);
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_FALSE(r.into_self);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("dst/a"), "A");
  EXPECT_EQ(read_file("dst/sub/b"), "B");
  EXPECT_TRUE(S_ISDIR(stat_of("dst/empty").st_mode));
  EXPECT_TRUE(S_ISLNK(lstat_of("dst/link").st_mode));
  EXPECT_EQ(link_target("dst/link"), "a");
  // The directory's own line comes first; the entries' in listing order.
  EXPECT_EQ(r.out.substr(0, 16), "`src' -> `dst'\n`");
  for (const char* line : {"`src/a' -> `dst/a'\n", "`src/sub' -> `dst/sub'\n",
                           "`src/sub/b' -> `dst/sub/b'\n", "`src/link' -> `dst/link'\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

// Into an existing directory the entries are merged; nothing is refused.
TEST_F(copy_tree, existing_destination_directory_is_merged_into) {
  make_tree();
  make_dir("dst");
  write_file("dst/own", "kept");
  copy_result r = copy_now("src", "dst", recursive());
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(read_file("dst/own"), "kept");
  EXPECT_EQ(read_file("dst/sub/b"), "B");
}

// Following every link, a link to an enclosing directory is a cycle; the
// rest of the tree is still copied.
TEST_F(copy_tree, link_to_an_enclosing_directory_is_refused_as_a_cycle) {
  make_tree();
  ASSERT_EQ(symlink("..", path("src/sub/up").c_str()), 0);
  copy_options o = recursive();
  o.link_following = follow_always;
  copy_result r = copy_now("src", "dst", o);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.into_self);
  EXPECT_EQ(r.err, "prog: cannot copy cyclic symbolic link `src/sub/up'\n");
  EXPECT_EQ(read_file("dst/sub/b"), "B");
  EXPECT_EQ(read_file("dst/link"), "A");  // followed: a copy of a's data
  EXPECT_FALSE(exists("dst/sub/up"));
}

TEST_F(copy_tree, directory_copied_into_its_own_subtree_stops_at_the_first_level) {
  make_tree();
  copy_result r = copy_now("src", "src/sub/copy", recursive());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.into_self);
  EXPECT_EQ(r.err, "prog: cannot copy a directory, `src', into itself, `src/sub/copy'\n");
  EXPECT_EQ(read_file("src/sub/copy/a"), "A");
  EXPECT_EQ(read_file("src/sub/copy/sub/b"), "B");
  EXPECT_FALSE(exists("src/sub/copy/sub/copy"));
  // The flag is cleared again by the next, ordinary call.
  copy_result next = copy_now("src/a", "c", copy_record());
  EXPECT_TRUE(next.ok);
  EXPECT_FALSE(next.into_self);
}

// A directory that cannot be listed fails alone; its siblings are copied.
// Run as the unprivileged user, whom the mode 0 stops.
TEST_F(copy_tree, unlistable_directory_fails_alone) {
  make_tree();
  make_dir("src/locked");
  write_file("src/locked/hidden", "H");
  give_to_unprivileged();
  ASSERT_EQ(chmod(path("src/locked").c_str(), 0), 0);
  copy_options o = recursive();
  o.running_as_superuser = false;
  copy_result r = copy_in_child("src", "dst", o, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "prog: cannot access `src/locked': Permission denied\n");
  EXPECT_EQ(read_file("dst/a"), "A");
  EXPECT_EQ(read_file("dst/sub/b"), "B");
  // Made, left empty, and given the source's mode back.
  EXPECT_EQ(mode_bits(lstat_of("dst/locked")), 0u);
  ASSERT_EQ(chmod(path("dst/locked").c_str(), 0700), 0);
  EXPECT_FALSE(exists("dst/locked/hidden"));
}

// A directory without owner write permission is still filled, then gets
// its mode; as the unprivileged user, who needs the temporary 0700.
TEST_F(copy_tree, read_only_directory_is_filled_then_gets_its_mode) {
  make_dir("src");
  make_dir("src/ro");
  write_file("src/ro/x", "X");
  give_to_unprivileged();
  ASSERT_EQ(chmod(path("src/ro").c_str(), 0555), 0);
  copy_options o = recursive();
  o.running_as_superuser = false;
  copy_result r = copy_in_child("src", "dst", o, true);
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(read_file("dst/ro/x"), "X");
  EXPECT_EQ(mode_bits(stat_of("dst/ro")), 0555u & ~cached_umask());
}

// Without keep_mode a new directory ends with the source's bits under the
// creation mask, though group and other write are held back meanwhile.
TEST_F(copy_tree, new_directory_gets_the_source_bits_under_the_mask) {
  make_dir("src", 0777);
  ASSERT_EQ(chmod(path("src").c_str(), 0777), 0);
  ASSERT_TRUE(copy_now("src", "dst", recursive()).ok);
  EXPECT_EQ(mode_bits(stat_of("dst")), 0777u & ~cached_umask());
}

TEST_F(copy_tree, hard_links_are_kept_only_when_asked) {
  make_dir("src");
  write_file("src/a", "shared");
  ASSERT_EQ(link(path("src/a").c_str(), path("src/b").c_str()), 0);
  write_file("src/c", "alone");

  ASSERT_TRUE(copy_now("src", "plain", recursive()).ok);
  EXPECT_NE(stat_of("plain/a").st_ino, stat_of("plain/b").st_ino);

  copy_options o = recursive();
  o.keep_hard_links = true;
  // The run already copied this directory: a second copy would be a link.
  copy_result again = copy_now("src", "kept", o);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.err, "prog: will not create hard link `kept' to directory `plain'\n");
  EXPECT_FALSE(exists("kept"));

  free_copied_inode_table();  // a new run
  init_copied_inode_table();
  copy_result r = copy_now("src", "kept", o);
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(stat_of("kept/a").st_ino, stat_of("kept/b").st_ino);
  EXPECT_EQ(read_file("kept/b"), "shared");
  EXPECT_NE(stat_of("kept/c").st_ino, stat_of("kept/a").st_ino);
}

// A later command-line name of an inode already copied becomes a link to
// that copy, replacing what is in the way.
TEST_F(copy_tree, later_name_of_a_copied_inode_links_to_the_copy) {
  write_file("f", "shared");
  ASSERT_EQ(link("f", "g"), 0);
  make_dir("d");
  write_file("d/g", "in the way");
  copy_options o = copy_record();
  o.keep_hard_links = true;
  o.verbose = true;
  ASSERT_TRUE(copy_now("f", "d/f", o).ok);
  copy_result r = copy_now("g", "d/g", o);
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "`g' -> `d/g'\nremoved `d/g'\n");
  EXPECT_EQ(stat_of("d/g").st_ino, stat_of("d/f").st_ino);
  EXPECT_EQ(read_file("d/g"), "shared");
}

void set_mtime(const std::string& name, time_t seconds) {
  const timespec times[2] = {{seconds - 100, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Owner, mode and times of directories, nodes, links and files. Root
// gives the copies the source's owner; the unprivileged user, copying
// root's tree, is refused silently and the set-ID and sticky bits are
// dropped, as they must not survive on a copy owned by someone else.
TEST_F(copy_tree, kept_metadata_reaches_every_kind_of_entry) {
  if (!harness::running_as_root()) GTEST_SKIP() << "giving files away needs root";
  const uid_t u = harness::unprivileged_uid;
  const gid_t g = harness::unprivileged_gid;
  struct run_case {
    const char* source;
    const char* dest;
    bool unprivileged;
    uid_t source_owner;
    gid_t source_group;
  };
  const run_case runs[] = {{"src", "dst", false, u, g}, {"roots", "out/dst", true, 0, 0}};
  make_dir("out");
  give_to_unprivileged("out");

  for (const run_case& run : runs) {
    SCOPED_TRACE(run.source);
    const std::string src = run.source;
    make_dir(src);
    write_file(src + "/file", "F");
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
    make_dir(src + "/dir");
    ASSERT_EQ(symlink("file", (src + "/link").c_str()), 0);
    for (const char* entry : {"/file", "/fifo", "/dir", "/link"})
      ASSERT_EQ(lchown((src + entry).c_str(), run.source_owner, run.source_group), 0) << entry;
    ASSERT_EQ(chmod((src + "/file").c_str(), 06755), 0);
    ASSERT_EQ(chmod((src + "/dir").c_str(), 03755), 0);
    ASSERT_EQ(chmod(src.c_str(), 0705), 0);
    for (const char* entry : {"/file", "/fifo", "/dir", ""}) set_mtime(src + entry, 1000000000);

    copy_options o = recursive();
    o.keep_owner = true;
    o.keep_mode = true;
    o.keep_times = true;
    if (run.unprivileged) o.running_as_superuser = false;
    copy_result r = run.unprivileged ? copy_in_child(run.source, run.dest, o, true)
                                     : copy_now(run.source, run.dest, o);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");

    struct expectation {
      const char* entry;
      mode_t mode;
      bool owned;  // given the source's owner by root
    };
    const expectation expectations[] = {
        {"", 0705, false}, {"/file", 06755, true}, {"/fifo", 0640, true}, {"/dir", 03755, true}};
    const mode_t kept = run.unprivileged ? 0777 : 07777;
    for (const expectation& e : expectations) {
      SCOPED_TRACE(e.entry);
      struct stat st = lstat_of(run.dest + std::string(e.entry));
      EXPECT_EQ(mode_bits(st), e.mode & kept);
      EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
      if (e.owned || run.unprivileged) {
        EXPECT_EQ(st.st_uid, u);
        EXPECT_EQ(st.st_gid, g);
      }
    }
    EXPECT_TRUE(S_ISFIFO(lstat_of(run.dest + std::string("/fifo")).st_mode));
    struct stat link = lstat_of(run.dest + std::string("/link"));
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(link.st_uid, u);
    EXPECT_EQ(link.st_gid, g);
  }
}

}  // namespace
}  // namespace copy_engine_tests
