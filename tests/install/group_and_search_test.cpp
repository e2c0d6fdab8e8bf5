// Two paths of install that only an unusual set-up reaches: a new
// directory that its unprivileged owner may not read, given a group of
// the owner's, and a search for strip that meets a file it may not run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install_fixture.h"

namespace install_tests {
namespace {

using harness::mode_bits;

// A group the unprivileged user belongs to only as a supplementary group.
constexpr gid_t second_group = 3456;

// As uid 65534 with a supplementary group: -m 0300 leaves the directory
// unreadable to its owner, so its group can be given only through a path
// descriptor of it. Each mode and group in one call.
TEST_F(install_test, d_gives_a_supplementary_group_through_the_new_directory) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root to run with a supplementary group";
  if (access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs setpriv to run with a supplementary group";
  const std::string group = std::to_string(second_group);
  make_dir("home", 0755);
  give_to_unprivileged("home");
  const struct {
    std::string mode;
    mode_t bits;
  } cases[] = {{"0300", 0300}, {"0700", 0700}, {"2310", 02310}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string name = "home/new" + c.mode;
    harness::run_spec s = harness::program_spec(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(harness::unprivileged_uid),
         "--regid=" + std::to_string(harness::unprivileged_gid), "--groups=" + group,
         harness::install_program(), "-d", "-m", c.mode, "-g", group, name},
        dir());
    const harness::run_result r = harness::run(s);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const struct stat st = lstat_of(name);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(mode_bits(st), c.bits);
    EXPECT_EQ(st.st_uid, harness::unprivileged_uid);
    EXPECT_EQ(st.st_gid, second_group);
  }
}

// The search for strip goes on past a file it may not run, and when
// nothing later can be run, says why that one could not (not that there
// was none); the parent then reports strip's failure as for any other.
TEST_F(install_test, strip_search_remembers_a_file_it_may_not_run) {
  struct search_case {
    std::string what;
    bool runnable_later;
    int status;
    std::string err;
    std::string content;
  };
  const search_case cases[] = {
      {"none later", false, 1,
       "install: cannot run strip: Permission denied\n"
       "install: strip process terminated abnormally\n",
       "program"},
      {"one later", true, 0, "", "stripped"},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::remove_tree(path("a"));
    harness::remove_tree(path("b"));
    harness::remove_tree(path("out"));
    make_dir("a");
    make_dir("b");
    // Not executable: root too may not run it.
    write_file("a/strip", "#!/bin/sh\nprintf 'from a' >\"$1\"\n", 0644);
    if (c.runnable_later) write_script("b/strip", "printf stripped >\"$1\"\n");
    write_file("src", "program");
    harness::run_spec s = spec({"-s", "src", "out"});
    harness::set_env(s.env, "PATH", path("a") + ":" + path("b"));
    const harness::run_result r = harness::run(s);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_EQ(read_file("out"), c.content);
    }
  }
}

}  // namespace
}  // namespace install_tests
