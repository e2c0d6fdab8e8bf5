/*
 * Checks parsing and applying of file mode edits: parse_mode_spec turns numeric or symbolic text
 * into a heap-allocated list ended by an edit_end entry, and apply_mode_edits runs that list over
 * an old mode. The table of results goes through both, so a failure there can come from either,
 * while the directive test looks at the parsed entries alone. Invalid text yields a null pointer,
 * so the tests assert non-null before using a list.
 */
#include "support/mode_spec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// Lists are released with free(), which the default deleter of unique_ptr would not call.
struct free_edits {
  void operator()(mode_edit* edits) const { free(edits); }
};
using edits_ptr = std::unique_ptr<mode_edit, free_edits>;

struct apply_row {
  const char* text;
  bool directory;
  mode_t old_mode;
  // Filters only clauses without who letters: "+w" under 022 adds 0222 & ~022 = 0200, while "o+t"
  // under 07777 still sets 01000.
  mode_t umask_bits;
  mode_t result;
  // Bits the edits govern, even where the value stays the same: "755" on a file at 06777 reports
  // 07777 although 0400 was already set.
  mode_t changed;
};

constexpr bool file = false;
constexpr bool dir = true;

// Edits apply in order and their changed bits add up: "u+x-w" takes 0600 to 0700, then 0500, and
// reports 0100 | 0200 = 0300.
TEST(apply_mode_edits, results_and_changed_bits) {
  const apply_row rows[] = {
      // Numbers govern every bit but a directory's set-ID bits they leave clear.
      {"755", file, 0, 0, 0755, 07777},
      {"755", dir, 0, 0, 0755, 01777},
      {"755", dir, 06000, 0, 06755, 01777},
      {"755", file, 06777, 022, 0755, 07777},  // umask plays no part
      {"4755", file, 0, 0, 04755, 07777},
      {"4755", dir, 0, 0, 04755, 05777},
      {"4755", dir, 02000, 0, 06755, 05777},
      {"7777", file, 0, 0, 07777, 07777},
      {"0000755", file, 0, 0, 0755, 07777},
      {"0", dir, 07777, 0, 06000, 01777},
      // Symbolic: who letters select, no letter means "not in the umask".
      {"u+x", file, 0, 0, 0100, 0100},
      {"+x", file, 0, 022, 0111, 0111},
      {"+w", file, 0, 022, 0200, 0200},
      {"-w", file, 0777, 022, 0577, 0200},
      {"=rw", file, 07777, 022, 0644, 07777},
      {"u=", file, 0755, 0, 0055, 04700},
      {"u=rw,go=r", file, 0, 0, 0644, 07777},
      {"u+x-w", file, 0600, 0, 0500, 0300},
      {"ug=rwx,o=", file, 0007, 0, 0770, 07777},
      // Copying a class: any bit of a kind spreads to every selected class.
      {"g=u", file, 0750, 0, 0770, 02070},
      {"o=g", file, 0754, 0, 0755, 01007},
      {"u=g", file, 0020, 0, 0220, 04700},
      {"g=u", dir, 02750, 0, 02770, 0070},
      {"g+o", file, 0701, 0, 0711, 0010},
      // X: execute only for directories or what some class may execute.
      {"a=rX", file, 0, 0, 0444, 07777},
      {"a=rX", dir, 0, 0, 0555, 01777},
      {"a=rX", file, 0100, 0, 0555, 07777},
      {"a+X", file, 0644, 0, 0644, 0},
      {"a+X", file, 0604, 0, 0604, 0},
      {"a+X", file, 0614, 0, 0715, 0111},
      {"a+X", dir, 0644, 0, 0755, 0111},
      {"a-X", file, 0755, 0, 0644, 0111},
      // Set-ID and sticky bits.
      {"u+s", dir, 0, 0, 04000, 04000},
      {"u+s", dir, 02000, 0, 06000, 04000},
      {"o+s", file, 0644, 0, 0644, 0},
      {"g-s", dir, 06755, 0, 04755, 02000},
      {"a=", dir, 06777, 0, 06000, 01777},
      {"+t", file, 0, 01000, 0, 0},
      {"o+t", file, 0, 07777, 01000, 01000},
  };
  for (const apply_row& r : rows) {
    edits_ptr edits(parse_mode_spec(r.text));
    ASSERT_NE(edits, nullptr) << r.text;
    // No row expects this preset, so leaving changed unwritten fails; merely ORing into it fails
    // on the rows that expect 0.
    mode_t changed = 0123;
    mode_t result = apply_mode_edits(r.old_mode, r.directory, r.umask_bits, edits.get(), &changed);
    EXPECT_EQ(result, r.result) << std::oct << r.text << (r.directory ? " dir" : " file")
                                << " from 0" << r.old_mode << " umask 0" << r.umask_bits
                                << ": got 0" << result;
    EXPECT_EQ(changed, r.changed) << std::oct << r.text << (r.directory ? " dir" : " file")
                                  << " from 0" << r.old_mode << ": changed 0" << changed;
    EXPECT_EQ(apply_mode_edits(r.old_mode, r.directory, r.umask_bits, edits.get(), nullptr),
              r.result);
  }
}

