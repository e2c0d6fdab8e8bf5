/*
 * Tests how a run over many operands gets back to its start directory, through wd_for_each_operand
 * and the saved_wd calls beneath it. Each per-operand function moves the process with wd_chdir and
 * returns a status. Where the start directory can be opened, a descriptor leads back to it; where
 * it cannot be read, the work is done in a forked child and the waiting parent never moves.
 * forking_test sets up that second case. Tests that change user, signals, limits or standard
 * streams run in a child of their own and report through a string, a log file or captured
 * messages.
 */
#include "directories/savewd.h"

#include <dirent.h>
#include <error.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "directories/make_dirs.h"
#include "harness/harness.h"
#include "support/quote.h"

namespace {

using harness::child_result;
using harness::report_from_child;

std::string current_dir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "(getcwd failed)";
}

// The pointers lead into the strings themselves, so the vector must outlive them and must not grow
// or be reassigned meanwhile. It is taken as non-const because the per-operand functions may write
// to the names.
std::vector<char*> name_pointers(std::vector<std::string>& names) {
  std::vector<char*> p;
  for (auto& n : names) p.push_back(n.data());
  return p;
}

// Open descriptors of this process, without the one used to list them.
std::set<int> open_fds() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  // The listing holds a descriptor of its own. With 0 closed, as in one test below, it would take
  // number 0 and look like a saved directory.
  fds.erase(dirfd(d));
  closedir(d);
  return fds;
}

// Leading directories for the operands, as install makes them.
int make_0755(const char*, const char* component, void*) { return mkdir(component, 0755); }

// Failures are turned into status 1, the form wd_for_each_operand collects. Owner and group are
// left alone, and all of 07777 is governed, so an inherited set-group-ID bit would be removed.
int make_operand(char* name, saved_wd* wd, void*) {
  const directory_attributes wanted{0755, 07777, static_cast<uid_t>(-1),
                                    static_cast<gid_t>(-1)};
  return make_directory_path(name, wd, make_0755, nullptr, nullptr, wanted, false)
             ? 0
             : 1;
}

class wd_for_each_operand_test : public harness::temp_dir_test {};

// The per-operand function records where it starts and enters its operand.
struct entry_recorder {
  std::string base;
  // Keyed by the operand as written in the table; a name that is not listed returns 0.
  std::map<std::string, int> statuses;
  std::vector<std::string> entry_dirs;  // relative to base
};

// The directory is recorded before the move, so each entry shows where the previous operand left
// the process or whether it was brought back.
int record_and_enter(char* name, saved_wd* wd, void* arg) {
  auto* r = static_cast<entry_recorder*>(arg);
  std::string here = current_dir();
  // Comparing with the slash included keeps a sibling whose name merely begins like base from
  // matching. With base /t/d, "/t/d/start/r1" is recorded as "start/r1".
  r->entry_dirs.push_back(here.compare(0, r->base.size() + 1, r->base + "/") == 0
                              ? here.substr(r->base.size() + 1)
                              : here);
  // Stripping base but not the slash after it turns dir()/a1 back into "/a1", the key used in
  // statuses.
  std::string key = name[0] == '/' ? std::string(name).substr(r->base.size()) : name;
  if (wd_chdir(wd, name, 0, nullptr) != 0) r->entry_dirs.back() += " (could not enter)";
  return r->statuses[key];
}

