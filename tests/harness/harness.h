// Shared test harness: run our built programs by absolute path with a
// chosen argv, environment and standard streams, and give each test a
// fresh temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace harness {

// Absolute paths of the programs under test and of the fault shim (a
// library preloaded in front of a program; see "harness/processes.h").
// As root, where the unprivileged user cannot reach the build tree (a
// checkout under a directory of mode 0700), these are copies in a
// directory every user can reach (see shared_copy).
std::string test_program();
std::string install_program();
std::string fault_shim();

// A file of the build (a program, a shim) at a path the unprivileged user
// can read and run: the file itself where that user can reach it, else a
// copy in a directory of this process's under temp_root(), removed at
// exit. The same path for the whole process, so that what a test names
// and what a program finds as its own path agree.
std::string shared_copy(const std::string& built_file);

// The user and group that unprivileged runs use when the tests run as root.
constexpr uid_t unprivileged_uid = 65534;
constexpr gid_t unprivileged_gid = 65534;
bool running_as_root();

enum class input_kind {
  null_device,  // /dev/null
  closed,       // descriptor 0 not open
  text,         // the bytes of run_spec::input through a pipe
  file,         // the file named by run_spec::input
  terminal,     // the slave side of a fresh pseudo-terminal
};

enum class output_kind {
  capture,      // a pipe; collected into run_result::out
  closed,       // descriptor 1 not open
  full_device,  // /dev/full
  null_device,  // /dev/null
  read_only,    // /dev/null opened for reading only: every write fails
};

struct run_spec {
  std::string program;            // absolute path
  std::vector<std::string> argv;  // argv[0] included; empty means {program}
  // The whole environment. The default is a small fixed one, so that the
  // caller's locale or PATH never changes a result.
  std::vector<std::string> env = default_environment();
  input_kind input_mode = input_kind::null_device;
  std::string input;
  output_kind output_mode = output_kind::capture;
  std::string cwd;             // empty: the test's current directory
  bool unprivileged = false;   // when root: run as unprivileged_uid/gid
  int timeout_seconds = 60;    // the child is killed after this

  static std::vector<std::string> default_environment();
};

struct run_result {
  int exit_status = -1;  // -1 when a signal ended the program
  int term_signal = 0;   // 0 when it exited
  bool timed_out = false;  // killed (with its process group) after the run's timeout
  std::string out;
  std::string err;
};

// Runs the program to its end. It leads a process group of its own: a
// timeout kills the group, so that nothing it started keeps the run going.
run_result run(const run_spec& spec);

// A program started and left running while the test acts on it (signals
// it, stops it, changes what it works on), then finished. Its standard
// output and error go to scratch files, so that it never waits for the
// test to read them. Input: as the run asks, but no text or terminal.
class started_program {
 public:
  explicit started_program(const run_spec& spec);
  // A program still running is killed with its process group and reaped.
  ~started_program();
  started_program(const started_program&) = delete;
  started_program& operator=(const started_program&) = delete;

  pid_t pid() const { return pid_; }
  void send(int sig);
  // Stops it, and returns once it has stopped; resume() lets it go on.
  void pause();
  void resume();
  // Waits for its end (killing its group after the run's timeout, a test
  // failure) and gives its status and output.
  run_result finish();

 private:
  run_spec spec_;
  pid_t pid_ = -1;
  bool paused_ = false;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

// program with argv {argv0, args...} (argv0 empty: the program's path),
// in directory cwd (empty: the test's current directory).
run_spec program_spec(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd = "", const std::string& argv0 = "");

// Shorthand: program with argv {program, args...} in directory cwd.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd = "");

// Replaces or adds NAME=value in an environment list.
void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value);

// Drops root for unprivileged_uid/gid with no supplementary groups; a
// no-op for an ordinary user. For a child process: there is no way back.
// False when a step was refused.
bool drop_to_unprivileged();

// What a function run in a child process left behind.
struct child_result {
  int exit_status = -1;  // -1 when a signal ended the child
  int term_signal = 0;   // 0 when it exited
  int wait_status = 0;   // as waitpid gave it
  pid_t pid = -1;
  std::string out;       // its standard output (when captured)
  std::string err;       // its standard error
  std::string report;    // what a report_from_child body returned
  bool exited_with(int code) const { return term_signal == 0 && exit_status == code; }
};

struct child_setup {
  // When root: the child drops to the unprivileged user first, and ends
  // with status 125 and a line on its standard error if it cannot.
  bool unprivileged = false;
  output_kind output_mode = output_kind::capture;  // standard output
  // The child ends with exit() (exit hooks run, as in a program) instead
  // of _exit() after flushing its streams.
  bool run_exit_hooks = false;
};

// Runs body in a forked child whose standard error (and, by default,
// standard output) is captured, with the program name "prog"; the
// child's exit status is what body returns. For code that writes
// diagnostics, ends the process or changes process-wide state.
child_result run_in_child(const std::function<int()>& body, const child_setup& setup = {});
// The same for a body that describes what it saw: its text comes back in
// child_result::report and the child exits with 0.
child_result report_from_child(const std::function<std::string()>& body,
                               const child_setup& setup = {});

// Standard output and error of this process go to scratch files while
// the object lives (the streams are flushed at both ends); out() and
// err() end the capture and give what was written.
class output_capture {
 public:
  output_capture();
  ~output_capture() { finish(); }
  output_capture(const output_capture&) = delete;
  output_capture& operator=(const output_capture&) = delete;

  void finish();
  const std::string& out() {
    finish();
    return out_text_;
  }
  const std::string& err() {
    finish();
    return err_text_;
  }

 private:
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::string out_text_, err_text_;
};

// Writes a file with exactly these bytes and mode (the creation mask
// does not apply), replacing any file of that name; a test failure when
// it cannot.
void write_fixture(const std::string& name, const std::string& content, mode_t mode = 0644);

// The directory for scratch files and test directories: $TMPDIR, or
// /tmp. As root, the first of those that every user can reach, since runs
// as the unprivileged user work in it.
std::string temp_root();

// Empty when runs as the unprivileged user can work here (always when not
// root); else why not: no directory every user can reach.
std::string unprivileged_runs_unavailable();

// Removes a tree, making its directories accessible first. Ignores errors.
void remove_tree(const std::string& path);

// A fresh directory per test, removed afterwards; the working directory
// is put back as it was.
class temp_dir_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& dir() const { return dir_; }
  // dir()/relative
  std::string path(const std::string& relative) const;

  void write_file(const std::string& relative, const std::string& content, mode_t mode = 0644);
  std::string read_file(const std::string& relative) const;
  void make_dir(const std::string& relative, mode_t mode = 0755);
  struct stat stat_of(const std::string& relative) const;
  struct stat lstat_of(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // Gives the test directory (and what is in it) to the unprivileged user.
  void give_to_unprivileged(const std::string& relative = "");

 private:
  std::string dir_;
  std::string saved_cwd_;
};

// Permission bits and type of a status, for readable assertions.
inline mode_t mode_bits(const struct stat& st) { return st.st_mode & 07777; }

}  // namespace harness
