#include "support/file_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "harness/harness.h"

namespace {

struct owned {
  char* p;
  explicit owned(char* q) : p(q) {}
  ~owned() { free(p); }
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
};

struct split_case {
  const char* name;
  const char* final;       // final_component
  std::size_t final_len;   // final_component_length of the whole name
  std::size_t prefix_len;  // dir_prefix_length
  const char* dir;         // dir_part
};

// One table for the splitting routines, so that each name is checked
// against all of them; the slash-only and root cases are the ones that
// go wrong.
constexpr split_case split_cases[] = {
    {"a", "a", 1, 0, "."},
    {"a/b", "b", 3, 1, "a"},
    {"a//b", "b", 4, 1, "a"},
    {"a/b/", "b/", 3, 1, "a"},
    {"a/b/c", "c", 5, 3, "a/b"},
    {"a//", "a//", 1, 0, "."},
    {"/a", "a", 2, 1, "/"},
    {"//a", "a", 3, 2, "//"},
    {"///a", "a", 4, 1, "/"},
    {"/", "", 1, 1, "/"},
    {"//", "", 2, 2, "//"},
    {"///", "", 1, 1, "/"},
    {"", "", 0, 0, "."},
};

TEST(file_name_split, last_component_length_and_directory_part_of_each_name) {
  for (const split_case& c : split_cases) {
    SCOPED_TRACE(std::string("name \"") + c.name + "\"");
    const char* fc = final_component(c.name);
    EXPECT_STREQ(fc, c.final);
    // The result points into the name itself.
    EXPECT_EQ(fc, c.name + strlen(c.name) - strlen(c.final));
    EXPECT_EQ(final_component_length(c.name), c.final_len);
    EXPECT_EQ(dir_prefix_length(c.name), c.prefix_len);
    owned d(dir_part(c.name));
    EXPECT_STREQ(d.p, c.dir);
  }
}

TEST(file_name_split, non_const_overload_points_into_the_buffer) {
  char name[] = "x/yz/";
  char* fc = final_component(name);
  EXPECT_EQ(fc, name + 2);
}

struct join_case {
  const char* dir;
  const char* base;
  const char* joined;
  std::size_t base_offset;
};

constexpr join_case join_cases[] = {
    {"dir", "file", "dir/file", 4},
    {"dir/", "file", "dir/file", 4},
    {"dir//", "file", "dir/file", 4},
    {"/", "file", "/file", 1},
    {"//", "file", "//file", 2},
    {"", "file", "file", 0},
    {"a/b", "c", "a/b/c", 4},
    // A base with leading slashes: the offset is that of the slash before it.
    {"dir", "/x", "dir/x", 3},
    {"dir", "//x", "dir/x", 3},
    {"/", "/x", "/x", 0},
    // Nothing precedes the base, so there is no slash to point at.
    {"", "/x", "x", 0},
    {"dir", "", "dir/", 4},
};

TEST(join_file_name, joins_with_one_slash_and_points_at_the_base) {
  for (const join_case& c : join_cases) {
    SCOPED_TRACE(std::string("join \"") + c.dir + "\" \"" + c.base + "\"");
    char* base_out = nullptr;
    owned j(join_file_name(c.dir, c.base, &base_out));
    EXPECT_STREQ(j.p, c.joined);
    EXPECT_EQ(base_out - j.p, static_cast<std::ptrdiff_t>(c.base_offset));
    owned k(join_file_name(c.dir, c.base, nullptr));
    EXPECT_STREQ(k.p, c.joined);
  }
}

class same_dir_entry_test : public harness::temp_dir_test {};

TEST_F(same_dir_entry_test, compares_directories_by_identity) {
  make_dir("x");
  write_file("x/f", "");
  ASSERT_EQ(symlink("x", path("y").c_str()), 0);
  ASSERT_EQ(chdir(dir().c_str()), 0);

  EXPECT_TRUE(same_dir_entry("x/f", "y/f"));
  EXPECT_TRUE(same_dir_entry("x/f", "x/./f"));
  EXPECT_TRUE(same_dir_entry("f", "./f"));
  EXPECT_TRUE(same_dir_entry((dir() + "/x/f").c_str(), "y/f"));
  EXPECT_FALSE(same_dir_entry("x/f", "."));
  EXPECT_FALSE(same_dir_entry("x/f", "x/fg"));
}

TEST_F(same_dir_entry_test, different_last_components_touch_no_directory) {
  // Neither directory exists; looking at them would be fatal.
  EXPECT_FALSE(same_dir_entry(path("none1/f").c_str(), path("none2/g").c_str()));
}

TEST_F(same_dir_entry_test, missing_directory_is_fatal_and_named_verbatim) {
  make_dir("x");
  const std::string missing = path("no'such");
  EXPECT_EXIT(same_dir_entry((missing + "/f").c_str(), path("x/f").c_str()),
              ::testing::ExitedWithCode(1),
              ": " + missing + ": No such file or directory\n$");
}

class list_dir_names_test : public harness::temp_dir_test {
 protected:
  // The names of a block, checking that it ends with an empty name.
  static std::multiset<std::string> names_of(const char* block) {
    std::multiset<std::string> names;
    for (const char* p = block; *p != '\0'; p += strlen(p) + 1) names.insert(p);
    return names;
  }
};

TEST_F(list_dir_names_test, empty_directory_gives_one_nul) {
  make_dir("e");
  errno = 0;
  owned block(list_dir_names(path("e").c_str()));
  ASSERT_NE(block.p, nullptr) << strerror(errno);
  EXPECT_EQ(block.p[0], '\0');
}

TEST_F(list_dir_names_test, lists_every_entry_once_and_grows_past_the_first_block) {
  std::multiset<std::string> expected{"a", "bb", "c", "sub"};
  write_file("a", "");
  write_file("bb", "");
  write_file("c", "");
  make_dir("sub");
  // Long names push the list well beyond the initial block.
  for (char ch = 'k'; ch < 'k' + 12; ++ch) {
    std::string name(200, ch);
    write_file(name, "");
    expected.insert(name);
  }
  owned block(list_dir_names(dir().c_str()));
  ASSERT_NE(block.p, nullptr) << strerror(errno);
  EXPECT_EQ(names_of(block.p), expected);
}

TEST_F(list_dir_names_test, unreadable_directory_gives_null_with_errno) {
  errno = 0;
  EXPECT_EQ(list_dir_names(path("missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  write_file("plain", "");
  errno = 0;
  EXPECT_EQ(list_dir_names(path("plain").c_str()), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(list_dir_names_test, read_error_part_way_gives_null_with_that_error) {
  write_file("a", "");
  write_file("b", "");
  static int calls;
  calls = 0;
  read_dir_entry = [](DIR* d) -> dirent* {
    if (calls++ < 2) return readdir(d);
    errno = EIO;
    return nullptr;
  };
  // The directory is closed all the same: the lowest free descriptor
  // stays what it was.
  const int lowest_free = dup(0);
  close(lowest_free);
  errno = 0;
  char* block = list_dir_names(dir().c_str());
  const int error_number = errno;
  read_dir_entry = readdir;
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(error_number, EIO);
  EXPECT_GT(calls, 2);
  const int after = dup(0);
  close(after);
  EXPECT_EQ(after, lowest_free);
  free(block);
}

}  // namespace