// An absolute name does not depend on the current directory, so going back before it would be
// wasted. In the first row "/a1" is handled from start/r1, where "r1" left the process, and only
// "r2" brings it back to start. After the last operand nothing returns, hence the end in start/r3.
// The expected status is the largest one returned: 2 from "r2" over 1 from "/a1".
TEST_F(wd_for_each_operand_test, returns_to_the_start_only_before_relative_names) {
  struct row {
    std::vector<std::string> operands;  // "/x" stands for the absolute dir()/x
    std::vector<std::string> entry_dirs;
    std::string final_dir;
    int status;
  };
  const row rows[] = {
      {{"r1", "/a1", "r2", "/a2", "r3"},
       {"start", "start/r1", "start", "start/r2", "start"},
       "start/r3",
       2},
      {{"/a1", "r1", "/a2", "r2"}, {"start", "start", "start/r1", "start"}, "start/r2", 2},
      {{"/a1", "/a2"}, {"start", "a1"}, "a2", 1},
      {{"r1", "/a1", "/a2"}, {"start", "start/r1", "a1"}, "a2", 1},
      {{"r1", "r3"}, {"start", "start"}, "start/r3", 0},
      {{}, {}, "start", 0},
  };
  for (const char* d : {"start", "start/r1", "start/r2", "start/r3", "a1", "a2"}) make_dir(d);

  for (const row& r : rows) {
    std::vector<std::string> operands;
    for (const auto& o : r.operands) operands.push_back(o[0] == '/' ? dir() + o : o);
    auto names = name_pointers(operands);
    entry_recorder rec{dir(), {{"r2", 2}, {"/a1", 1}}, {}};
    // The row before may have ended anywhere, so each one begins by entering start through an
    // absolute path.
    ASSERT_EQ(chdir(path("start").c_str()), 0);

    int status =
        wd_for_each_operand(static_cast<int>(names.size()), names.data(), record_and_enter, &rec);

    std::string label = ::testing::PrintToString(r.operands);
    EXPECT_EQ(rec.entry_dirs, r.entry_dirs) << label;
    EXPECT_EQ(current_dir(), path(r.final_dir)) << label;
    EXPECT_EQ(status, r.status) << label;
  }
}