// The file type bits are dropped from the result, so a caller that needs them must keep them
// itself.
TEST(apply_mode_edits, only_the_permission_bits_of_the_old_mode_count) {
  edits_ptr edits(parse_mode_spec("u+x"));
  ASSERT_NE(edits, nullptr);
  EXPECT_EQ(apply_mode_edits(S_IFREG | 0644, false, 0, edits.get(), nullptr), 0744u);
}

// A number names 01777 plus the set-ID bits it sets: 4755 gives 04000 | 01777 = 05777. Symbolic
// letters are cut to the selected classes: "ug=st" asks for 07000, of which 06770 leaves 06000
// named.
TEST(parse_mode_spec, compiles_directives_in_text_order) {
  struct row {
    const char* text;
    // Rows fill at most two entries; the zeroed remainder has operator_char 0, which ends the loop
    // below.
    mode_edit expected[3];
  } rows[] = {
      {"4755", {{'=', edit_plain, 07777, 04755, 05777}}},
      {"0644", {{'=', edit_plain, 07777, 0644, 01777}}},
      {"g=u", {{'=', edit_copy_class, 02070, 0700, 0}}},
      {"ao+rX", {{'+', edit_exec_if_any, 07777, 0444, 0444}}},
      {"+x-s", {{'+', edit_plain, 0, 0111, 0111}, {'-', edit_plain, 0, 06000, 06000}}},
      {"ug=st,o-", {{'=', edit_plain, 06770, 07000, 06000}, {'-', edit_plain, 01007, 0, 0}}},
      {"=", {{'=', edit_plain, 0, 0, 0}}},
  };
  for (const row& r : rows) {
    edits_ptr edits(parse_mode_spec(r.text));
    ASSERT_NE(edits, nullptr) << r.text;
    std::size_t i = 0;
    for (; r.expected[i].operator_char != 0; i++) {
      const mode_edit& got = edits.get()[i];
      const mode_edit& want = r.expected[i];
      ASSERT_NE(got.edit_kind, edit_end) << r.text << " ends early at " << i;
      EXPECT_EQ(got.operator_char, want.operator_char) << r.text << " #" << i;
      EXPECT_EQ(got.edit_kind, want.edit_kind) << r.text << " #" << i;
      EXPECT_EQ(got.who_bits, want.who_bits) << std::oct << r.text << " #" << i;
      EXPECT_EQ(got.perm_bits, want.perm_bits) << std::oct << r.text << " #" << i;
      EXPECT_EQ(got.named_bits, want.named_bits) << std::oct << r.text << " #" << i;
    }
    // Here i is the number of expected entries, so a surplus edit is caught.
    EXPECT_EQ(edits.get()[i].edit_kind, edit_end) << r.text;
  }
}

// 10000 is one above the limit of 07777, a comma needs a clause on both sides, and a copied class
// cannot be combined with permission letters or a second class.
TEST(parse_mode_spec, rejects_invalid_texts) {
  const char* invalid[] = {
      "10000", "17777", "77777", "8", "9", "79", "0x1", "75a", "755 ", "-1",
      "", ",", "u", "ua", "x", "rw", "u=rw,,g=r", "u+x,", ",u+x", "u=gx",
      "u=ru", "u=ug", "+rwxz", "u+Xg", "a+r w", " u+x", "U+x", "u+R",
  };
  for (const char* text : invalid)
    EXPECT_EQ(edits_ptr(parse_mode_spec(text)), nullptr) << '"' << text << '"';
}

}  // namespace
