// Where each file is made before it becomes the destination, and what
// happens to it on the way: a closed output, a failed wait for the disk,
// hidden names that are taken, deadly signals, a destination's directory
// that cannot be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness/processes.h"
#include "install_fixture.h"

extern char** environ;

namespace install_tests {
namespace {

using harness::mode_bits;
using install_tests::PrintTo;

class staging_test : public install_test {
 protected:
  // A run with the fault shim loaded into install; its report goes to
  // the file "report" beside the test directory's files.
  harness::run_spec shim_spec(const std::vector<std::string>& args) const {
    harness::run_spec s = strip_path_spec(args);
    harness::use_fault_shim(s);
    harness::set_env(s.env, "QS_FAULT_REPORT", report_name());
    return s;
  }
  static void fail_call(harness::run_spec& s, const std::string& call, int nth,
                        const std::string& error) {
    harness::set_env(s.env, "QS_FAULT_CALL", call);
    harness::set_env(s.env, "QS_FAULT_NTH", std::to_string(nth));
    harness::set_env(s.env, "QS_FAULT_ERRNO", error);
  }
  std::string report_name() const { return dir() + ".report"; }
  // The shim's count of calls of each family in the last run, and
  // whether its fault was made; the report is used up.
  std::map<std::string, long> take_report(bool* injected = nullptr) const {
    std::map<std::string, long> calls;
    std::ifstream in(report_name());
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string kind, family;
      words >> kind >> family;
      if (kind == "calls") words >> calls[family];
      if (kind == "fault" && injected != nullptr)
        *injected = line.size() >= 8 && line.compare(line.size() - 8, 8, "injected") == 0;
    }
    std::remove(report_name().c_str());
    return calls;
  }
  void TearDown() override {
    std::remove(report_name().c_str());
    install_test::TearDown();
  }
  // n sources src/fNNN ("new NNN") and old destinations dir/fNNN.
  std::vector<std::string> many_files(int n) {
    make_dir("src");
    make_dir("dir");
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%03d", i);
      write_file("src/" + std::string(name), "new " + std::string(name));
      write_file("dir/" + std::string(name), "old " + std::string(name));
      names.push_back(name);
    }
    return names;
  }
};

// ---------------------------------------------------------------------
// A closed output never costs a file.

class closed_output : public staging_test, public ::testing::WithParamInterface<bool> {};

// Output to a pipe nobody reads any more fails; every file is still
// installed, and the failure is reported at the end.
TEST_P(closed_output, never_costs_a_file) {
  const bool strip = GetParam();
  const std::vector<std::string> names = many_files(400);
  std::vector<std::string> args = {"install", "-v"};
  if (strip) args.insert(args.end(), {"-s", "--strip-program=true"});
  for (const std::string& n : names) args.push_back("src/" + n);
  args.push_back("dir");
  const std::string program = harness::install_program();
  const harness::child_result r = harness::run_in_child([&] {
    int out[2];
    if (pipe(out) != 0 || close(out[0]) != 0 || dup2(out[1], 1) != 1 || chdir(dir().c_str()) != 0)
      return 120;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LC_ALL=C"), nullptr};
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), envp);
    return 121;
  });
  EXPECT_TRUE(r.exited_with(1)) << r.exit_status << " " << r.term_signal;
  EXPECT_EQ(r.err, "install: write error: Broken pipe\n");
  for (const std::string& n : names) EXPECT_EQ(read_file("dir/" + n), "new " + n);
  EXPECT_EQ(hidden_install_names("dir"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(install, closed_output, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "strip" : "plain"); });

// ---------------------------------------------------------------------
// Durable: the data of a file renamed into place is on disk first.

// One wait per batch of at most 256 files, after each file's write-back
// was started; nothing of the kind for a file made in place.
TEST_F(staging_test, renamed_files_wait_once_per_batch) {
  const std::vector<std::string> names = many_files(300);
  std::vector<std::string> args = {"--atomic", "-v"};
  for (const std::string& n : names) args.push_back("src/" + n);
  args.push_back("dir");
  harness::run_result r = harness::run(shim_spec(args));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::map<std::string, long> calls = take_report();
  EXPECT_EQ(calls["fsync"], 2);
  EXPECT_EQ(calls["sync_file_range"], 300);
  // Announced as they are put in place, in the order given.
  std::string expected;
  for (const std::string& n : names) expected += "`src/" + n + "' -> `dir/" + n + "'\n";
  EXPECT_EQ(r.out, expected);
  for (const std::string& n : names) EXPECT_EQ(read_file("dir/" + n), "new " + n);

  args.erase(args.begin());
  r = harness::run(shim_spec(args));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  calls = take_report();
  EXPECT_EQ(calls.count("fsync"), 0u);
  EXPECT_EQ(calls.count("sync_file_range"), 0u);
}

struct wait_case {
  const char* what;
  std::vector<std::string> args;
  std::string call;
  int nth;
  std::vector<bool> failed;  // of a, b, c
};

class failed_wait : public staging_test, public ::testing::WithParamInterface<wait_case> {};

