/*
 * Runs make_ancestors, make_directory_path and fix_directory_owner_mode on real files in a
 * temporary directory and compares what they leave behind: modes, owners, working directory, errno
 * and messages. The cases are largely rows of tables. make_path wraps one make_directory_path call
 * in the life of a saved_wd (init, call, restore, finish), while the hooks append what they see to
 * a log that the test compares afterwards. The umask is cleared around each test, since it would
 * otherwise alter the expected modes. The cases about refusals run in a child without root's
 * rights and report back through a string and files.
 */
#include "directories/make_dirs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "harness/harness.h"
#include "support/quote.h"

namespace {

using harness::child_result;
using harness::report_from_child;
using harness::mode_bits;

// As with chown, an ID of -1 asks for no change, so a row that leaves owner and group out is about
// the mode alone.
constexpr uid_t no_owner = static_cast<uid_t>(-1);
constexpr gid_t no_group = static_cast<gid_t>(-1);
// No mode masked with 07777 can equal this value, so the tables can use it both for "does not
// exist yet" and for "no announcement".
constexpr mode_t not_announced = static_cast<mode_t>(-1);

// The failure text has no leading slash, so it cannot equal an absolute path: a failed getcwd
// shows up as a mismatch in the comparison.
std::string current_dir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "(getcwd failed)";
}

// New directories get exactly the mode asked for, as in install.
class make_dirs_test : public harness::temp_dir_test {
 protected:
  // A umask of 022 would turn a requested 0775 into 0755 and blur the line between the mode at
  // creation and the final one. The mask belongs to the whole process, so the old one is kept for
  // TearDown.
  void SetUp() override {
    harness::temp_dir_test::SetUp();
    old_mask_ = umask(0);
  }
  void TearDown() override {
    umask(old_mask_);
    harness::temp_dir_test::TearDown();
  }

 private:
  mode_t old_mask_ = 0;
};

// ---- make_ancestors

struct make_recorder {
  std::vector<std::pair<std::string, std::string>> calls;  // name so far, component
  std::string fail_component;
  int fail_errno = 0;
};

// The call is recorded before it can fail, so a refused component still appears in calls. mkdir
// gets only the component, not the name so far, which works because make_ancestors has already
// entered the directory above it.
int record_and_make(const char* so_far, const char* component, void* arg) {
  auto* r = static_cast<make_recorder*>(arg);
  r->calls.emplace_back(so_far, component);
  if (r->fail_component == component) {
    errno = r->fail_errno;
    return -1;
  }
  return mkdir(component, 0755);
}

using call_list = std::vector<std::pair<std::string, std::string>>;

// The result is the offset of the last component, which is left for the caller to make: for
// "a/b/c" the maker sees "a" and then "b", the process ends in a/b, and 4 is the index of "c".
// Repeated slashes count, so "m//n///o" gives 7. After success the name must be whole again; after
// failure it is cut behind the component that failed, as in "e/f" for "e/f/g/h".
TEST_F(make_dirs_test, make_ancestors_makes_and_enters_each_leading_directory) {
  struct row {
    const char* start;  // relative to dir()
    const char* name;
    const char* fail_component;
    int fail_errno;
    call_list calls;
    long result;
    const char* final_dir;  // relative to dir()
    int error;              // errno when result is -1
    const char* name_after;
  };
  const row rows[] = {
      {"", "a/b/c", "", 0, {{"a", "a"}, {"a/b", "b"}}, 4, "a/b", 0, "a/b/c"},
      {"", "./x/y", "", 0, {{"./x", "x"}}, 4, "x", 0, "./x/y"},
      {"s", "../u/v", "", 0, {{"../u", "u"}}, 5, "u", 0, "../u/v"},
      {"", "m//n///o", "", 0, {{"m", "m"}, {"m//n", "n"}}, 7, "m/n", 0, "m//n///o"},
      {"", "k/l/", "", 0, {{"k", "k"}}, 2, "k", 0, "k/l/"},
      {"", "plain", "", 0, {}, 0, "", 0, "plain"},
      {"", "trailing//", "", 0, {}, 0, "", 0, "trailing//"},
      {"", "", "", 0, {}, 0, "", 0, ""},
      // Made directory missing after all: why making it failed is told.
      {"", "e/f/g/h", "f", EACCES, {{"e", "e"}, {"e/f", "f"}}, -1, "e", EACCES, "e/f"},
      // Not a directory is the better reason, and stays.
      {"", "file/g", "file", EACCES, {{"file", "file"}}, -1, "", ENOTDIR, "file"},
  };
  make_dir("s");
  write_file("file", "");

  for (const row& r : rows) {
    std::string start = path(r.start);
    ASSERT_EQ(chdir(start.c_str()), 0);
    std::string name = r.name;
    make_recorder rec{{}, r.fail_component, r.fail_errno};
    saved_wd wd;
    wd_init(&wd);

    // errno is read straight after the call, before the checks and their output can change it.
    errno = 0;
    long result = make_ancestors(name.data(), &wd, record_and_make, &rec);
    int error = errno;

    EXPECT_EQ(result, r.result) << r.name;
    EXPECT_EQ(rec.calls, r.calls) << r.name;
    EXPECT_EQ(current_dir(), path(r.final_dir)) << r.name;
    if (r.result == -1) {
      EXPECT_EQ(error, r.error) << r.name << ": " << strerror(error);
    }
    EXPECT_STREQ(name.c_str(), r.name_after) << r.name;
    // The restore has to come before wd_finish, which ends the use of the record. The next row
    // relies on neither, as it changes to an absolute path first.
    EXPECT_EQ(wd_restore(&wd, 0), 0) << r.name;
    EXPECT_EQ(current_dir(), start) << r.name;
    wd_finish(&wd);
  }
  EXPECT_EQ(mode_bits(stat_of("a/b")), 0755u);
  EXPECT_FALSE(exists("a/b/c"));
}

