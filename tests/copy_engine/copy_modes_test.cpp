// The other ways of making the destination: links instead of copies,
// links copied as links, nodes, moves; and the policies for an existing
// destination.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "copy_engine/copy.h"
#include "copy_test_support.h"

namespace copy_engine_tests {
namespace {

using harness::mode_bits;

// Tries the ways of making a destination other than a plain data copy, and the rules for one that
// already exists. A test lays out a few files, starts from copy_record(), sets the fields under
// test and passes the record to copy_now, then compares the returned flags and text with what is
// on disk. Names are mostly relative and are also handed straight to system calls, so the tests
// rely on the test directory being the current one. Several tests reuse files left by their
// earlier steps, so the order of steps within a test matters.
class copy_modes : public copy_test {};

TEST_F(copy_modes, symbolic_link_mode_links_to_the_source_name) {
  write_file("f", "data");
  make_dir("sub");
  copy_options o = copy_record();
  o.symbolic_link = true;

  // The destination has no directory part, so the relative target "f" resolves from the directory
  // that holds the link.
  copy_result here = copy_now("f", "l", o);
  EXPECT_TRUE(here.ok) << here.err;
  EXPECT_EQ(link_target("l"), "f");

  // A relative target would not lead back from another directory.
  copy_result elsewhere = copy_now("f", "sub/l", o);
  EXPECT_FALSE(elsewhere.ok);
  EXPECT_EQ(elsewhere.err,
            "prog: `sub/l': can make relative symbolic links only in current directory\n");
  EXPECT_FALSE(exists("sub/l"));

  // An absolute source name resolves from anywhere, so the same destination that was just refused
  // is now accepted. Reading through the link shows that it leads back to the source.
  copy_result absolute = copy_now(path("f"), "sub/l", o);
  EXPECT_TRUE(absolute.ok) << absolute.err;
  EXPECT_EQ(link_target("sub/l"), path("f"));
  EXPECT_EQ(read_file("sub/l"), "data");
}

TEST_F(copy_modes, hard_link_mode_links_to_what_the_source_name_reaches) {
  write_file("f", "data");
  ASSERT_EQ(symlink("f", "l"), 0);
  copy_options o = copy_record();
  o.hard_link = true;

  ASSERT_TRUE(copy_now("f", "h", o).ok);
  EXPECT_EQ(stat_of("h").st_ino, stat_of("f").st_ino);

  // The source's status followed the link, so the link's target is linked.
  ASSERT_TRUE(copy_now("l", "via_link", o).ok);
  // lstat_of is needed here: had the engine linked the symbolic link itself, a status that follows
  // links would still show a regular file with f's inode.
  EXPECT_TRUE(S_ISREG(lstat_of("via_link").st_mode));
  EXPECT_EQ(stat_of("via_link").st_ino, stat_of("f").st_ino);

  // Hard link mode by itself does not replace an existing destination; link creation fails with
  // EEXIST and the old data stays.
  write_file("taken", "other");
  copy_result taken = copy_now("f", "taken", o);
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(taken.err, "prog: cannot create link `taken': File exists\n");
  EXPECT_EQ(read_file("taken"), "other");
}

// Not following links, a link is copied as a link with the same target,
// however long and whether or not it leads anywhere.
TEST_F(copy_modes, links_are_copied_as_links_when_not_followed) {
  // The target is 3004 bytes long, and its last component exceeds the usual 255-byte limit for a
  // name. symlink stores the text without resolving it, so the link can still be made and read
  // back.
  const std::string long_target = "dir/" + std::string(3000, 'x');
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  ASSERT_EQ(symlink(long_target.c_str(), "long"), 0);
  write_file("old", "replaced");
  copy_options o = copy_record();
  o.link_following = follow_never;
  // The first pass replaces a regular file. The second finds the dangling link left by the first,
  // so replacing a link that leads nowhere is covered too.
  for (const char* name : {"dangling", "long"}) {
    SCOPED_TRACE(name);
    copy_result r = copy_now(name, "old", o);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(S_ISLNK(lstat_of("old").st_mode));
    EXPECT_EQ(link_target("old"), link_target(name));
  }
}

// The policies for an existing destination of a non-directory source.
TEST_F(copy_modes, existing_destination_policies) {
  struct policy_case {
    const char* label;
    overwrite_policy policy;
    const char* answer;
    bool replaced;
    // The exact text expected on standard error; empty means the engine must not ask.
    const char* question;
  };
  const policy_case cases[] = {
      {"never", overwrite_never, nullptr, false, ""},
      {"ask, no", overwrite_ask, "no\n", false, "prog: overwrite `g'? "},
      {"ask, yes", overwrite_ask, "y\n", true, "prog: overwrite `g'? "},
      {"unset", overwrite_unset, nullptr, true, ""},
      {"always", overwrite_always, nullptr, true, ""},
  };
  write_file("f", "new");
  for (const policy_case& c : cases) {
    SCOPED_TRACE(c.label);
    // Written afresh for each case, since a replacing case such as "ask, yes" leaves "new" behind,
    // and a later keeping case could not be told from a replacing one.
    write_file("g", "old");
    copy_options o = copy_record();
    o.overwrite_mode = c.policy;
    copy_result r = copy_now("f", "g", o, {.input = c.answer});
    // Keeping the old destination, by policy or by the answer "no", still counts as success.
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, c.question);
    EXPECT_EQ(read_file("g"), c.replaced ? "new" : "old");
  }
  // A new destination is never asked about.
  copy_options o = copy_record();
  o.overwrite_mode = overwrite_never;
  ASSERT_TRUE(copy_now("f", "fresh", o).ok);
  EXPECT_EQ(read_file("fresh"), "new");
}

// Destinations not older than the source are kept; move_done says the
// source stays where it is.
TEST_F(copy_modes, only_if_newer_keeps_a_destination_that_is_not_older) {
  struct age_case {
    const char* label;
    long dest_seconds;
    long dest_nanoseconds;
    bool replaced;
  };
  // In the nanosecond case the destination is at 1000000099.999999999 and the source at
  // 1000000100.0. The destination's nanosecond field is the larger although its time is earlier,
  // so seconds must be compared before nanoseconds.
  const age_case cases[] = {
      {"older", 1000000000, 0, true},
      {"older by a nanosecond", 1000000099, 999999999, true},
      {"same time", 1000000100, 0, false},
      {"newer", 1000000200, 0, false},
  };
  write_file("f", "new");
  const timespec source_times[2] = {{1000000100, 0}, {1000000100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "f", source_times, 0), 0);
  for (const age_case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file("g", "old");
    const timespec dest_times[2] = {{c.dest_seconds, c.dest_nanoseconds},
                                    {c.dest_seconds, c.dest_nanoseconds}};
    // Set after the write, because writing the file updates its modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, "g", dest_times, 0), 0);
    copy_options o = copy_record();
    o.only_if_newer = true;
    copy_result r = copy_now("f", "g", o);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(read_file("g"), c.replaced ? "new" : "old");
    EXPECT_EQ(r.move_done, !c.replaced);
  }
}

// Without removal an existing destination is written in place; with
// keep_hard_links a destination with other names is removed first, so
// those names keep the old data.
TEST_F(copy_modes, existing_destination_is_overwritten_or_replaced) {
  write_file("f", "new");
  write_file("g", "old");
  ino_t inode = stat_of("g").st_ino;
  ASSERT_TRUE(copy_now("f", "g", copy_record()).ok);
  EXPECT_EQ(stat_of("g").st_ino, inode);
  EXPECT_EQ(read_file("g"), "new");

  write_file("g", "old");
  // The second name raises the link count to 2, the condition under which keep_hard_links removes
  // the destination first.
  ASSERT_EQ(link("g", "other_name"), 0);
  copy_options o = copy_record();
  o.keep_hard_links = true;
  o.verbose = true;
  copy_result r = copy_now("f", "g", o);
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "removed `g'\n`f' -> `g'\n");
  // The old file lives on under other_name, so its inode number cannot be reused for the new g and
  // the comparison is reliable.
  EXPECT_NE(stat_of("g").st_ino, inode);
  EXPECT_EQ(read_file("g"), "new");
  EXPECT_EQ(read_file("other_name"), "old");
}

