// The metalog's names and lines, and the names -U accepts for accounts
// that exist only elsewhere: install's own routines, called directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "install/metalog.h"
#include "install/unprivileged.h"

namespace {

// Takes a malloc'd result of the routines under test.
std::string owned(char* text) {
  // The holder frees the text after the returned copy is made; a null pointer is never passed to
  // free.
  std::unique_ptr<char, decltype(&std::free)> hold(text, &std::free);
  // Null becomes the text "(null)", so a table row can expect a failure like any other result.
  return text != nullptr ? std::string(text) : std::string("(null)");
}

TEST(metalog_names, made_absolute_and_resolved_by_their_text) {
  struct row {
    const char* start;
    const char* name;
    const char* want;
  };
  // Dot-dot removes the preceding component purely in the text: from /work/sub,
  // "../stage/../stage/x" goes to /work, enters stage, leaves it and enters it again, giving
  // /work/stage/x. At the root it has nothing to remove. A null start is enough for an absolute
  // name, but a relative one then gives null.
  const row rows[] = {
      {"/work", "stage/usr/bin/prog", "/work/stage/usr/bin/prog"},
      {"/work", "/abs//x///y/", "/abs/x/y"},
      {"/work", "./a/./b/.", "/work/a/b"},
      {"/work/sub", "../stage/../stage/x", "/work/stage/x"},
      {"/", "..", "/"},
      {"/work", "../../../../etc", "/etc"},
      {"/work", ".", "/work"},
      {"/", "a", "/a"},
      {"/work", "a..b/.c/..d", "/work/a..b/.c/..d"},
      {nullptr, "/only/absolute", "/only/absolute"},
      {nullptr, "relative", "(null)"},
  };
  for (const row& r : rows)
    EXPECT_EQ(owned(normalised_absolute_name(r.start, r.name)), r.want) << r.start << " " << r.name;
}

TEST(metalog_names, inside_the_staging_directory_by_text) {
  struct row {
    const char* name;
    const char* root;
    const char* want;  // null: outside
  };
  // A shared prefix counts only when it ends at a component boundary, so /stagecoach/x is outside
  // /stage. The root directory itself gives an empty string, which is distinct from null. The root
  // "/" already ends in a slash, so it needs its own rows.
  const row rows[] = {
      {"/stage/usr/bin", "/stage", "usr/bin"},
      {"/stage", "/stage", ""},
      {"/stagecoach/x", "/stage", nullptr},
      {"/stag", "/stage", nullptr},
      {"/other", "/stage", nullptr},
      {"/usr/bin", "/", "usr/bin"},
      {"/", "/", ""},
  };
  for (const row& r : rows) {
    const char* got = name_below(r.name, r.root);
    // Null has to be tested apart from the string comparison, because an empty result means the
    // root itself and not a failure.
    if (r.want == nullptr)
      EXPECT_EQ(got, nullptr) << r.name << " in " << r.root;
    else
      EXPECT_STREQ(got, r.want) << r.name << " in " << r.root;
  }
}

TEST(metalog_names, written_with_every_special_byte_escaped) {
  struct row {
    std::string below;
    std::string want;
  };
  // Escapes are a backslash and three octal digits per byte: a space is 32, hence \040, and the
  // two bytes of a UTF-8 accented letter become \303\251. The backslash is escaped too, as \134,
  // so that it cannot be mistaken for the start of an escape.
  const row rows[] = {
      {"", "."},
      {"usr/bin/prog", "./usr/bin/prog"},
      {"a b\tc\nd", "./a\\040b\\011c\\012d"},
      {"back\\slash#hash", "./back\\134slash\\043hash"},
      {"*?[=", "./\\052\\077\\133\\075"},
      {"]~!{}-_.,;:'\"", "./]~!{}-_.,;:'\""},
      {"\x7f\x80\xff\x01", "./\\177\\200\\377\\001"},
      {"caf\xc3\xa9", "./caf\\303\\251"},
  };
  for (const row& r : rows) EXPECT_EQ(owned(metalog_entry_name(r.below.c_str())), r.want) << r.want;
}

TEST(metalog_lines, carry_what_each_type_records) {
  struct stat st {};
  st.st_size = 12345;
  st.st_mtim = {1700000000, 123456789};
  // The fields are the name, whether the number is known, and the number. A null name drops the
  // uname or gname word, and false drops the uid or gid word.
  const recorded_account root{"root", true, 0};
  EXPECT_EQ(owned(metalog_line("usr/bin/prog", false, root, root, 04755, st)),
            "./usr/bin/prog type=file uname=root uid=0 gname=root gid=0 mode=4755 size=12345 "
            "time=1700000000.123456789\n");
  // Nanoseconds always in nine digits; names and numbers alone.
  st.st_mtim = {5, 7};
  // The owner's 0 is only a filler here, since its flag is false: the line must not claim uid=0
  // for builder.
  EXPECT_EQ(owned(metalog_line("f", false, {"builder", false, 0}, {nullptr, true, 4242}, 0644, st)),
            "./f type=file uname=builder gid=4242 mode=644 size=12345 time=5.000000007\n");
  // Before 1970: the seconds with their sign, the nanoseconds as held;
  // the largest numbers whole.
  st.st_mtim = {-5, 7};
  st.st_size = 0;
  // Seconds and nanoseconds are printed side by side, not combined into one decimal value: -5 s
  // plus 7 ns is really -4.999999993, yet the line reads -5.000000007.
  EXPECT_EQ(owned(metalog_line("f", false, root, root, 0, st)),
            "./f type=file uname=root uid=0 gname=root gid=0 mode=0 size=0 time=-5.000000007\n");
  st.st_mtim = {std::numeric_limits<time_t>::min(), 999999999};
  st.st_size = std::numeric_limits<off_t>::max();
  // This number is 2^32 - 2, which would turn negative if it passed through a signed 32-bit type.
  EXPECT_EQ(owned(metalog_line("f", false, {nullptr, true, 4294967294UL}, root, 07777, st)),
            "./f type=file uid=4294967294 gname=root gid=0 mode=7777 size=9223372036854775807 "
            "time=-9223372036854775808.999999999\n");
  // Size and time are set to nonzero values again, so their absence below comes from the directory
  // type and not from empty fields.
  st.st_size = 12345;
  st.st_mtim = {5, 7};
  // A directory's time moves as entries are added: no size, no time.
  EXPECT_EQ(owned(metalog_line("", true, {"daemon", true, 1}, {"odd name", true, 7}, 02775, st)),
            ". type=dir uname=daemon uid=1 gname=odd\\040name gid=7 mode=2775\n");
}

TEST(portable_account_names, as_accounts_elsewhere_are_named) {
  struct row {
    std::string text;
    bool accepted;
  };
  // The length limit is 32 characters without counting one final dollar sign: 32 letters plus "$"
  // pass, while 33 letters fail. The dollar sign is accepted only at the end and after at least
  // one other character, and a dash may not come first.
  const row rows[] = {
      {"builder", true},
      {"www-data", true},
      {"_apt", true},
      {"a.b_c-D9", true},
      {"machine$", true},
      {std::string(32, 'x'), true},
      {std::string(32, 'x') + "$", true},
      {std::string(33, 'x'), false},
      {"", false},
      {"$", false},
      {"-dash", false},
      {"a$b", false},
      {"sp ace", false},
      {"slash/", false},
      {"colon:", false},
      {"caf\xc3\xa9", false},
  };
  for (const row& r : rows) EXPECT_EQ(portable_account_name(r.text.c_str()), r.accepted) << r.text;
}

}  // namespace
