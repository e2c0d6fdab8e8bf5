// Backups of a replaced destination (--atomic, -s, -C -s with -b): the
// finished copy and the old file change places, and the old file itself,
// by rename, becomes the backup. Never a copy: a copy made by root would
// carry a co-user's set-ID bits without their owner. A step that fails
// leaves the destination and an older backup exactly as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "harness/processes.h"
#include "install_fixture.h"

namespace install_tests {
namespace {

using harness::mode_bits;
using install_tests::PrintTo;

constexpr uid_t other_uid = 1234;  // a user who is neither root nor the runner

// The options that make a file go in by a deferred replacement, with a
// stand-in strip that leaves the copy as it is.
struct form_case {
  const char* what;
  std::vector<std::string> options;
};

const form_case backup_forms[] = {
    {"atomic", {"--atomic", "-b"}},
    {"atomic_strip", {"--atomic", "-s", "--strip-program=/bin/true", "-b"}},
    {"compare_strip", {"-C", "-s", "--strip-program=/bin/true", "-b"}},
    {"strip", {"-s", "--strip-program=/bin/true", "-b"}},
};

std::vector<std::string> with(std::vector<std::string> options,
                              const std::vector<std::string>& operands) {
  options.insert(options.end(), operands.begin(), operands.end());
  return options;
}

// What a test looks at in a file: inode, owner, group, mode and contents.
struct file_state {
  ino_t inode;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string contents;
  bool operator==(const file_state&) const = default;
};

void PrintTo(const file_state& s, std::ostream* os) {
  *os << "inode " << s.inode << " owner " << s.uid << ":" << s.gid << " mode 0" << std::oct
      << s.mode << std::dec << " contents \"" << s.contents << "\"";
}

class backup_exchange_test : public install_test {
 protected:
  void SetUp() override {
    install_test::SetUp();
    if (!harness::running_as_root()) GTEST_SKIP() << "needs root: files of other users";
  }

  void own(const std::string& relative, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(lchown(path(relative).c_str(), uid, gid), 0) << relative;
    // After the change of owner, which clears the set-ID bits.
    ASSERT_EQ(chmod(path(relative).c_str(), mode), 0) << relative;
  }

  // The fault shim in front of install, with the given variables.
  harness::run_spec shimmed(const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& faults) const {
    harness::run_spec s = spec(args);
    harness::use_fault_shim(s);
    for (const auto& [name, value] : faults) harness::set_env(s.env, name, value);
    return s;
  }

