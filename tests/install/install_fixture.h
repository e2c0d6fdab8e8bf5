// Shared fixture of the install program's tests: runs the built binary
// as "install" in the test's own directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace install_tests {

// A name as diagnostics quote it in the C locale.
inline std::string q(const std::string& name) { return "`" + name + "'"; }

inline const std::string try_help = "Try `install --help' for more information.\n";

// Names parameterised cases by their "what" field.
struct case_name {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& p) const {
    return p.param.what;
  }
};

// Prints a parameterised case as its name in failure reports.
template <typename T>
  requires requires(const T& c) { c.what; }
void PrintTo(const T& c, std::ostream* os) {
  *os << c.what;
}

class install_test : public harness::temp_dir_test {
 protected:
  // argv is {"install", args...}; the working directory is dir().
  harness::run_spec spec(const std::vector<std::string>& args) const {
    return harness::program_spec(harness::install_program(), args, dir(), "install");
  }
  harness::run_result install(const std::vector<std::string>& args) const {
    return harness::run(spec(args));
  }
  // The same as the unprivileged user (as the tests' own user when they
  // do not run as root).
  harness::run_result install_unprivileged(const std::vector<std::string>& args) const {
    harness::run_spec s = spec(args);
    s.unprivileged = true;
    return harness::run(s);
  }

  // Writes an executable shell script.
  void write_script(const std::string& relative, const std::string& body) {
    write_file(relative, "#!/bin/sh\n" + body, 0755);
  }
  // Puts a stand-in strip with the given body in bin, which
  // strip_path_spec puts first on the search path.
  void stand_in_strip(const std::string& body) {
    if (!exists("bin")) make_dir("bin");
    write_script("bin/strip", body);
  }
  harness::run_spec strip_path_spec(const std::vector<std::string>& args) const {
    harness::run_spec s = spec(args);
    harness::set_env(s.env, "PATH", path("bin") + ":/usr/bin:/bin");
    return s;
  }

  // Every entry under dir() with its type, mode, size and contents, so a
  // test can show that a refused run left everything as it was.
  std::string snapshot() const;

  // The hidden names (".install-...") in a directory of the test: private
  // directories and temporaries that install left behind.
  std::vector<std::string> hidden_install_names(const std::string& relative = "") const;

  // base run through /bin/sh, which turns core files off and runs the
  // shell commands before (limits, traps) first, then execs install found
  // as "install" in bin (made here, and put first in PATH), so that
  // messages begin as usual.
  harness::run_spec through_shell(const harness::run_spec& base, const std::string& before = "");

  // An old destination with a second name, "keep", that shows whether the
  // old file itself was changed.
  void old_destination(const std::string& dest) {
    write_file(dest, "old contents\n", 0600);
    ASSERT_EQ(link(path(dest).c_str(), path("keep").c_str()), 0);
    old_ino = stat_of(dest).st_ino;
  }
  // The old destination is there, byte for byte, with its inode.
  void expect_old_destination(const std::string& dest) {
    EXPECT_EQ(read_file(dest), "old contents\n");
    EXPECT_EQ(stat_of(dest).st_ino, old_ino);
    EXPECT_EQ(harness::mode_bits(stat_of(dest)), 0600u);
    EXPECT_EQ(stat_of(dest).st_nlink, 2u);
  }
  ino_t old_ino = 0;
};

}  // namespace install_tests
