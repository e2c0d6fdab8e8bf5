/*
 * Checks how a backup's name is chosen and how a word or VERSION_CONTROL picks the kind of backup.
 * The naming tests fill a temporary directory and compare the name returned for a file in it, with
 * listings that are missing, forbidden or cut short as well as ordinary ones. The code under test
 * depends on process-wide state (the suffix, the directory reader, the environment), so a fixture
 * or a scoped object puts it back afterwards. Cases that end the process or need another user run
 * in a child, whose output and exit status the parent checks.
 */
#include "support/backup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "support/diagnostics.h"
#include "support/file_names.h"

namespace {

// The name from make_backup_name has to be freed by its caller, so the text is copied into a
// string first.
std::string backup_name(const std::string& file_name, backup_kind kind) {
  char* name = make_backup_name(file_name.c_str(), kind);
  std::string result = name;
  free(name);
  return result;
}

class backup_name_test : public harness::temp_dir_test {
 protected:
  void TearDown() override {
    // The suffix is a global that some tests change; left as it was, it would alter the names
    // expected by the next test.
    backup_suffix = "~";
    harness::temp_dir_test::TearDown();
  }
  void create_all(const std::vector<std::string>& names) {
    for (const std::string& name : names) write_file(name, "");
  }
};

struct numbered_case {
  std::vector<std::string> present;
  backup_kind kind;
  std::string expected;  // for the file f
};

TEST_F(backup_name_test, numbered_and_existing_names) {
  // Numbers count by value, not as text: f.~9~ and f.~10~, created in either order, give f.~11~. A
  // number with a leading zero is no backup number, so with only f.~01~ and ff.~4~ present,
  // backup_numbered_if_any falls back to f~.
  const numbered_case cases[] = {
      {{}, backup_numbered, "f.~1~"},
      {{"f", "f.~1~", "f.~7~"}, backup_numbered, "f.~8~"},
      {{"f.~7~", "f.~1~"}, backup_numbered, "f.~8~"},
      {{"f.~9~"}, backup_numbered, "f.~10~"},
      {{"f.~99~"}, backup_numbered, "f.~100~"},
      {{"f.~10~", "f.~9~"}, backup_numbered, "f.~11~"},
      {{"f.~9~", "f.~10~"}, backup_numbered, "f.~11~"},
      {{"f.~3~", "f.~12~", "f.~5~", "f.~11~", "f.~2~"}, backup_numbered, "f.~13~"},
      {{"f.~199~", "f.~200~", "f.~1999~", "f.~99~"}, backup_numbered, "f.~2000~"},
      // Longer than the room reserved at first: the buffer has to grow.
      {{"f.~123456789012~"}, backup_numbered, "f.~123456789013~"},
      {{"f.~999999999999~"}, backup_numbered, "f.~1000000000000~"},
      // None of these is a numbered backup of f.
      {{"f.~01~", "f.~1", "f.~1~x", "f.~~", "ff.~3~", "f.~2x~", "f~", "f.~3~~"},
       backup_numbered,
       "f.~1~"},
      {{}, backup_numbered_if_any, "f~"},
      {{"f.~01~", "ff.~4~"}, backup_numbered_if_any, "f~"},
      {{"f.~2~"}, backup_numbered_if_any, "f.~3~"},
      {{"f.~2~"}, backup_simple, "f~"},
  };
  for (const numbered_case& c : cases) {
    SCOPED_TRACE("expecting " + c.expected);
    // The pointer difference is the index of the case. A directory for each case keeps the files
    // of an earlier one from raising the number expected here.
    const std::string sub = "case" + std::to_string(&c - cases);
    make_dir(sub);
    for (const std::string& name : c.present) write_file(sub + "/" + name, "");
    EXPECT_EQ(backup_name(path(sub + "/f"), c.kind), path(sub + "/" + c.expected));
  }
}

TEST_F(backup_name_test, highest_number_wins_in_any_directory_order) {
  // Forty names: the directory will not hand them out in numeric order.
  for (int i = 40; i >= 1; --i) write_file("f.~" + std::to_string(i) + "~", "");
  EXPECT_EQ(backup_name(path("f"), backup_numbered), path("f.~41~"));
}

TEST_F(backup_name_test, scans_the_directory_of_the_name) {
  create_all({"f.~5~"});
  make_dir("sub");
  write_file("sub/f.~2~", "");
  // The names below are relative, so the test directory must be the current one.
  ASSERT_EQ(chdir(dir().c_str()), 0);
  EXPECT_EQ(backup_name("f", backup_numbered), "f.~6~");
  // The f.~5~ next to sub does not count here: sub holds only f.~2~, hence 3. The directory part
  // comes back as it was given, a leading "./" included.
  EXPECT_EQ(backup_name("sub/f", backup_numbered), "sub/f.~3~");
  EXPECT_EQ(backup_name("./sub/f", backup_numbered_if_any), "./sub/f.~3~");
}

TEST_F(backup_name_test, unreadable_directory_counts_as_no_backups) {
  EXPECT_EQ(backup_name(path("missing/f"), backup_numbered), path("missing/f.~1~"));
  EXPECT_EQ(backup_name(path("missing/f"), backup_numbered_if_any), path("missing/f~"));
}

// A directory that can be searched but not listed: the existing backups
// must still be found, or the backup's rename would destroy one of them.
TEST_F(backup_name_test, unlistable_directory_hides_no_backup) {
  struct listing_case {
    std::vector<std::string> present;
    backup_kind kind;
    std::string expected;
  };
  const listing_case cases[] = {
      {{}, backup_numbered, "d/f.~1~"},
      {{}, backup_numbered_if_any, "d/f~"},
      {{"d/f.~1~", "d/f.~2~"}, backup_numbered, "d/f.~3~"},
      {{"d/f.~1~"}, backup_numbered_if_any, "d/f.~2~"},
  };
  for (const listing_case& c : cases) {
    // The case before left its backups in d, which would change the number found in this one.
    std::system(("rm -rf " + path("d")).c_str());
    make_dir("d");
    create_all(c.present);
    give_to_unprivileged();
    // Write and search permission without read: names in d can be looked up but not listed. This
    // comes after the files are made and handed over, and the child must be unprivileged because
    // root is not held back by these bits.
    ASSERT_EQ(chmod(path("d").c_str(), 0300), 0);
    const std::string file = path("d/f");
    harness::child_result r = harness::run_in_child(
        [&] {
          if (opendir(path("d").c_str()) != nullptr) return 4;  // not unlistable after all
          const std::string name = backup_name(file, c.kind);
          // The child cannot set a variable of the parent, so the name travels back through its
          // standard output.
          std::printf("%s", name.c_str());
          return 0;
        },
        {.unprivileged = true});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, path(c.expected)) << c.expected;
  }
}

