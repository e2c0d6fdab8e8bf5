// -C and extended attributes: a destination that carries what a new file
// in its directory would not get (capabilities, user and trusted
// attributes, an ACL other than the one the directory's default gives) is
// installed anew; labels and the inherited ACL leave it alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "install_fixture.h"

namespace install_tests {
namespace {

using harness::mode_bits;

const std::string contents = "#!/bin/sh\necho installed\n";

// The absolute name of a tool from the system's directories, or "".
std::string system_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// One command on the files of the test: the tool and its arguments.
using command = std::vector<std::string>;

struct attribute_case {
  const char* what;
  bool needs_root;             // the change needs root's rights
  const char* default_acl;     // for the directory (setfacl -d -m), or null
  std::vector<command> change; // run on dir/dst between the two installs
  bool differs;
  // Another user cannot even list trusted.* attributes.
  bool seen_by_others = true;
};

// Cases are named by what they are, in test listings too.
void PrintTo(const attribute_case& c, std::ostream* os) { *os << c.what; }

// Named users and groups a directory's default ACL hands to new files;
// its mask (r-x) and owning group (r-x) leave a 0755 file's mode as it is.
const char* const shared_default = "u:65534:rx,g:65534:r";

const attribute_case attribute_cases[] = {
    {"capabilities", true, nullptr, {{"setcap", "cap_net_raw,cap_sys_admin+ep", "dst"}}, true},
    {"user_attribute", false, nullptr, {{"setfattr", "-n", "user.origin", "-v", "build", "dst"}}, true},
    {"trusted_attribute", true, nullptr, {{"setfattr", "-n", "trusted.origin", "-v", "1", "dst"}}, true,
     false},
    // A label the system would give any new file is no difference.
    {"other_security_attribute", true, nullptr, {{"setfattr", "-n", "security.quillset", "-v", "x", "dst"}},
     false},
    {"access_acl_without_default", false, nullptr, {{"setfacl", "-m", "u:65534:r", "dst"}}, true},
    {"inherited_acl", false, shared_default, {}, false},
    {"inherited_acl_named_user_changed", false, shared_default, {{"setfacl", "-n", "-m", "u:65534:rwx", "dst"}},
     true},
    {"inherited_acl_named_group_changed", false, shared_default, {{"setfacl", "-n", "-m", "g:65534:rw", "dst"}},
     true},
    {"inherited_acl_entry_added", false, shared_default, {{"setfacl", "-n", "-m", "u:12345:r", "dst"}}, true},
    // With a mask, the owning group's entry is no longer the mode's group
    // bits: it stays as the default gave it.
    {"inherited_acl_owning_group_changed", false, shared_default, {{"setfacl", "-n", "-m", "g::-", "dst"}},
     true},
    {"inherited_acl_removed", false, shared_default, {{"setfacl", "-b", "dst"}}, true},
    // Both: the default ACL gives none (it names nobody), yet the file has one.
    {"acl_beside_a_default_that_names_nobody", false, "u::rwx,g::rx,o::rx",
     {{"setfacl", "-m", "u:65534:r", "dst"}}, true},
};

class compare_attributes
    : public install_test,
      public ::testing::WithParamInterface<std::tuple<bool, attribute_case>> {
 protected:
  // The tool run as the test's user in dir/, with the reason to skip when
  // it is missing or this file system refuses what it asks.
  std::string run_tool(const command& c) {
    const std::string tool = system_tool(c[0]);
    if (tool.empty()) return c[0] + " is not installed";
    harness::run_result r =
        harness::run_program(tool, std::vector<std::string>(c.begin() + 1, c.end()), path("dir"));
    if (r.exit_status != 0) return c[0] + " failed here (no support on this file system?): " + r.err;
    return "";
  }
};

TEST_P(compare_attributes, differs_only_by_what_a_new_file_lacks) {
  const bool unprivileged = std::get<0>(GetParam());
  const attribute_case& c = std::get<1>(GetParam());
  if ((c.needs_root || unprivileged) && !harness::running_as_root())
    GTEST_SKIP() << "needs root to change these attributes or to run as another user";
  if (unprivileged && !c.seen_by_others) GTEST_SKIP() << "only root sees these attributes";
  write_file("src", contents);
  make_dir("dir");
  if (unprivileged) give_to_unprivileged();
  if (c.default_acl != nullptr) {
    const std::string skip = run_tool({"setfacl", "-d", "-m", c.default_acl, "."});
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  auto install_as = [&](const std::vector<std::string>& args) {
    return unprivileged ? install_unprivileged(args) : install(args);
  };
  const std::vector<std::string> args = {"-C", "-v", "-m", "755", "src", "dir/dst"};
  harness::run_result r = install_as(args);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const command& step : c.change) {
    const std::string skip = run_tool(step);
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  // A second name keeps the old inode's number from being reused.
  ASSERT_EQ(link(path("dir/dst").c_str(), path("dir/old").c_str()), 0);
  const struct stat before = stat_of("dir/dst");
  ASSERT_EQ(mode_bits(before), 0755u) << "the change must leave the mode alone";

  r = install_as(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const struct stat after = stat_of("dir/dst");
  if (c.differs) {
    EXPECT_EQ(r.out, "removed `dir/dst'\n`src' -> `dir/dst'\n");
    EXPECT_NE(after.st_ino, before.st_ino);
    // What it made is what -C takes for unchanged: nothing carried over.
    r = install_as(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "the new file differs from itself";
    EXPECT_EQ(stat_of("dir/dst").st_ino, after.st_ino);
  } else {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  }
  EXPECT_EQ(read_file("dir/dst"), contents);
}

INSTANTIATE_TEST_SUITE_P(install, compare_attributes,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(attribute_cases)),
                         [](const auto& p) {
                           return std::string(std::get<1>(p.param).what) +
                                  (std::get<0>(p.param) ? "_unprivileged" : "_as_caller");
                         });

// Without the descriptors' entries in /proc (covered here for the one
// process) the directory's default ACL is still read: an inherited ACL is
// no difference there either.
class compare_attributes_once : public install_test {};

TEST_F(compare_attributes_once, inherited_acl_without_proc) {
  if (!harness::running_as_root()) GTEST_SKIP() << "hiding /proc needs root";
  const std::string unshare = system_tool("unshare"), setfacl = system_tool("setfacl");
  if (unshare.empty() || setfacl.empty()) GTEST_SKIP() << "needs unshare and setfacl";
  write_file("src", contents);
  make_dir("dir");
  if (harness::run_program(setfacl, {"-d", "-m", shared_default, "dir"}, dir()).exit_status != 0)
    GTEST_SKIP() << "no ACLs on this file system";
  ASSERT_EQ(install({"src", "dir/dst"}).exit_status, 0);
  const ino_t ino = stat_of("dir/dst").st_ino;
  harness::run_result r = harness::run_program(
      unshare, {"-m", "/bin/sh", "-c",
                "mount -t tmpfs none /proc/$$/fd && exec \"$0\" -C -v src dir/dst", harness::install_program()},
      dir());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(stat_of("dir/dst").st_ino, ino);
}

}  // namespace
}  // namespace install_tests