// For a dir() such as /t/d the first call must get "/t" as both name and component: without its
// slash, the component would be looked up in the current directory. The maker fails on the
// ancestors that already exist, and make_ancestors must enter them all the same.
TEST_F(make_dirs_test, make_ancestors_keeps_leading_slashes_with_the_first_component) {
  std::string name = path("p/q");
  make_recorder rec;
  saved_wd wd;
  wd_init(&wd);

  long result = make_ancestors(name.data(), &wd, record_and_make, &rec);

  ASSERT_FALSE(rec.calls.empty());
  std::string first = dir().substr(0, dir().find('/', 1));
  EXPECT_EQ(rec.calls.front(), std::make_pair(first, first));
  EXPECT_EQ(rec.calls.back(), std::make_pair(path("p"), std::string("p")));
  EXPECT_EQ(result, static_cast<long>(path("p/").size()));
  EXPECT_EQ(current_dir(), path("p"));
  wd_finish(&wd);
}

// ---- make_directory_path

int make_0755(const char*, const char* component, void*) { return mkdir(component, 0755); }

// base makes the announced name absolute for stat, because the hook runs while the process may
// stand in some other directory.
struct announce_log {
  std::string base;
  std::vector<std::string> names;
  std::vector<mode_t> modes;  // the new directory's mode when announced
};

void record_announce(const char* name, void* arg) {
  auto* log = static_cast<announce_log*>(arg);
  log->names.push_back(name);
  struct stat st;
  // When stat fails, the value logged is neither a possible mode nor not_announced, so the
  // comparison with the expected mode cannot pass by accident.
  log->modes.push_back(stat((log->base + "/" + name).c_str(), &st) == 0 ? st.st_mode & 07777
                                                                        : not_announced - 1);
}

// The rows fill these fields by position, so their order is part of every table. bits says which
// mode bits the request governs: with 0777, a set-group-ID bit already on the directory is left as
// it is. Without a maker, missing leading directories are not made.
struct path_request {
  std::string name;
  mode_t mode = 0755;
  mode_t bits = 07777;
  uid_t owner = no_owner;
  gid_t group = no_group;
  bool preserve_existing = false;
  bool with_maker = true;
};

// make_directory_path from dir() and back; announcements go to log.
bool make_path(const std::string& base, const path_request& req, announce_log* log) {
  if (chdir(base.c_str()) != 0) return false;
  // make_directory_path takes a writable name, so it works on a copy and the row stays intact for
  // the messages.
  std::string name = req.name;
  saved_wd wd;
  wd_init(&wd);
  // log is the one argument handed to both hooks; make_0755 ignores it.
  bool ok = make_directory_path(name.data(), &wd, req.with_maker ? make_0755 : nullptr, log,
                                record_announce, {req.mode, req.bits, req.owner, req.group},
                                req.preserve_existing);
  // Failing to get back counts as failure even if the directory was made, since the caller would
  // be left in the wrong place.
  if (wd_restore(&wd, 0) != 0) ok = false;
  wd_finish(&wd);
  return ok;
}

