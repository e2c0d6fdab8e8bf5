// Bookkeeping tables: destinations written, sources seen, inodes copied.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "copy_engine/copy.h"
#include "copy_engine/copy_tables.h"
#include "harness/harness.h"
#include "support/hash_set.h"
#include "support/quote.h"

namespace {

TEST(string_hash, uses_signed_bytes_and_rotates_nine_bits) {
  const struct {
    std::string text;
    std::size_t buckets;
    std::size_t expected;
  } cases[] = {
      {"", 61, 0},
      {"ab", 4294967291u, 97u * 512 + 98},
      // A byte above 127 counts as negative: 0 + (-1) wraps to 0xffffffff.
      {"\xff", 4294967291u, 4294967295u % 4294967291u},
      // Four rounds push the first byte's bits past bit 31; rotation
      // brings them back at the bottom.
      {"abcd", 4294967291u, 159958631u % 4294967291u},
      {"abcd", 79, 159958631u % 79},
  };
  for (const auto& c : cases)
    EXPECT_EQ(string_hash(c.text, c.buckets), c.expected) << c.text << " " << c.buckets;
}

class copy_tables_test : public harness::temp_dir_test {};

// Both option-record tables key on name (as a directory entry), inode and
// device; they differ only in their hash.
TEST_F(copy_tables_test, name_tables_match_spellings_of_one_entry_and_nothing_else) {
  make_dir("dir");
  write_file("dir/f", "f");
  write_file("dir/other", "o");
  ASSERT_EQ(link(path("dir/f").c_str(), path("dir/g").c_str()), 0);
  const struct stat f = stat_of("dir/f");
  const struct stat other = stat_of("dir/other");
  const std::string absolute = path("dir/f");
  ASSERT_EQ(chdir(dir().c_str()), 0);

  for (void (*create)(copy_options*) : {create_written_dest_table, create_seen_source_table}) {
    copy_options o{};
    create(&o);
    hash_set* table = o.written_dest_table != nullptr ? o.written_dest_table : o.seen_source_table;
    ASSERT_NE(table, nullptr);

    record_seen_file(table, "dir/f", nullptr);  // status taken by name
    record_seen_file(table, "dir/missing", nullptr);
    record_seen_file(table, "dir/./f", &f);     // the same entry again
    EXPECT_EQ(table->entry_count, 1u);

    const struct {
      const char* name;
      const struct stat* status;
      bool expected;
    } lookups[] = {
        {"dir/f", &f, true},
        {"dir/./f", &f, true},
        {"./dir/f", &f, true},
        {absolute.c_str(), &f, true},
        {"dir/f/", &f, true},
        {"dir/g", &f, false},      // another name of the same inode
        {"dir/f", &other, false},  // the same name with another inode
        {"dir/missing", &other, false},
    };
    for (const auto& l : lookups)
      EXPECT_EQ(file_was_seen(table, l.name, l.status), l.expected) << l.name;

    hash_set_destroy(table);
  }

  EXPECT_FALSE(file_was_seen(nullptr, "dir/f", &f));
  record_seen_file(nullptr, "dir/f", &f);  // no table: nothing to do
}

TEST(copied_inode_table, remembers_the_first_destination_until_forgotten) {
  free_copied_inode_table();  // start empty, whatever ran before
  init_copied_inode_table();
  EXPECT_EQ(lookup_copied_inode(5, 7), nullptr);
  EXPECT_EQ(remember_copied_inode("first", 5, 7), nullptr);
  const char* earlier = remember_copied_inode("second", 5, 7);
  ASSERT_NE(earlier, nullptr);
  EXPECT_STREQ(earlier, "first");
  EXPECT_EQ(remember_copied_inode("other device", 5, 8), nullptr);
  EXPECT_STREQ(lookup_copied_inode(5, 7), "first");
  EXPECT_STREQ(lookup_copied_inode(5, 8), "other device");
  EXPECT_EQ(lookup_copied_inode(6, 7), nullptr);

  forget_copied_inode(5, 7);
  forget_copied_inode(5, 7);  // nothing left to forget
  EXPECT_EQ(lookup_copied_inode(5, 7), nullptr);
  EXPECT_STREQ(lookup_copied_inode(5, 8), "other device");
  EXPECT_EQ(remember_copied_inode("third", 5, 7), nullptr);
  EXPECT_STREQ(lookup_copied_inode(5, 7), "third");
  free_copied_inode_table();
}

}  // namespace