// A failed wait fails every file of its batch, a failed write-back its
// file; each keeps its old destination.
TEST_P(failed_wait, keeps_the_old_destinations) {
  const wait_case& c = GetParam();
  stand_in_strip("exit 0\n");
  make_dir("dir");
  for (const char* n : {"a", "b", "c"}) {
    write_file(n, std::string("new ") + n);
    write_file(std::string("dir/") + n, std::string("old ") + n, 0600);
  }
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-t", "dir", "a", "b", "c"});
  harness::run_spec s = shim_spec(args);
  fail_call(s, c.call, c.nth, "EIO");
  harness::run_result r = harness::run(s);
  bool injected = false;
  take_report(&injected);
  EXPECT_TRUE(injected);
  EXPECT_EQ(r.exit_status, 1);
  std::string err;
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    const std::string n = names[i];
    if (c.failed[i]) err += "install: writing `dir/" + n + "': Input/output error\n";
    EXPECT_EQ(read_file("dir/" + n), (c.failed[i] ? "old " : "new ") + n);
  }
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(hidden_install_names("dir"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    install, failed_wait,
    ::testing::Values(
        wait_case{"atomic_wait", {"--atomic"}, "fsync", 1, {true, true, true}},
        wait_case{"strip_wait", {"-s"}, "fsync", 1, {true, true, true}},
        wait_case{"atomic_write_back", {"--atomic"}, "sync_file_range", 2, {false, true, false}},
        wait_case{"strip_write_back", {"-s"}, "sync_file_range", 3, {false, false, true}}),
    case_name());

// The batch is committed before a file whose destination waits in it, so
// that the second is refused as for a file already in place.
TEST_F(staging_test, a_destination_waiting_in_the_batch_is_just_created) {
  stand_in_strip("exit 0\n");
  make_dir("x");
  make_dir("y");
  write_file("x/f", "first");
  write_file("y/f", "second");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--atomic"}, {"-s"}}) {
    SCOPED_TRACE(args[0]);
    harness::remove_tree(path("dir"));
    make_dir("dir");
    std::vector<std::string> a = args;
    a.insert(a.end(), {"-v", "x/f", "y/f", "dir"});
    harness::run_result r = harness::run(shim_spec(a));
    take_report();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "`x/f' -> `dir/f'\n");
    EXPECT_EQ(r.err, "install: will not overwrite just-created `dir/f' with `y/f'\n");
    EXPECT_EQ(read_file("dir/f"), "first");
  }
}

// ---------------------------------------------------------------------
// Hidden names.

// A hidden name that is taken is passed over for another.
TEST_F(staging_test, a_taken_hidden_name_is_passed_over) {
  stand_in_strip("exit 0\n");
  write_file("src", "new");
  for (const auto& [option, call] : std::vector<std::pair<std::string, std::string>>{
           {"--atomic", "open"}, {"-s", "mkdir"}}) {
    SCOPED_TRACE(option);
    write_file("dst", "old");
    // The hidden entry is the last of its family made: count them first.
    harness::run_result r = harness::run(shim_spec({option, "src", "dst"}));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const long made = take_report()[call];
    ASSERT_GT(made, 0);
    write_file("dst", "old");
    harness::run_spec s = shim_spec({option, "src", "dst"});
    fail_call(s, call, static_cast<int>(made), "17");  // EEXIST
    r = harness::run(s);
    bool injected = false;
    take_report(&injected);
    EXPECT_TRUE(injected);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("dst"), "new");
    EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});
  }
}

// Without the kernel's random bytes, two runs with the same process ID
// still choose different names.
TEST_F(staging_test, names_differ_without_random_bytes_and_with_the_same_process_id) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root for a process ID namespace";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare";
  stand_in_strip("basename \"$PWD\" >>" + path("names") + "\n");
  write_file("src", "x");
  for (int run = 0; run < 2; ++run) {
    harness::run_spec s = shim_spec({"-s", "src", "dst"});
    fail_call(s, "getrandom", 1, "ENOSYS");
    s.program = "/usr/bin/unshare";
    s.argv = {"unshare", "--pid", "--fork", harness::install_program(), "-s", "src", "dst"};
    harness::run_result r = harness::run(s);
    bool injected = false;
    take_report(&injected);
    EXPECT_TRUE(injected);
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
  std::istringstream in(read_file("names"));
  std::string first, second;
  in >> first >> second;
  EXPECT_EQ(first.compare(0, 9, ".install-"), 0) << first;
  EXPECT_NE(first, second);
}

// A directory put in place of the private one before it is opened is
// not used, and nothing in it is touched.
TEST_F(staging_test, a_directory_swapped_for_the_private_one_keeps_its_entries) {
  stand_in_strip("exit 0\n");
  write_file("src", "new");
  write_file("dst", "old");
  harness::run_spec s = shim_spec({"-s", "src", "dst"});
  harness::set_env(s.env, "QS_HOOK_CALL", "mkdir");
  harness::set_env(s.env, "QS_HOOK_PATH", "*");
  harness::set_env(s.env, "QS_HOOK_RUN",
                   "cd " + dir() + " && for d in .install-*; do mv \"$d\" made &&"
                   " mkdir -m 700 \"$d\" && echo theirs >\"$d/theirs\" && echo \"$d\" >swapped; done");
  harness::run_result r = harness::run(s);
  take_report();
  const std::string swapped = read_file("swapped").substr(0, 15);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot create directory " + q(swapped) + ": File exists\n");
  EXPECT_EQ(read_file(swapped + "/theirs"), "theirs\n");
  EXPECT_EQ(read_file("dst"), "old");
}