// Each row compares the mode at the moment of the announcement with the mode at the end. For 02775
// the hook sees 0755: group write is held back, and mkdir on Linux does not honour the
// set-group-ID bit. The sticky bit it does honour, so 01777 is first seen as 01755. With an owner
// or group still to be set, the hook sees no more than 0700. A directory that existed before is
// never announced.
TEST_F(make_dirs_test, new_and_existing_directories_get_owner_and_mode) {
  constexpr uid_t other = harness::unprivileged_uid;
  constexpr gid_t other_group = harness::unprivileged_gid;
  struct row {
    mode_t existing;  // not_announced: made by the call
    path_request req;
    mode_t created_mode;  // when the announce hook ran; not_announced: no announcement
    mode_t final_mode;
    bool needs_root;
  };
  const row rows[] = {
      {not_announced, {"new"}, 0755, 0755, false},
      {not_announced, {"p/q/r", 0700}, 0700, 0700, false},
      {0700, {"existing"}, not_announced, 0755, false},
      // A set-group-ID bit inherited from the parent goes when governed.
      {not_announced, {"sgid_parent/governed"}, 02755, 0755, false},
      {not_announced, {"sgid_parent/not_governed", 0755, 0777}, 02755, 02755, false},
      // Special bits governed: no group or other write until they are set.
      {not_announced, {"setgid", 02775}, 0755, 02775, false},
      {not_announced, {"sticky", 01777}, 01755, 01777, false},
      {02755, {"governed", 0755}, not_announced, 0755, false},
      {02755, {"not_governed", 0755, 0777}, not_announced, 02755, false},
      {0700, {"preserved", 0755, 0777, no_owner, no_group, true}, not_announced, 0700, false},
      {not_announced, {"new_preserved", 0750, 0777, no_owner, no_group, true}, 0750, 0750, false},
      // Owner or group to change: nobody else may use it meanwhile.
      {not_announced, {"owned", 0755, 07777, other, other_group}, 0700, 0755, true},
      {not_announced, {"group_only", 02775, 07777, no_owner, other_group}, 0700, 02775, true},
      {0755, {"existing_owned", 0751, 07777, other, no_group}, not_announced, 0751, true},
  };

  make_dir("sgid_parent", 02755);
  for (const row& r : rows) {
    // Giving a directory to another user needs root, so an ordinary user runs the table without
    // these rows.
    if (r.needs_root && !harness::running_as_root()) continue;
    if (r.existing != not_announced) make_dir(r.req.name, r.existing);
    announce_log log{dir(), {}, {}};

    EXPECT_TRUE(make_path(dir(), r.req, &log)) << r.req.name;

    if (r.created_mode == not_announced) {
      EXPECT_TRUE(log.names.empty()) << r.req.name;
    } else {
      EXPECT_EQ(log.names, std::vector<std::string>{r.req.name});
      EXPECT_EQ(log.modes, std::vector<mode_t>{r.created_mode}) << r.req.name;
    }
    struct stat st = stat_of(r.req.name);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << r.req.name;
    EXPECT_EQ(mode_bits(st), r.final_mode) << r.req.name << std::oct << " " << mode_bits(st);
    if (r.req.owner != no_owner) {
      EXPECT_EQ(st.st_uid, r.req.owner) << r.req.name;
    }
    if (r.req.group != no_group) {
      EXPECT_EQ(st.st_gid, r.req.group) << r.req.name;
    }
  }
  // Ancestors are the maker's: 0755 and not announced.
  EXPECT_EQ(mode_bits(stat_of("p")), 0755u);
  EXPECT_EQ(mode_bits(stat_of("p/q")), 0755u);
}

