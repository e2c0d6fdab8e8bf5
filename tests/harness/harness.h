// Shared test harness: run our built programs by absolute path with a
// chosen argv, environment and standard streams, and give each test a
// fresh temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

// Absolute paths of the programs under test.
std::string test_program();
std::string install_program();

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
  std::string out;
  std::string err;
};

run_result run(const run_spec& spec);

// Shorthand: program with argv {program, args...} in directory cwd.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd = "");

// Replaces or adds NAME=value in an environment list.
void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value);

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