// Hands out the first `good` entries of a directory, then fails as a
// disk error would, while the object lives.
class failing_reader {
 public:
  explicit failing_reader(int good) {
    left_ = good;
    // Replaces the global reader that the backup code calls for each directory entry. A plain
    // function carries no object, which is why the count it needs is static and only one
    // failing_reader should live at a time.
    read_dir_entry = read;
  }
  ~failing_reader() { read_dir_entry = readdir; }
  // A copy's destructor would put readdir back while the first object was still meant to be
  // failing.
  failing_reader(const failing_reader&) = delete;
  failing_reader& operator=(const failing_reader&) = delete;

 private:
  static dirent* read(DIR* dir) {
    if (left_-- > 0) return readdir(dir);
    // readdir returns null both at the end of a directory and on an error; only errno tells the
    // two apart.
    errno = EIO;
    return nullptr;
  }
  static inline int left_ = 0;
};

// A listing cut short may have missed the highest number: the next free
// one is then found by trying names, never by taking one that exists.
TEST_F(backup_name_test, read_error_in_the_listing_reuses_no_backup) {
  create_all({"f", "f.~1~", "f.~2~", "f.~3~", "g", "g.~9~"});
  for (int good : {0, 1, 3}) {
    SCOPED_TRACE("entries read before the error: " + std::to_string(good));
    // The allowance is not refilled between the four calls below. The first call uses it up, so
    // those for g fail at their first read and never see g.~9~.
    failing_reader reader(good);
    // Names 1 to 3 exist, so 4 is right whether or not the part that was read showed f.~3~.
    EXPECT_EQ(backup_name(path("f"), backup_numbered), path("f.~4~"));
    EXPECT_EQ(backup_name(path("f"), backup_numbered_if_any), path("f.~4~"));
    // Without f.~1~ the names tried find nothing; the name is still new.
    EXPECT_EQ(backup_name(path("g"), backup_numbered), path("g.~1~"));
    EXPECT_EQ(backup_name(path("g"), backup_numbered_if_any), path("g~"));
  }
}

TEST_F(backup_name_test, simple_suffix_is_configurable) {
  backup_suffix = ".orig.backup";
  create_all({"f.~3~"});
  // A simple backup ignores f.~3~, while the last check below, for a numbered one if any exist,
  // goes on from it to 4.
  EXPECT_EQ(backup_name(path("f"), backup_simple), path("f.orig.backup"));
  EXPECT_EQ(backup_name(path("g"), backup_numbered_if_any), path("g.orig.backup"));
  EXPECT_EQ(backup_name(path("f"), backup_numbered_if_any), path("f.~4~"));
}

TEST_F(backup_name_test, over_long_names_are_cut_to_the_name_limit) {
  const std::string a255(255, 'a');
  const std::string b250(250, 'b');
  // With ".~1~" this name would take 256 bytes, one over the limit of 255, so the expected name
  // has a bare "~" instead and takes 253.
  const std::string c252(252, 'c');
  // The 256-byte component loses its last name byte to make room.
  EXPECT_EQ(backup_name(path(a255), backup_simple), path(a255.substr(0, 254) + "~"));
  EXPECT_EQ(backup_name(path(c252), backup_numbered), path(c252 + "~"));
  backup_suffix = ".orig.backup";
  // 250 bytes and the 12 of the suffix make 262, too long, so "~" stands in for the suffix. The
  // 243 bytes used further down make exactly 255 with it and keep it whole.
  EXPECT_EQ(backup_name(path(b250), backup_simple), path(b250 + "~"));
  // Short enough: left alone.
  const std::string d243(243, 'd');
  EXPECT_EQ(backup_name(path(d243), backup_simple), path(d243 + ".orig.backup"));
}