// Fifos and sockets can be made by anyone; a device node only by root,
// so the unprivileged user's copy of one fails alone.
TEST_F(copy_modes, special_files_are_recreated_as_nodes) {
  const bool root = harness::running_as_root();
  if (root) give_to_unprivileged();
  ASSERT_EQ(mkfifo("p", 0640), 0);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path holds only about a hundred bytes, so the socket is bound by a short relative name
  // instead of its full path.
  std::strcpy(address.sun_path, "sock");
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the descriptor leaves the socket's name in the directory, and that node is the source
  // copied below.
  close(listener);
  if (root) {
    ASSERT_EQ(mknod("null_device", S_IFCHR | 0644, makedev(1, 3)), 0);
  }

  for (const bool unprivileged : {false, true}) {
    // Only root can switch to another user, so without root the first pass is the whole test.
    if (unprivileged && !root) break;
    SCOPED_TRACE(unprivileged ? "unprivileged" : "as the tests' user");
    // Keeps the second pass from meeting the destinations made by the first.
    const std::string prefix = unprivileged ? "u_" : "";
    copy_options o = copy_record();
    if (unprivileged) o.running_as_superuser = false;
    auto copy = [&](const char* source, const std::string& dest) {
      return unprivileged ? copy_in_child(source, dest, o, true) : copy_now(source, dest, o);
    };

    copy_result fifo = copy("p", prefix + "q");
    EXPECT_TRUE(fifo.ok) << fifo.err;
    struct stat q = lstat_of(prefix + "q");
    EXPECT_TRUE(S_ISFIFO(q.st_mode));
    // The umask applies to the new node: under 022 the mode stays 0640, under 077 it becomes 0600.
    EXPECT_EQ(mode_bits(q), 0640u & ~cached_umask());

    copy_result socket_copy = copy("sock", prefix + "sock_copy");
    EXPECT_TRUE(socket_copy.ok) << socket_copy.err;
    EXPECT_TRUE(S_ISSOCK(lstat_of(prefix + "sock_copy").st_mode));

    if (!root) continue;
    copy_result device = copy("null_device", prefix + "device_copy");
    if (unprivileged) {
      EXPECT_FALSE(device.ok);
      EXPECT_EQ(device.err,
                "prog: cannot create special file `u_device_copy': Operation not permitted\n");
      EXPECT_FALSE(exists("u_device_copy"));
    } else {
      EXPECT_TRUE(device.ok) << device.err;
      struct stat d = lstat_of("device_copy");
      EXPECT_TRUE(S_ISCHR(d.st_mode));
      EXPECT_EQ(d.st_rdev, makedev(1, 3));
    }
  }
  // Skipping last lets the fifo and socket checks run without root; a failure among them is still
  // reported.
  if (!root) GTEST_SKIP() << "making a device node needs root";
}

