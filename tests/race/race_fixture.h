// Shared by the race tests: what another process could change about a
// file, install run with the fault shim's hook, and the other user's
// part of a race, run as the unprivileged user.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness/files.h"
#include "harness/harness.h"
#include "harness/processes.h"

namespace race_tests {

struct hook {
  std::string call;  // family of calls, as the shim names them
  std::string path;  // the call's file-name argument, exactly ("*/NAME": its last component)
  std::string command;
  int nth = 1;
};

// What another process could change about a file, its access time too.
using observed = harness::file_identity;

// A file's content, owner and mode: what a hard link to it may not
// change, although the link itself changes its status time.
struct kept {
  std::string content;
  uid_t uid;
  gid_t gid;
  mode_t mode;  // type and all twelve bits
};
inline bool operator==(const kept& a, const kept& b) {
  return a.content == b.content && a.uid == b.uid && a.gid == b.gid && a.mode == b.mode;
}
inline void PrintTo(const kept& k, std::ostream* os) {
  *os << "mode " << std::oct << k.mode << std::dec << " owner " << k.uid << ":" << k.gid
      << " content \"" << k.content << "\"";
}

// The unprivileged user's part of a race, as a command for the shim's
// hook or a stand-in strip (no single quotes in it).
inline std::string as_other_user(const std::string& command) {
  return "/usr/bin/setpriv --reuid=" + std::to_string(harness::unprivileged_uid) +
         " --regid=" + std::to_string(harness::unprivileged_gid) + " --clear-groups sh -c '" +
         command + "'";
}

class race_test : public harness::temp_dir_test {
 protected:
  observed observe(const std::string& relative) const {
    return harness::identity_with_access_time(lstat_of(relative));
  }
  kept keep(const std::string& relative) const {
    struct stat st = lstat_of(relative);
    return {read_file(relative), st.st_uid, st.st_gid, st.st_mode};
  }

  // A file that belongs to someone else, with times far in the past.
  void make_victim(const std::string& relative, bool directory, mode_t mode = 0) {
    if (directory)
      make_dir(relative, mode != 0 ? mode : 0755);
    else
      write_file(relative, "victim\n", mode != 0 ? mode : 0644);
    // Set-user-ID survives only a change of mode made after the write.
    if (mode != 0) {
      ASSERT_EQ(chmod(path(relative).c_str(), mode), 0);
    }
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  // A directory the unprivileged user owns and may write, as a staging
  // tree or an application's directory would be.
  void make_shared_dir(const std::string& relative) {
    make_dir(relative, 0755);
    ASSERT_EQ(chown(path(relative).c_str(), harness::unprivileged_uid, harness::unprivileged_gid),
              0);
  }

  harness::run_spec install_spec(const std::vector<std::string>& args,
                                 const hook* h = nullptr) const {
    harness::run_spec spec;
    spec.program = harness::install_program();
    spec.argv = {"install"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir();
    // A run of these takes milliseconds: one that hangs (on a fifo, say)
    // fails within seconds.
    spec.timeout_seconds = run_timeout_seconds;
    harness::set_env(spec.env, "PATH", path("bin") + ":/usr/bin:/bin");
    if (h != nullptr) harness::hook_call(spec, h->call, h->path, h->command, h->nth);
    return spec;
  }
  // After a run that hung, the test's other runs are not made: each would
  // wait as long again, and the first failure says what is wrong.
  harness::run_result install(const std::vector<std::string>& args, const hook* h = nullptr) {
    if (hung_) {
      ADD_FAILURE() << "not run after a run that hung";
      return {};
    }
    harness::run_result r = harness::run(install_spec(args, h));
    hung_ = r.timed_out;
    return r;
  }

  static constexpr int run_timeout_seconds = 5;

 private:
  bool hung_ = false;
};

// The races of root installing where another user may write: skipped
// without root. A source and an empty directory for stand-ins at hand.
class root_race_test : public race_test {
 protected:
  void SetUp() override {
    race_test::SetUp();
    if (!harness::running_as_root())
      GTEST_SKIP() << "needs root: the race is root installing where another user may write";
    write_file("src", "new program\n", 0644);
    make_dir("bin");
  }
};

}  // namespace race_tests