TEST(backup_kind_from_word, words_and_default) {
  EXPECT_EQ(backup_kind_from_word("ctx", nullptr), backup_numbered_if_any);
  EXPECT_EQ(backup_kind_from_word("ctx", ""), backup_numbered_if_any);
  EXPECT_EQ(backup_kind_from_word("ctx", "nu"), backup_numbered);
  EXPECT_EQ(backup_kind_from_word("ctx", "s"), backup_simple);
  EXPECT_EQ(backup_kind_from_word("ctx", "nil"), backup_numbered_if_any);
  EXPECT_EQ(backup_kind_from_word("ctx", "t"), backup_numbered);
  EXPECT_EQ(backup_kind_from_word("ctx", "off"), backup_none);
}

// Sets VERSION_CONTROL (null: unsets it) for the lifetime of the object.
class version_control_env {
 public:
  explicit version_control_env(const char* value) {
    // The old value is copied because the pointer from getenv may not outlive the setenv below.
    // had_ tells a variable that was set but empty from one that was not set at all.
    if (const char* old = getenv("VERSION_CONTROL")) saved_ = old, had_ = true;
    if (value != nullptr) {
      setenv("VERSION_CONTROL", value, 1);
    } else {
      unsetenv("VERSION_CONTROL");
    }
  }
  ~version_control_env() {
    if (had_) {
      setenv("VERSION_CONTROL", saved_.c_str(), 1);
    } else {
      unsetenv("VERSION_CONTROL");
    }
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(backup_kind_from_option, word_first_then_environment) {
  {
    version_control_env env(nullptr);
    EXPECT_EQ(backup_kind_from_option("ctx", nullptr), backup_numbered_if_any);
    EXPECT_EQ(backup_kind_from_option("ctx", "never"), backup_simple);
  }
  {
    version_control_env env("");
    // A variable that is set but empty gives the same default as one that is not set.
    EXPECT_EQ(backup_kind_from_option("ctx", nullptr), backup_numbered_if_any);
  }
  {
    version_control_env env("numbered");
    EXPECT_EQ(backup_kind_from_option("ctx", nullptr), backup_numbered);
    // An empty word counts as no word, so the environment decides; the real word in the next check
    // overrides it.
    EXPECT_EQ(backup_kind_from_option("ctx", ""), backup_numbered);
    EXPECT_EQ(backup_kind_from_option("ctx", "simple"), backup_simple);
  }
}

// Follows the first line of each bad-word message. Words of the same kind share a line, as
// list_valid_arguments groups neighbours with equal values.
constexpr const char* valid_list =
    "Valid arguments are:\n"
    "  - `none', `off'\n"
    "  - `simple', `never'\n"
    "  - `existing', `nil'\n"
    "  - `numbered', `t'\n";

struct bad_word_case {
  const char* word;
  const char* env;  // VERSION_CONTROL; the word is then given as null
  std::string first_line;
};

TEST(backup_kind_from_option, bad_words_are_reported_then_the_hook_runs) {
  // In each case either the word or the environment is bad, and the message names the one at
  // fault. An apostrophe in the word is escaped with a backslash, since the message itself uses it
  // as the closing quote.
  const bad_word_case cases[] = {
      {"foo", nullptr, "prog: invalid argument `foo' for `backup type'\n"},
      {"n", nullptr, "prog: ambiguous argument `n' for `backup type'\n"},
      {"it's", nullptr, "prog: invalid argument `it\\'s' for `backup type'\n"},
      {nullptr, "bogus", "prog: invalid argument `bogus' for `$VERSION_CONTROL'\n"},
  };
  for (const bad_word_case& c : cases) {
    SCOPED_TRACE(c.first_line);
    // The hook ends the process, so the call needs a child. Settings changed there, the hook
    // included, do not reach the parent's later tests.
    harness::child_result r = harness::run_in_child([&c] {
      version_control_env env(c.env);
      bad_argument_exit_hook = [] {
        fputs("hook\n", stderr);
        // Status 7 can only come from the hook; had the call returned, the child would have ended
        // with 0.
        exit(7);
      };
      backup_kind_from_option("backup type", c.word);
      return 0;
    });
    EXPECT_EQ(r.exit_status, 7);
    EXPECT_EQ(r.err, c.first_line + valid_list + "hook\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(backup_kind_from_word, bad_word_without_hook_still_ends_the_process) {
  harness::child_result r = harness::run_in_child([] {
    bad_argument_exit_hook = nullptr;
    // With no hook set, this is the status the process is expected to end with, again distinct
    // from the 0 of a call that returned.
    failure_exit_status = 1;
    backup_kind_from_word("backup type", "bogus");
    return 0;
  });
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, std::string("prog: invalid argument `bogus' for `backup type'\n") + valid_list);
}

}  // namespace