// ---------------------------------------------------------------------
// Signals.

std::vector<int> deadly_signals() {
  std::vector<int> list = {SIGHUP,  SIGINT,  SIGQUIT, SIGALRM,   SIGTERM, SIGUSR1,
                           SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL,
                           SIGSTKFLT, SIGPWR};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig += 5) list.push_back(sig);
  list.push_back(SIGRTMAX);
  return list;
}

// Each deadly signal removes what install staged before it dies of it:
// during strip, and during a copy (with -p, once its times are set)
// hidden or in place.
TEST_F(staging_test, deadly_signals_remove_what_was_staged) {
  write_file("src", std::string(100000, 's'));
  for (int sig : deadly_signals()) {
    SCOPED_TRACE(strsignal(sig));
    const std::string kill = "kill -" + std::to_string(sig) + " $PPID\n";
    stand_in_strip(kill);
    write_file("dst", "old");
    harness::run_result r = harness::run(through_shell(shim_spec({"-s", "src", "dst"})));
    EXPECT_EQ(r.term_signal, sig) << r.err;
    EXPECT_EQ(read_file("dst"), "old");
    EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});

    for (const bool atomic : {true, false}) {
      harness::run_spec s = shim_spec({"-p", "src", "dst"});
      if (atomic) s.argv.insert(s.argv.begin() + 1, "--atomic");
      harness::set_env(s.env, "QS_HOOK_CALL", "futimens");
      harness::set_env(s.env, "QS_HOOK_PATH", "*");
      harness::set_env(s.env, "QS_HOOK_RUN", kill);
      r = harness::run(through_shell(s));
      EXPECT_EQ(r.term_signal, sig) << r.err;
      // In place, the old file was removed before the copy was made; the
      // half-made copy goes too.
      if (atomic)
        EXPECT_EQ(read_file("dst"), "old");
      else
        EXPECT_FALSE(exists("dst"));
      EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});
    }
    take_report();
  }
}

// A signal ignored when install starts stays ignored, also for strip; the
// strip program gets the dispositions install started with.
TEST_F(staging_test, signals_ignored_at_start_stay_ignored) {
  stand_in_strip("kill -USR1 $PPID\ngrep '^SigIgn' /proc/$$/status >" + path("ignored") + "\n");
  write_file("src", "x");
  harness::run_result r = harness::run(through_shell(shim_spec({"-s", "src", "dst"}), "trap '' USR1; "));
  take_report();
  EXPECT_EQ(r.exit_status, 0) << r.err << r.term_signal;
  EXPECT_EQ(read_file("dst"), "x");
  const std::string line = read_file("ignored");
  ASSERT_EQ(line.compare(0, 8, "SigIgn:\t"), 0) << line;
  const unsigned long long mask = std::stoull(line.substr(8), nullptr, 16);
  EXPECT_NE(mask & (1ULL << (SIGUSR1 - 1)), 0u) << line;
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << line;
}

// ---------------------------------------------------------------------
// A destination's directory that cannot be opened.

struct unopened_case {
  const char* what;
  std::vector<std::string> operands;
  std::string err;
};

class unopened_directory : public staging_test,
                           public ::testing::WithParamInterface<unopened_case> {};

// Every kind of install fails the file as plain install does, and makes
// nothing anywhere: not in the current directory either, where strip
// never runs.
TEST_P(unopened_directory, fails_as_plain_install_and_makes_nothing) {
  const unopened_case& c = GetParam();
  stand_in_strip("echo ran >>" + path("strip.log") + "\n");
  write_file("src", "x");
  write_file("file", "not a directory");
  // The current directory is not the caller's to write.
  ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
  for (const auto& options : std::vector<std::vector<std::string>>{
           {}, {"--atomic"}, {"-s"}, {"--atomic", "-s"}, {"-C", "-s"}}) {
    SCOPED_TRACE(options.empty() ? "plain" : options[0] + (options.size() > 1 ? options[1] : ""));
    std::vector<std::string> args = options;
    args.insert(args.end(), c.operands.begin(), c.operands.end());
    harness::run_spec s = shim_spec(args);
    s.unprivileged = true;
    harness::run_result r = harness::run(s);
    take_report();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists("strip.log"));
    EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    install, unopened_directory,
    ::testing::Values(
        unopened_case{"missing", {"src", "missing/dst"},
                      "install: cannot create regular file `missing/dst': No such file or directory\n"},
        unopened_case{"not_a_directory", {"-T", "src", "file/dst"},
                      "install: cannot stat `file/dst': Not a directory\n"}),
    case_name());

}  // namespace
}  // namespace install_tests