// The message must name the part that failed: for "file/sub" that is "file", the ancestor that is
// no directory. With no maker, nothing is made on the way, so the whole of "missing/sub" is
// reported as not found.
TEST_F(make_dirs_test, failures_are_reported_with_the_reason) {
  struct row {
    path_request req;
    std::string message;  // after "program: "
  };
  write_file("file", "");
  const row rows[] = {
      {{"file"},
       std::string("cannot create directory ") + quote_arg("file") + ": " + strerror(EEXIST)},
      {{"file/sub"},
       std::string("cannot create directory ") + quote_arg("file") + ": " + strerror(ENOTDIR)},
      {{"missing/sub", 0755, 07777, no_owner, no_group, false, false},
       std::string("cannot create directory ") + quote_arg("missing/sub") + ": " +
           strerror(ENOENT)},
  };
  for (const row& r : rows) {
    announce_log log{dir(), {}, {}};
    ::testing::internal::CaptureStderr();
    bool ok = make_path(dir(), r.req, &log);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << r.req.name;
    // What stands before the colon is the program's name, which depends on how the test was
    // started, so only the text from the colon to the line's end is matched.
    EXPECT_NE(err.find(": " + r.message + "\n"), std::string::npos) << err;
    // One failure gives one line: a second message from a deeper call would be caught here.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(log.names.empty());
  }
  EXPECT_FALSE(exists("missing"));
}

// What an ordinary user gets: refusals, and directories it may not enter.
TEST_F(make_dirs_test, unprivileged_user_gets_refusals_and_unusable_modes) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root to set up other users' files";
  struct row {
    path_request req;
    bool ok;
    std::string message;  // empty: no message
    const char* check;    // a directory whose mode is then final_mode
    mode_t final_mode;
  };
  make_dir("ro", 0755);
  make_dir("ro/roots", 0755);
  make_dir("mine");
  make_dir("mine/sg", 02755);
  make_dir("out");
  give_to_unprivileged("mine");
  give_to_unprivileged("out");
  ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
  // Set once more after the change of owner, so that the set-group-ID bit is certain to be there
  // for "zero" to inherit.
  ASSERT_EQ(chmod(path("mine/sg").c_str(), 02755), 0);
  // "mine/given" asks for owner 0, which an ordinary user may not give. The directory has been
  // made by then and stays at 0700, the restricted mode it got while its owner was still to be
  // changed. "ro/roots" exists but belongs to root, so its mode stays 0755.
  const row rows[] = {
      // mkdir refused, and the name is then missing: the refusal is told.
      {{"ro/new"},
       false,
       std::string("cannot create directory ") + quote_arg("ro/new") + ": " + strerror(EACCES),
       nullptr,
       0},
      {{"ro/roots", 0700},
       false,
       std::string("cannot change permissions of ") + quote_arg("ro/roots") + ": " +
           strerror(EPERM),
       "ro/roots",
       0755},
      {{"mine/given", 0755, 07777, 0},
       false,
       std::string("cannot change owner and permissions of ") + quote_arg("mine/given") + ": " +
           strerror(EPERM),
       "mine/given",
       0700},
      // Neither readable nor searchable: fixed through its name, and the
      // set-group-ID bit it inherited is taken away.
      {{"mine/sg/zero", 0}, true, "", "mine/sg/zero", 0},
  };

  child_result c = report_from_child(
      [&]() -> std::string {
        umask(0);
        std::string results;
        int i = 0;
        for (const row& r : rows) {
          // Each row writes its messages to a file numbered like the row, so the parent can match
          // them up later. The files lie in "out" because the child, no longer root, must be able
          // to create them.
          std::string err_name = path("out/err" + std::to_string(i++));
          int fd = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd < 0 || dup2(fd, 2) < 0) return "cannot redirect stderr";
          close(fd);
          announce_log log{dir(), {}, {}};
          results += make_path(dir(), r.req, &log) ? '1' : '0';
        }
        return results;
      },
      {.unprivileged = true});
  ASSERT_TRUE(c.exited_with(0));
  // The report has one character per row, here "0001". An early return sends a longer text
  // instead, which fails this check and is printed.
  ASSERT_EQ(c.report.size(), std::size(rows)) << c.report;
  for (size_t i = 0; i < std::size(rows); i++) {
    const row& r = rows[i];
    EXPECT_EQ(c.report[i] == '1', r.ok) << r.req.name;
    std::string err = read_file("out/err" + std::to_string(i));
    if (r.message.empty()) {
      EXPECT_EQ(err, "") << r.req.name;
    } else {
      EXPECT_NE(err.find(": " + r.message + "\n"), std::string::npos) << r.req.name << ": " << err;
    }
    // "ro/new" was never made, so there is no mode to look at.
    if (r.check) {
      EXPECT_EQ(mode_bits(stat_of(r.check)), r.final_mode) << r.req.name;
    }
  }
}