TEST_F(copy_modes, move_renames_and_reports) {
  write_file("f", "data");
  make_dir("d");
  write_file("d/x", "X");
  copy_options o = copy_record();
  o.move_mode = true;
  o.verbose = true;

  copy_result file = copy_now("f", "g", o);
  EXPECT_TRUE(file.ok) << file.err;
  // A completed rename sets move_done, which tells the caller that no source is left to remove.
  EXPECT_TRUE(file.move_done);
  EXPECT_EQ(file.out, "`f' -> `g'\n");
  EXPECT_FALSE(exists("f"));
  EXPECT_EQ(read_file("g"), "data");

  copy_options recursive = o;
  recursive.descend_directories = true;
  copy_result dir = copy_now("d", "e", recursive);
  EXPECT_TRUE(dir.ok) << dir.err;
  EXPECT_EQ(dir.out, "`d' -> `e'\n");
  EXPECT_EQ(read_file("e/x"), "X");
  EXPECT_FALSE(exists("d"));

  // Onto an existing destination with backups, the old one is kept.
  write_file("h", "older");
  recursive.backup_type = backup_simple;
  // The source g is the file renamed from f above, so h must end up with "data" while its former
  // content moves to h~.
  copy_result backed_up = copy_now("g", "h", recursive);
  EXPECT_TRUE(backed_up.ok) << backed_up.err;
  EXPECT_EQ(read_file("h"), "data");
  EXPECT_EQ(read_file("h~"), "older");
}

TEST_F(copy_modes, move_refusals) {
  make_dir("d");
  make_dir("d/sub");
  write_file("f", "file");
  copy_options o = copy_record();
  o.move_mode = true;
  o.descend_directories = true;

  copy_result into_self = copy_now("d", "d/sub/d", o);
  // This refusal leaves ok true and is reported through into_self, so a caller that looks only at
  // ok would miss it. The next refusal is the reverse: ok is false and into_self stays false.
  EXPECT_TRUE(into_self.ok);
  EXPECT_TRUE(into_self.into_self);
  EXPECT_EQ(into_self.err, "prog: cannot move `d' to a subdirectory of itself, `d/sub/d'\n");
  EXPECT_TRUE(exists("d/sub"));
  EXPECT_FALSE(exists("d/sub/d"));

  copy_result onto_file = copy_now("d", "f", o);
  EXPECT_FALSE(onto_file.ok);
  EXPECT_FALSE(onto_file.into_self);
  EXPECT_EQ(onto_file.err, "prog: cannot overwrite non-directory `f' with directory `d'\n");
  EXPECT_EQ(read_file("f"), "file");
}

// Across devices the move becomes a copy; the caller removes the source.
TEST_F(copy_modes, move_across_devices_copies) {
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  char shm_template[] = "/dev/shm/quillset-move.XXXXXX";
  if (!mkdtemp(shm_template)) GTEST_SKIP() << "no /dev/shm to move from";
  const std::string shm = shm_template;
  struct stat shm_status;
  ASSERT_EQ(stat(shm.c_str(), &shm_status), 0);
  // On a shared device a rename would succeed and the fallback to copying would not be exercised.
  // The directory is removed first because the skip returns at once.
  if (shm_status.st_dev == stat_of(".").st_dev) {
    harness::remove_tree(shm);
    GTEST_SKIP() << "/dev/shm and the test directory share a device";
  }
  const std::string source = shm + "/f";
  harness::write_fixture(source, "moved data");
  write_file("g", "old");
  copy_options o = copy_record();
  o.move_mode = true;
  // move_done starts out true, so finding it false afterwards shows that the engine cleared it.
  copy_result r = copy_now(source, "g", o, {.move_done_before = true});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_FALSE(r.move_done);
  EXPECT_EQ(read_file("g"), "moved data");
  EXPECT_EQ(access(source.c_str(), F_OK), 0);
  harness::remove_tree(shm);
}

}  // namespace
}  // namespace copy_engine_tests
