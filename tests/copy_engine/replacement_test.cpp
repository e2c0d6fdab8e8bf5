// replace_destination on its own: what it finds under the destination's
// name when the file goes in, and what it leaves where it cannot.
#include "copy_engine/replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "harness/harness.h"
#include "support/quote.h"

namespace copy_engine_tests {
namespace {

bool no_hidden_name(char*, std::size_t) { return false; }

class replacement_test : public harness::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    dir_fd = open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    write_file("staged", "new\n");
  }
  void TearDown() override {
    close(dir_fd);
    temp_dir_test::TearDown();
  }

  // A record for staged -> dst in the test's directory; examined is the
  // status taken when the copy began (null: no destination then).
  replacement record(const struct stat* examined, bool backup) const {
    return {.dest_dir_fd = dir_fd,
            .dest_name = "dst",
            .dest_whole_name = "dst",
            .staged_dir_fd = dir_fd,
            .staged_name = "staged",
            .dest_existed = examined != nullptr,
            .dest_status = examined ? *examined : (struct stat){},
            .backup_name = backup ? "dst~" : nullptr,
            .backup_whole_name = backup ? "dst~" : nullptr,
            .fresh_hidden_name = no_hidden_name};
  }

  // The call in a child, whose messages come back with its outcome.
  harness::child_result replace(const replacement& r) const {
    return harness::run_in_child([&r] {
      const replacement_result result = replace_destination(r);
      return static_cast<int>(result.outcome) * 10 + (result.backed_up ? 1 : 0);
    });
  }

  int dir_fd = -1;
};

constexpr int done_with_backup = replacement_done * 10 + 1;
constexpr int done_without_backup = replacement_done * 10;
constexpr int failed_reported = replacement_failed_reported * 10;

// The destination was examined through its symbolic link: the link
// itself is what the exchange brings back and what becomes the backup;
// the file it leads to is left alone.
TEST_F(replacement_test, link_examined_through_becomes_the_backup) {
  write_file("target", "target\n");
  ASSERT_EQ(symlink("target", path("dst").c_str()), 0);
  const struct stat examined = stat_of("dst");
  harness::child_result c = replace(record(&examined, true));
  EXPECT_EQ(c.exit_status, done_with_backup) << c.err;
  EXPECT_EQ(read_file("dst"), "new\n");
  EXPECT_TRUE(S_ISREG(lstat_of("dst").st_mode));
  EXPECT_TRUE(S_ISLNK(lstat_of("dst~").st_mode));
  EXPECT_EQ(read_file("target"), "target\n");
  EXPECT_FALSE(exists("staged"));
}

// Another file than the one examined is under the name: it is exchanged
// back, and both names hold what they held.
TEST_F(replacement_test, another_file_than_the_examined_one_is_put_back) {
  write_file("examined", "examined\n");
  const struct stat examined = stat_of("examined");
  write_file("dst", "theirs\n");
  const ino_t theirs = stat_of("dst").st_ino, staged = stat_of("staged").st_ino;
  harness::child_result c = replace(record(&examined, true));
  EXPECT_EQ(c.exit_status, failed_reported);
  EXPECT_EQ(c.err, "prog: " + std::string(quote_arg("dst")) +
                       " was replaced while being installed\n");
  EXPECT_EQ(stat_of("dst").st_ino, theirs);
  EXPECT_EQ(stat_of("staged").st_ino, staged);
  EXPECT_FALSE(exists("dst~"));
}

// The destination went away meanwhile: the file goes in, and no backup
// is made of nothing.
TEST_F(replacement_test, vanished_destination_is_not_backed_up) {
  write_file("dst", "old\n");
  const struct stat examined = stat_of("dst");
  ASSERT_EQ(unlink(path("dst").c_str()), 0);
  harness::child_result c = replace(record(&examined, true));
  EXPECT_EQ(c.exit_status, done_without_backup) << c.err;
  EXPECT_EQ(read_file("dst"), "new\n");
  EXPECT_FALSE(exists("dst~"));
}

// None existed when the copy began, and one appeared: it stays.
TEST_F(replacement_test, new_destination_replaces_nothing_that_appeared) {
  write_file("dst", "appeared\n");
  harness::child_result c = replace(record(nullptr, true));
  EXPECT_EQ(c.exit_status, failed_reported);
  EXPECT_EQ(c.err, "prog: cannot create regular file " + std::string(quote_arg("dst")) +
                       ": File exists\n");
  EXPECT_EQ(read_file("dst"), "appeared\n");
  EXPECT_EQ(read_file("staged"), "new\n");
}

}  // namespace
}  // namespace copy_engine_tests