// Four kinds of operand take turns: a new relative path, an absolute one, one that fails because
// "file" is no directory, and one that exists already. For i = 299 the last kind gives "p296",
// made three operands earlier. A descriptor lost on any of these paths would add up over 300
// operands and show in the comparison.
TEST_F(wd_for_each_operand_test, holds_no_descriptor_after_many_operands) {
  make_dir("start");
  make_dir("abs");
  write_file("start/file", "");
  std::vector<std::string> operands;
  for (int i = 0; i < 300; i++) {
    switch (i % 4) {
      case 0:
        operands.push_back("p" + std::to_string(i) + "/q");
        break;
      case 1:
        operands.push_back(path("abs/a" + std::to_string(i)));
        break;
      case 2:
        operands.push_back("file/x");
        break;  // fails
      default:
        operands.push_back("p" + std::to_string(i - 3));
        break;  // exists
    }
  }
  auto names = name_pointers(operands);
  ASSERT_EQ(chdir(path("start").c_str()), 0);
  // Taken before the capture of standard error begins and compared after it has ended, so the
  // capture's own descriptors do not count.
  std::set<int> before = open_fds();
  mode_t old_mask = umask(0);

  ::testing::internal::CaptureStderr();
  int status =
      wd_for_each_operand(static_cast<int>(names.size()), names.data(), make_operand, nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  umask(old_mask);

  EXPECT_EQ(status, 1);
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(harness::mode_bits(stat_of("start/p296/q")), 0755u);
  EXPECT_EQ(harness::mode_bits(stat_of("abs/a297")), 0755u);
  EXPECT_NE(err.find("cannot create directory"), std::string::npos) << err;
}

TEST_F(wd_for_each_operand_test, saved_directory_is_above_stdio_and_closed_on_exec) {
  make_dir("sub");
  child_result c = report_from_child([&]() -> std::string {
    // open returns the lowest free number, so with 0 closed a directory saved without further care
    // would land there and pass for standard input.
    close(0);
    if (chdir(dir().c_str()) != 0) return "chdir failed";
    // The per-operand function is a plain function pointer, so its lambda cannot capture anything;
    // static variables are how it reaches these two.
    static std::set<int> initial;
    initial = open_fds();
    static std::string report;
    report.clear();
    // The second relative name is what makes a way back necessary; with a single operand nothing
    // would need to be saved.
    std::vector<std::string> operands = {"sub", "sub"};
    auto names = name_pointers(operands);
    wd_for_each_operand(
        2, names.data(),
        [](char* name, saved_wd* wd, void*) {
          if (wd_chdir(wd, name, 0, nullptr) != 0) report += "chdir failed\n";
          bool saved = false;
          // Whatever is open now and was not open before the run must be the saved directory,
          // since wd_chdir is told here to hand back no descriptor.
          for (int fd : open_fds()) {
            if (initial.count(fd)) continue;
            if (fd < 3) report += "descriptor " + std::to_string(fd) + " used\n";
            if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
              report += "descriptor " + std::to_string(fd) + " not close-on-exec\n";
            saved = true;
          }
          // Guards against an empty check: if the state says a descriptor is held but none was
          // found, the loop above has tested nothing.
          if (wd->state == wd_fd_moved && !saved) report += "no saved descriptor\n";
          return 0;
        },
        nullptr);
    return report.empty() ? "ok" : report;
  });
  EXPECT_TRUE(c.exited_with(0));
  EXPECT_EQ(c.report, "ok");
}

// A start directory that cannot be read, so that the work is done in
// child processes.
class forking_test : public harness::temp_dir_test {
 protected:
  // Mode 0111 allows entering "so" and using names below it but not opening it for reading, so no
  // descriptor can lead back. It also forbids creating entries in it, which is why the operands
  // lie under "w". Root is not bound by these modes, so the tests ask for an unprivileged child,
  // and the files that child writes are handed over here.
  void SetUp() override {
    harness::temp_dir_test::SetUp();
    make_dir("so");
    make_dir("so/w");
    write_file("so/w/file", "");
    make_dir("abs");
    write_file("log", "");
    write_file("err", "");
    give_to_unprivileged("so");
    give_to_unprivileged("abs");
    give_to_unprivileged("log");
    give_to_unprivileged("err");
    ASSERT_EQ(chmod(path("so").c_str(), 0111), 0);
  }
};

struct logged_run {
  std::string log_path;
};

// Logs "name pid status" where the work is done (not in a waiting parent).
int make_and_log(char* name, saved_wd* wd, void* arg) {
  // Copied first, because make_operand is free to change the name in place, and the log is looked
  // up by the original.
  std::string original = name;
  int status = make_operand(name, wd, nullptr);
  // wd_for_each_operand calls this function in the waiting parent as well as in the child. Without
  // the test for delegating, a name could be logged twice with different process IDs.
  if (!wd_delegating(wd)) {
    std::string line =
        original + " " + std::to_string(getpid()) + " " + std::to_string(status) + "\n";
    // Opened by absolute path because the process has moved, and for appending because several
    // processes write to the same log in turn.
    int fd = open(static_cast<logged_run*>(arg)->log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  return status;
}

// The process IDs in the log show who did what. The first child makes "w/a/b" and goes on to the
// absolute name, which needs no return. "w/x/y" is relative again, so that child is done and a new
// one starts from the unmoved parent. "w/last" has no relative name after it, so the parent makes
// it itself. The failure of "w/file/z" happens in a child and has to reach the batch status
// through the exit status.
TEST_F(forking_test, unreadable_start_directory_has_the_work_done_in_children) {
  logged_run run{path("log")};
  std::string abs_c = path("abs/c"), abs_p = path("abs/p"), abs_q = path("abs/q");
  child_result c = report_from_child(
      [&]() -> std::string {
        umask(0);
        int err_fd = open(path("err").c_str(), O_WRONLY | O_APPEND);
        if (err_fd < 0 || dup2(err_fd, 2) < 0) return "cannot redirect stderr";
        close(err_fd);
        if (chdir(path("so").c_str()) != 0) return "chdir failed";
        std::ostringstream out;
        std::vector<std::string> batch = {"w/a/b", abs_c, "w/x/y", "w/file/z", "w/last"};
        auto names = name_pointers(batch);
        out << "batch " << wd_for_each_operand(5, names.data(), make_and_log, &run) << "\n";
        // Without a relative name before the last one nothing is saved.
        std::vector<std::string> absolute = {abs_p, abs_q};
        std::vector<std::string> single = {"w/r"};
        if (chdir(path("so").c_str()) != 0) return "chdir failed";
        names = name_pointers(absolute);
        out << "absolute " << wd_for_each_operand(2, names.data(), make_and_log, &run) << "\n";
        // The absolute names have left the process elsewhere, and "w/r" is meant relative to "so".
        if (chdir(path("so").c_str()) != 0) return "chdir failed";
        names = name_pointers(single);
        out << "single " << wd_for_each_operand(1, names.data(), make_and_log, &run) << "\n";
        return out.str();
      },
      {.unprivileged = true});
  ASSERT_TRUE(c.exited_with(0));
  EXPECT_EQ(c.report, "batch 1\nabsolute 0\nsingle 0\n");

  std::map<std::string, std::vector<std::pair<pid_t, int>>> log;
  std::istringstream lines(read_file("log"));
  std::string name;
  pid_t pid;
  int status;
  while (lines >> name >> pid >> status) log[name].push_back({pid, status});
  // Exactly one line per name shows that the work was neither skipped nor done twice. A missing
  // name gives a pair of -1, so the checks below fail without reading past an empty vector.
  auto only = [&](const std::string& n) {
    EXPECT_EQ(log[n].size(), 1u) << n;
    return log[n].empty() ? std::pair<pid_t, int>{-1, -1} : log[n][0];
  };

  auto [first, first_status] = only("w/a/b");
  auto [absolute, absolute_status] = only(abs_c);
  auto [second, second_status] = only("w/x/y");
  auto [failing, failing_status] = only("w/file/z");
  auto [last, last_status] = only("w/last");
  EXPECT_NE(first, c.pid);
  EXPECT_EQ(absolute, first);  // handled by the child of the batch before it
  EXPECT_NE(second, c.pid);
  EXPECT_NE(second, first);
  EXPECT_NE(failing, c.pid);
  EXPECT_EQ(last, c.pid);  // the last relative name needs no return
  // Each status is 0 or 1, so a sum of 0 means that all four succeeded.
  EXPECT_EQ(first_status + absolute_status + second_status + last_status, 0);
  EXPECT_EQ(failing_status, 1);
  EXPECT_EQ(only(abs_p).first, c.pid);
  EXPECT_EQ(only(abs_q).first, c.pid);
  EXPECT_EQ(only("w/r").first, c.pid);

  for (const char* d : {"so/w/a/b", "abs/c", "so/w/x/y", "so/w/last", "abs/p", "abs/q", "so/w/r"})
    EXPECT_TRUE(S_ISDIR(stat_of(d).st_mode)) << d;
  std::string err = read_file("err");
  EXPECT_NE(
      err.find(std::string("cannot create directory ") + quote_arg("w/file") + ": Not a directory"),
      std::string::npos)
      << err;
}

// A caller that opened the directory through wd_chdir and is told that a
// child does the work has no descriptor left to close.
TEST_F(forking_test, parent_of_the_working_child_keeps_no_descriptor) {
  std::string target = path("abs");
  child_result c = report_from_child(
      [&]() -> std::string {
        if (chdir(path("so").c_str()) != 0) return "chdir failed";
        saved_wd wd;
        wd_init(&wd);
        // The first element receives the descriptor; it starts at -1 so that one never filled in
        // is told apart from an open one.
        int open_result[2] = {-1, 0};
        // Returns twice when it forks: 0 in the child, which has been moved, and -2 in the parent,
        // which has not.
        int r = wd_chdir(&wd, target.c_str(), 0, open_result);
        if (r == 0) {  // the child: it was moved through the descriptor
          bool moved = current_dir() == target && open_result[0] >= 0;
          // In the child wd_restore does not go back but ends the process with the given status. 5
          // means that the move and the descriptor were right, 6 that they were not.
          wd_restore(&wd, moved ? 5 : 6);
          _exit(7);  // not reached
        }
        bool fd_open = open_result[0] >= 0 && fcntl(open_result[0], F_GETFD) != -1;
        std::string out = "r=" + std::to_string(r) + " fd_open=" + std::to_string(fd_open);
        // In the parent wd_restore waits for the child and returns its exit status, so the
        // expected "restore=5" carries the child's verdict.
        out += " restore=" + std::to_string(wd_restore(&wd, 0)) +
               " cwd_kept=" + std::to_string(current_dir() == path("so"));
        wd_finish(&wd);
        return out;
      },
      {.unprivileged = true});
  EXPECT_TRUE(c.exited_with(0));
  EXPECT_EQ(c.report, "r=-2 fd_open=0 restore=5 cwd_kept=1");
}

int report_in_child(char*, saved_wd* wd, void*) {
  if (wd_chdir(wd, "/", 0, nullptr) == -2) return 0;
  // Should the child have inherited "pending" in its copy of the buffer, this flush would write it
  // a second time.
  error(0, 0, "child at work");  // flushes standard output first
  return 0;
}

TEST_F(forking_test, output_pending_before_the_child_is_written_once) {
  write_file("out", "");
  give_to_unprivileged("out");
  child_result c = report_from_child(
      [&]() -> std::string {
        if (!freopen(path("out").c_str(), "w", stdout)) return "freopen failed";
        int null_fd = open("/dev/null", O_WRONLY);
        // The text of the message does not matter here, only the flush that comes with it.
        dup2(null_fd, 2);
        close(null_fd);
        if (chdir(path("so").c_str()) != 0) return "chdir failed";
        std::fputs("pending\n", stdout);  // fully buffered: a file
        std::vector<std::string> operands = {"one", "two"};
        auto names = name_pointers(operands);
        int status = wd_for_each_operand(2, names.data(), report_in_child, nullptr);
        // What is still buffered has to reach the file before the test reads it, and a child that
        // ends by _exit would not write it.
        std::fflush(stdout);
        return "status " + std::to_string(status);
      },
      {.unprivileged = true});
  EXPECT_TRUE(c.exited_with(0));
  EXPECT_EQ(c.report, "status 0");
  EXPECT_EQ(read_file("out"), "pending\n");
}

// The per-operand function of the signal tests: in the child that does
// the work, it ends by child_signal.
int child_signal = 0;
// Set in the test's own child just before the run, so the workers forked from it inherit the value
// while the test program keeps its own.
std::string enter_target;

int enter_then_die_in_child(char*, saved_wd* wd, void*) {
  if (wd_chdir(wd, enter_target.c_str(), 0, nullptr) == -2) return 0;
  // Past the check for -2, this state can only belong to the working child. The process that
  // handles the last operand itself has not forked for it and returns 0.
  if (wd->state == wd_forking) {
    // An ignored signal stays ignored across fork, and raise would then have no effect, as in the
    // row where the parent ignores SIGUSR1.
    signal(child_signal, SIG_DFL);
    raise(child_signal);
    return 7;  // only when the signal did not end the child
  }
  return 0;
}

int enter_then_exit_3_in_child(char*, saved_wd* wd, void*) {
  if (wd_chdir(wd, enter_target.c_str(), 0, nullptr) == -2) return 0;
  return wd->state == wd_forking ? 3 : 0;
}

// A run whose child was killed must look from outside as if it had been killed itself, so the wait
// status of the whole run has to carry the same signal. SIGKILL is included since no process can
// catch or ignore it.
TEST_F(forking_test, signal_that_ended_the_child_ends_the_parent) {
  struct row {
    int sig;
    bool ignored_in_parent;
  };
  for (row r : {row{SIGTERM, false}, row{SIGKILL, false}, row{SIGUSR1, true}}) {
    child_result c = report_from_child(
        [&]() -> std::string {
          if (chdir(path("so").c_str()) != 0) return "chdir failed";
          // Dispositions are inherited, so they are set here and do not depend on how the test
          // program was started.
          signal(SIGTERM, SIG_DFL);
          signal(SIGUSR1, r.ignored_in_parent ? SIG_IGN : SIG_DFL);
          child_signal = r.sig;
          enter_target = dir();
          std::vector<std::string> operands = {"one", "two"};
          auto names = name_pointers(operands);
          return "status " + std::to_string(wd_for_each_operand(2, names.data(),
                                                                enter_then_die_in_child, nullptr));
        },
        {.unprivileged = true});
    if (r.ignored_in_parent) {
      // The parent survives its own signal; the unfinished work is a failure.
      EXPECT_TRUE(c.exited_with(0)) << r.sig;
      EXPECT_EQ(c.report, "status 1") << r.sig;
    } else {
      EXPECT_TRUE(WIFSIGNALED(c.wait_status)) << r.sig << " " << c.report;
      if (WIFSIGNALED(c.wait_status)) {
        EXPECT_EQ(WTERMSIG(c.wait_status), r.sig);
      }
    }
  }
}

// While SIGCHLD is ignored, Linux discards the status of children that end, and waiting for them
// fails with ECHILD. The 3 returned in the children can only arrive if the run deals with that
// before it forks.
TEST_F(forking_test, child_status_is_collected_when_started_with_sigchld_ignored) {
  child_result c = report_from_child(
      [&]() -> std::string {
        if (chdir(path("so").c_str()) != 0) return "chdir failed";
        signal(SIGCHLD, SIG_IGN);
        enter_target = dir();
        std::vector<std::string> operands = {"one", "two", "three"};
        auto names = name_pointers(operands);
        return "status " + std::to_string(wd_for_each_operand(3, names.data(),
                                                              enter_then_exit_3_in_child, nullptr));
      },
      {.unprivileged = true});
  EXPECT_TRUE(c.exited_with(0)) << c.wait_status;
  EXPECT_EQ(c.report, "status 3");
}

// A start directory that cannot be saved for want of descriptors: the
// held error fails every later relative name, including the last one,
// which must not be made wherever the first operand left the process.
TEST_F(wd_for_each_operand_test, failed_save_fails_later_relative_names) {
  make_dir("start");
  write_file("err", "");
  std::string abs_c = path("c");
  child_result c = report_from_child([&]() -> std::string {
    umask(0);
    // Standard error is redirected before the limit is lowered, since afterwards this open would
    // fail too.
    int err_fd = open(path("err").c_str(), O_WRONLY | O_APPEND);
    if (err_fd < 0 || dup2(err_fd, 2) < 0) return "cannot redirect stderr";
    close(err_fd);
    if (chdir(path("start").c_str()) != 0) return "chdir failed";
    std::vector<std::string> operands = {"x/a", "b", abs_c};
    auto names = name_pointers(operands);
    // Opening and closing a file reveals the lowest free number. RLIMIT_NOFILE is one more than
    // the highest number allowed, so with 0 to 2 in use the limit becomes 3: descriptors already
    // open keep working, while a new one fails with EMFILE.
    int lowest_free = open("/dev/null", O_RDONLY);
    close(lowest_free);
    rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
    return "status " + std::to_string(wd_for_each_operand(3, names.data(), make_operand, nullptr));
  });
  EXPECT_TRUE(c.exited_with(0));
  EXPECT_EQ(c.report, "status 1");
  // "x/a" needs no return and is still made. "b" must appear neither in start nor in start/x,
  // where the first operand left the process.
  EXPECT_TRUE(exists("start/x/a"));
  EXPECT_FALSE(exists("start/x/b"));
  EXPECT_FALSE(exists("start/b"));
  std::string err = read_file("err");
  EXPECT_NE(
      err.find(std::string("cannot create directory ") + quote_arg("b") + ": " + strerror(EMFILE)),
      std::string::npos)
      << err;
  // Made, but with owner read permission and not openable.
  EXPECT_NE(err.find(std::string("cannot change permissions of ") + quote_arg("x/a") + ": " +
                     strerror(EMFILE)),
            std::string::npos)
      << err;
}

// The first wd_finish ends the life of the record, so the second must be stopped by an assertion
// and not pass unnoticed.
void finish_twice() {
  saved_wd wd;
  wd_init(&wd);
  wd_finish(&wd);
  wd_finish(&wd);
}

// The record believes this process is the parent of a live child.
saved_wd parent_of_live_child() {
  // Filled in by hand so that no fork is needed. The parent's ID is simply a positive number of a
  // live process; the assertions stop the program before it is used.
  saved_wd wd;
  wd.state = wd_forking;
  wd.val.child = getppid();
  return wd;
}

void finish_with_live_child() {
  saved_wd wd = parent_of_live_child();
  wd_finish(&wd);
}

// A parent whose child is at work must not move itself. wd_chdir therefore requires child to be 0,
// the value in the child, while wd_finish requires it to be negative, which means no child is left
// to wait for.
void chdir_in_parent_of_live_child() {
  saved_wd wd = parent_of_live_child();
  wd_chdir(&wd, "/", 0, nullptr);
}

void restore_after_finish() {
  saved_wd wd;
  wd_init(&wd);
  wd_finish(&wd);
  wd_restore(&wd, 0);
}

TEST(savewd_assertions, misuse_stops_the_process) {
  // This style starts the test program afresh for each statement instead of only forking, which is
  // more reliable when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The number after "savewd:" is matched by a pattern, so edits that shift the assertions do not
  // break the test. The expression must match, however, so rewording an assertion means changing
  // it here too.
  EXPECT_DEATH(finish_twice(), "savewd:[0-9]+: .*Assertion `false' failed");
  EXPECT_DEATH(finish_with_live_child(), "savewd:[0-9]+: .*Assertion `wd->val.child < 0' failed");
  EXPECT_DEATH(chdir_in_parent_of_live_child(),
               "savewd:[0-9]+: .*Assertion `wd->val.child == 0' failed");
  EXPECT_DEATH(restore_after_finish(), "savewd:[0-9]+: .*Assertion `false' failed");
}

}  // namespace