// Changing a mode or owner to what it is already would still touch the
// inode; the status change time shows whether anything was called.
TEST_F(make_dirs_test, nothing_is_changed_when_nothing_differs) {
  // For "outside_bits", 02755 and the wanted 0755 differ only in 02000. That bit lies outside the
  // governed 0777, so nothing may be called.
  struct row {
    mode_t existing;
    path_request req;
    bool changed;
  };
  const uid_t me = geteuid();
  const row rows[] = {
      {0755, {"same"}, false},
      {0755, {"same_owner", 0755, 07777, me, getegid()}, false},
      {02755, {"outside_bits", 0755, 0777}, false},
      {0755, {"other_mode", 0750}, true},
  };
  for (const row& r : rows) make_dir(r.req.name, r.existing);
  usleep(50000);  // past the file system's time granularity
  for (const row& r : rows) {
    struct stat before = stat_of(r.req.name);
    announce_log log{dir(), {}, {}};
    EXPECT_TRUE(make_path(dir(), r.req, &log)) << r.req.name;
    struct stat after = stat_of(r.req.name);
    bool changed = before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
                   before.st_ctim.tv_nsec != after.st_ctim.tv_nsec;
    EXPECT_EQ(changed, r.changed) << r.req.name;
  }
}

// ---- fix_directory_owner_mode

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The function owns the descriptor it is given and must close it on success and on failure alike.
// Regular files can be opened for reading too, so it has to find out by itself that "file" is no
// directory. "dir" is passed twice: by descriptor it goes from 0700 to 0750, by name it already
// has the wanted mode.
TEST_F(make_dirs_test, fix_directory_owner_mode_checks_for_a_directory_and_closes_the_descriptor) {
  write_file("file", "", 0600);
  make_dir("dir", 0700);
  struct row {
    const char* name;
    bool by_fd;
    int result;
    int error;
  };
  for (row r : {row{"file", true, -1, ENOTDIR}, row{"file", false, -1, ENOTDIR},
                row{"dir", true, 0, 0}, row{"dir", false, 0, 0}, row{"gone", false, -1, ENOENT}}) {
    std::string name = path(r.name);
    int fd = r.by_fd ? open(name.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    errno = 0;
    EXPECT_EQ(fix_directory_owner_mode(fd, name.c_str(), static_cast<mode_t>(-1),
                                       {0750, 07777, no_owner, no_group}),
              r.result)
        << r.name;
    EXPECT_EQ(errno, r.error) << r.name << (r.by_fd ? " by descriptor" : " by name");
    if (fd >= 0) {
      EXPECT_FALSE(fd_is_open(fd)) << r.name;
    }
  }
  EXPECT_EQ(mode_bits(stat_of("dir")), 0750u);
  // The refusal must come before any change: 0750 was asked for here as well.
  EXPECT_EQ(mode_bits(stat_of("file")), 0600u);
}

// A name this process has just made may have been replaced by a symbolic
// link since: its mode is not changed through the link.
TEST_F(make_dirs_test, fix_directory_owner_mode_refuses_a_link_in_place_of_a_new_directory) {
  make_dir("target", 0700);
  ASSERT_EQ(symlink("target", path("link").c_str()), 0);
  // "link" is passed as a relative name without a descriptor, so it is looked up from the current
  // directory.
  ASSERT_EQ(chdir(dir().c_str()), 0);

  // The third argument is the mode the directory was created with. A real mode such as 0700 marks
  // the name as made by this process, while -1 marks it as one that existed before, and only the
  // first kind refuses a link.
  EXPECT_EQ(fix_directory_owner_mode(-1, "link", 0700, {0755, 07777, no_owner, no_group}), -1);
  // Either error will do: the test is about the link being refused, not about which check refuses
  // it.
  EXPECT_TRUE(errno == ENOTDIR || errno == ELOOP) << strerror(errno);
  EXPECT_EQ(mode_bits(stat_of("target")), 0700u);

  // Not made here: an existing name is followed like any other.
  EXPECT_EQ(fix_directory_owner_mode(-1, "link", static_cast<mode_t>(-1),
                                     {0755, 07777, no_owner, no_group}),
            0);
  EXPECT_EQ(mode_bits(stat_of("target")), 0755u);
}

}  // namespace