  file_state state_of(const std::string& relative) const {
    const struct stat st = lstat_of(relative);
    return {st.st_ino, st.st_uid, st.st_gid, mode_bits(st), read_file(relative)};
  }
};

class set_id_program : public backup_exchange_test,
                       public ::testing::WithParamInterface<form_case> {};

// A co-user's set-user-ID program at its largest link count, in a
// directory they can write: root's next install backs it up as it is,
// their file with their owner, and makes no root-owned set-ID copy.
TEST_P(set_id_program, at_the_link_limit_backed_up_as_it_is) {
  write_file("new", "new program\n");
  make_dir("bin");
  own("bin", harness::unprivileged_uid, harness::unprivileged_gid, 0755);
  write_file("bin/prog", "their program\n");
  own("bin/prog", harness::unprivileged_uid, harness::unprivileged_gid, 06755);
  const file_state theirs = state_of("bin/prog");

  harness::run_result r = harness::run(
      shimmed(with(GetParam().options, {"new", "bin/prog"}), {{"QS_FAULT_LINK_ERRNO", "EMLINK"}}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("bin/prog"), "new program\n");
  EXPECT_EQ(lstat_of("bin/prog").st_uid, 0u);
  EXPECT_EQ(mode_bits(lstat_of("bin/prog")), 0755u);
  EXPECT_EQ(state_of("bin/prog~"), theirs);
  EXPECT_EQ(hidden_install_names("bin"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(install, set_id_program, ::testing::ValuesIn(backup_forms), case_name());

// In a set-group-ID directory, a copy would take the directory's group:
// root's file readable by its group would become readable by that one.
TEST_F(backup_exchange_test, backup_keeps_its_group_in_a_set_group_id_directory) {
  write_file("new", "new settings\n");
  make_dir("shared");
  own("shared", harness::unprivileged_uid, harness::unprivileged_gid, 02775);
  write_file("shared/settings", "secret\n");
  own("shared/settings", 0, 0, 0640);
  const file_state old = state_of("shared/settings");
  harness::run_result r = harness::run(shimmed({"--atomic", "-b", "new", "shared/settings"},
                                               {{"QS_FAULT_LINK_ERRNO", "EMLINK"}}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(state_of("shared/settings~"), old);
}

// Where the destination cannot be replaced, the exchange is refused
// before anything moved: the destination and the older backup stay.
struct refused_case {
  const char* what;
  bool unprivileged;
  std::string err;
};

class refused_replacement : public backup_exchange_test,
                            public ::testing::WithParamInterface<refused_case> {
 protected:
  void TearDown() override {
    if (mounted_) umount2(path("d/dst").c_str(), MNT_DETACH);
    backup_exchange_test::TearDown();
  }
  bool mounted_ = false;
};

TEST_P(refused_replacement, keeps_destination_and_older_backup) {
  const refused_case& c = GetParam();
  write_file("src", "new contents\n");
  make_dir("d");
  write_file("d/dst", "old contents\n");
  write_file("d/dst~", "older backup\n");
  if (std::strcmp(c.what, "bind_mount") == 0) {
    // Something mounted on the destination: EBUSY.
    write_file("mounted", "mounted contents\n");
    ASSERT_EQ(mount(path("mounted").c_str(), path("d/dst").c_str(), nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    mounted_ = true;
  } else if (std::strcmp(c.what, "sticky_directory") == 0) {
    // Another user's destination in a sticky directory: EPERM, although
    // the runner may replace the older backup, which is theirs.
    give_to_unprivileged();
    own("d", 0, 0, 01777);
    own("d/dst", other_uid, other_uid, 0666);
    own("d/dst~", harness::unprivileged_uid, harness::unprivileged_gid, 0644);
  } else {
    // A backup name that is a directory: the rename to it fails.
    ASSERT_EQ(unlink(path("d/dst~").c_str()), 0);
    make_dir("d/dst~");
    write_file("d/dst~/older", "older backup\n");
  }
  // Everything but the directory's own times, which the copy's hidden
  // name changed.
  const std::string kept_file = S_ISDIR(lstat_of("d/dst~").st_mode) ? "d/dst~/older" : "d/dst~";
  const file_state dest = state_of("d/dst");
  const file_state backup = state_of(kept_file);
  const ino_t backup_inode = lstat_of("d/dst~").st_ino;

  const std::vector<std::string> args = {"--atomic", "-b", "src", "d/dst"};
  harness::run_result r = c.unprivileged ? install_unprivileged(args) : install(args);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(state_of("d/dst"), dest);
  EXPECT_EQ(state_of(kept_file), backup);
  EXPECT_EQ(lstat_of("d/dst~").st_ino, backup_inode);
  EXPECT_EQ(hidden_install_names("d"), std::vector<std::string>{});
  if (mounted_) {
    ASSERT_EQ(umount2(path("d/dst").c_str(), 0), 0) << strerror(errno);
    mounted_ = false;
    EXPECT_EQ(read_file("d/dst"), "old contents\n");
    EXPECT_EQ(read_file("d/dst~"), "older backup\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    install, refused_replacement,
    ::testing::Values(
        refused_case{"bind_mount", false,
                     "install: cannot replace `d/dst': Device or resource busy\n"},
        refused_case{"sticky_directory", true,
                     "install: cannot replace `d/dst': Operation not permitted\n"},
        refused_case{"backup_name_is_a_directory", false,
                     "install: cannot backup `d/dst': Is a directory\n"}),
    case_name());

bool hard_links_protected() {
  std::ifstream setting("/proc/sys/fs/protected_hardlinks");
  int value = 0;
  return setting >> value && value == 1;
}

class unprivileged_backup : public backup_exchange_test,
                            public ::testing::WithParamInterface<form_case> {};

// An ordinary user replaces root's private file in their own directory:
// renaming it needs only the directory, as plain -b does, while a hard
// link to a file they cannot read is refused where links are protected.
TEST_P(unprivileged_backup, of_a_root_only_file_in_their_own_directory) {
  if (!hard_links_protected())
    GTEST_SKIP() << "fs.protected_hardlinks is not 1: hard links to root's file are not refused";
  write_file("src", "new contents\n");
  make_dir("own");
  write_file("own/dst", "root's contents\n");
  give_to_unprivileged();
  own("own/dst", 0, 0, 0700);
  const file_state old = state_of("own/dst");
  harness::run_result r = install_unprivileged(with(GetParam().options, {"src", "own/dst"}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("own/dst"), "new contents\n");
  EXPECT_EQ(lstat_of("own/dst").st_uid, harness::unprivileged_uid);
  EXPECT_EQ(state_of("own/dst~"), old);
  EXPECT_EQ(hidden_install_names("own"), std::vector<std::string>{});
}

const form_case unprivileged_forms[] = {
    {"plain", {"-b"}},
    {"atomic", {"--atomic", "-b"}},
    {"atomic_strip", {"--atomic", "-s", "--strip-program=/bin/true", "-b"}},
    {"compare_strip", {"-C", "-s", "--strip-program=/bin/true", "-b"}},
};
INSTANTIATE_TEST_SUITE_P(install, unprivileged_backup, ::testing::ValuesIn(unprivileged_forms),
                         case_name());

// Where the file system cannot exchange names, or cannot link either, the
// same end is reached another way; a staged file that cannot be put in
// leaves the old one back under its name.
struct fallback_case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> faults;
  bool succeeds;
  std::string err;
};

class fallback : public backup_exchange_test,
                 public ::testing::WithParamInterface<std::tuple<form_case, fallback_case>> {};

TEST_P(fallback, keeps_the_old_file) {
  const form_case& form = std::get<0>(GetParam());
  const fallback_case& c = std::get<1>(GetParam());
  write_file("src", "new contents\n");
  write_file("dst", "old contents\n");
  write_file("dst~", "older backup\n");
  const file_state old = state_of("dst");
  const file_state older = state_of("dst~");
  harness::run_result r = harness::run(shimmed(with(form.options, {"src", "dst"}), c.faults));
  EXPECT_EQ(r.err, c.err);
  if (c.succeeds) {
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file("dst"), "new contents\n");
    EXPECT_EQ(state_of("dst~"), old);
  } else {
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(state_of("dst"), old);
    EXPECT_EQ(state_of("dst~"), older);
  }
  EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});
}

const std::pair<std::string, std::string> exchange_refused{"QS_FAULT_RENAME_FLAGS", "EXCHANGE:EINVAL"};
const std::pair<std::string, std::string> links_refused{"QS_FAULT_LINK_ERRNO", "EMLINK"};

INSTANTIATE_TEST_SUITE_P(
    install, fallback,
    ::testing::Combine(
        ::testing::Values(form_case{"atomic", {"--atomic", "-b"}},
                          form_case{"compare_strip",
                                    {"-C", "-s", "--strip-program=/bin/true", "-b"}}),
        ::testing::Values(
            fallback_case{"exchange_refused", {exchange_refused}, true, ""},
            fallback_case{"exchange_unknown",
                          {{"QS_FAULT_RENAME_FLAGS", "EXCHANGE:ENOSYS"}}, true, ""},
            fallback_case{"exchange_and_links_refused", {exchange_refused, links_refused}, true, ""},
            // The renames: the refused exchange, the old file renamed aside,
            // then the staged file's, which fails.
            fallback_case{"staged_file_cannot_go_in",
                          {exchange_refused,
                           links_refused,
                           {"QS_FAULT_CALL", "rename"},
                           {"QS_FAULT_NTH", "3"},
                           {"QS_FAULT_ERRNO", "EIO"}},
                          false,
                          "install: cannot create regular file `dst': Input/output error\n"})),
    [](const auto& p) {
      return std::string(std::get<0>(p.param).what) + "_" + std::get<1>(p.param).what;
    });

// The rename to the backup name fails and so does the exchange back: the
// old file is left under a hidden name of its own, which the message
// names, and nothing that cleans up after the copy removes it.
TEST_F(backup_exchange_test, old_file_left_under_a_hidden_name_that_is_named) {
  write_file("src", "new contents\n");
  write_file("dst", "old contents\n");
  make_dir("dst~");
  const file_state old = state_of("dst");
  // The renames: the exchange, the one to the backup name (a directory),
  // then the exchange back, which fails.
  harness::run_result r = harness::run(shimmed(
      {"--atomic", "-b", "src", "dst"},
      {{"QS_FAULT_CALL", "rename"}, {"QS_FAULT_NTH", "3"}, {"QS_FAULT_ERRNO", "EIO"}}));
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> left = hidden_install_names();
  ASSERT_EQ(left.size(), 1u) << r.err;
  EXPECT_EQ(r.err, "install: cannot backup `dst': Is a directory\n"
                   "install: cannot put the old `dst' back; it is left as `" +
                       left[0] + "': Input/output error\n");
  EXPECT_EQ(state_of(left[0]), old);
  EXPECT_EQ(read_file("dst"), "new contents\n");
}

// A destination replaced by someone else between its examination and the
// replacement is neither backed up nor replaced: what they put there
// stays, and so does the older backup.
struct race_case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> faults;
};

class replaced_meanwhile : public backup_exchange_test,
                           public ::testing::WithParamInterface<race_case> {};

TEST_P(replaced_meanwhile, nothing_is_lost) {
  write_file("src", "new contents\n");
  write_file("dst", "old contents\n");
  write_file("dst~", "older backup\n");
  write_file("theirs", "their contents\n");
  const file_state theirs = state_of("theirs");
  const file_state older = state_of("dst~");
  std::vector<std::pair<std::string, std::string>> faults = GetParam().faults;
  // After the copy is made and before it is put in place.
  faults.push_back({"QS_HOOK_CALL", "fchmod"});
  faults.push_back({"QS_HOOK_PATH", "*"});
  faults.push_back({"QS_HOOK_RUN", "mv -f '" + path("theirs") + "' '" + path("dst") + "'"});
  harness::run_result r = harness::run(shimmed({"--atomic", "-b", "src", "dst"}, faults));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: `dst' was replaced while being installed\n");
  EXPECT_EQ(state_of("dst"), theirs);
  EXPECT_EQ(state_of("dst~"), older);
  EXPECT_EQ(hidden_install_names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    install, replaced_meanwhile,
    ::testing::Values(race_case{"by_exchange", {}},
                      race_case{"by_link", {exchange_refused}},
                      race_case{"by_rename", {exchange_refused, links_refused}}),
    case_name());

}  // namespace
}  // namespace install_tests
