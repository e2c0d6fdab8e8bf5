// When source and destination are one file, and the overwrite questions.
#include "copy_engine/same_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "copy_engine/copy.h"
#include "copy_test_support.h"

namespace copy_engine_tests {
namespace {

class same_file : public copy_test {};

struct same_file_case {
  const char* label;
  std::function<void()> make;
  const char* source;
  const char* dest;
  backup_kind backup;
  bool allowed;
};

// With install's settings, by case: refused ones leave every name as it
// was; allowed ones give the destination name a new inode with the data.
TEST_F(same_file, install_settings_refuse_only_what_would_destroy_the_source) {
  auto file_f = [this] { write_file("f", "source data\n"); };
  auto hard_links = [this] {
    write_file("f", "source data\n");
    ASSERT_EQ(link("f", "g"), 0);
  };
  auto dest_links_to_source = [this] {
    write_file("f", "source data\n");
    ASSERT_EQ(symlink("f", "l"), 0);
  };
  auto in_dir = [this] {
    make_dir("d");
    write_file("d/f", "source data\n");
  };
  const same_file_case cases[] = {
      {"same name", file_f, "f", "f", backup_none, false},
      {"same name, backups", file_f, "f", "f", backup_simple, false},
      {"one entry, two spellings", in_dir, "d/f", "d/./f", backup_none, false},
      {"one entry, two spellings, backups", in_dir, "d/f", "d/./f", backup_numbered, false},
      {"two hard links", hard_links, "f", "g", backup_none, true},
      {"two hard links, backups", hard_links, "f", "g", backup_simple, true},
      {"destination is a link to the source", dest_links_to_source, "f", "l", backup_none, true},
      {"source is a link to the destination", dest_links_to_source, "l", "f", backup_none, false},
      {"source is a link to the destination, backups", dest_links_to_source, "l", "f",
       backup_simple, false},
  };
  for (const same_file_case& c : cases) {
    SCOPED_TRACE(c.label);
    harness::remove_tree(dir() + "/d");
    for (const char* name : {"f", "g", "l", "f~", "g~"}) unlink(name);
    c.make();
    struct stat source_before = stat_of(c.source);
    struct stat dest_before = lstat_of(c.dest);

    copy_options o = install_record();
    o.backup_type = c.backup;
    copy_result r = copy_now(c.source, c.dest, o);

    EXPECT_EQ(r.ok, c.allowed);
    EXPECT_FALSE(r.into_self);
    EXPECT_EQ(read_file(c.source), "source data\n");
    if (c.allowed) {
      EXPECT_EQ(r.err, "");
      struct stat dest_after = lstat_of(c.dest);
      EXPECT_TRUE(S_ISREG(dest_after.st_mode));
      EXPECT_NE(dest_after.st_ino, source_before.st_ino);
      EXPECT_EQ(read_file(c.dest), "source data\n");
      EXPECT_EQ(stat_of(c.source).st_ino, source_before.st_ino);
      if (c.backup != backup_none) {
        // The old destination name went to the backup, still the source's inode.
        EXPECT_EQ(lstat_of(std::string(c.dest) + "~").st_ino, dest_before.st_ino);
      }
    } else {
      EXPECT_EQ(r.err,
                "prog: `" + std::string(c.source) + "' and `" + c.dest + "' are the same file\n");
      EXPECT_EQ(lstat_of(c.dest).st_ino, dest_before.st_ino);
      EXPECT_EQ(lstat_of(c.dest).st_mode, dest_before.st_mode);
      EXPECT_FALSE(exists(std::string(c.dest) + "~"));
      EXPECT_FALSE(exists("f~"));
    }
  }
}

// A hard link that already exists is success with nothing done.
TEST_F(same_file, hard_link_mode_onto_the_same_file_does_nothing) {
  write_file("f", "data");
  ASSERT_EQ(link("f", "g"), 0);
  copy_options o = copy_record();
  o.hard_link = true;
  copy_result r = copy_now("f", "g", o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stat_of("g").st_ino, stat_of("f").st_ino);
  EXPECT_EQ(stat_of("f").st_nlink, 2u);
}

// Moving one name of a file onto another name of it only drops the source name.
TEST_F(same_file, move_onto_another_hard_link_removes_the_source_name) {
  write_file("f", "data");
  ASSERT_EQ(link("f", "g"), 0);
  ino_t inode = stat_of("f").st_ino;
  copy_options o = copy_record();
  o.move_mode = true;
  o.verbose = true;
  copy_result r = copy_now("f", "g", o, {.move_done_before = false});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.move_done);
  EXPECT_EQ(r.out, "removed `f'\n");
  EXPECT_FALSE(exists("f"));
  EXPECT_EQ(stat_of("g").st_ino, inode);
  EXPECT_EQ(read_file("g"), "data");
}

// Links copied as links: two links are one only when they are one entry.
TEST_F(same_file, links_not_followed_are_the_same_only_as_one_entry) {
  ASSERT_EQ(symlink("target", "l1"), 0);
  ASSERT_EQ(symlink("target", "l2"), 0);
  copy_options o = copy_record();
  o.link_following = follow_never;

  copy_result same = copy_now("l1", "./l1", o);
  EXPECT_FALSE(same.ok);
  EXPECT_EQ(same.err, "prog: `l1' and `./l1' are the same file\n");

  ASSERT_EQ(unlink("l2"), 0);
  ASSERT_EQ(symlink("other", "l2"), 0);
  copy_result other = copy_now("l1", "l2", o);
  EXPECT_TRUE(other.ok) << other.err;
  EXPECT_EQ(link_target("l2"), "target");
}

struct backup_clash_case {
  const char* label;
  const char* source;  // how the source is named
  bool move;
  bool source_is_link;  // f~ is a symbolic link, copied as one (links not followed)
  const char* message;
};

// The backup rename would replace the source. Refused whether the source
// is named exactly as the backup, spelled differently, or reached through
// a link, and when the source is itself a link taken as one; nothing is
// renamed or written.
TEST_F(same_file, backup_that_would_destroy_the_source_is_refused) {
  const backup_clash_case cases[] = {
      {"backup name itself", "f~", false, false,
       "prog: backing up `f' would destroy source;  `f~' not copied\n"},
      {"backup name itself, moving", "f~", true, false,
       "prog: backing up `f' would destroy source;  `f~' not moved\n"},
      {"another spelling", "./f~", false, false,
       "prog: backing up `f' would destroy source;  `./f~' not copied\n"},
      {"link to the backup name", "l", false, false,
       "prog: backing up `f' would destroy source;  `l' not copied\n"},
      {"source link spelled differently", "./f~", false, true,
       "prog: backing up `f' would destroy source;  `./f~' not copied\n"},
      {"source link spelled differently, moving", "./f~", true, true,
       "prog: backing up `f' would destroy source;  `./f~' not moved\n"},
  };
  for (const backup_clash_case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file("f", "old destination");
    unlink("f~");
    if (c.source_is_link) {
      ASSERT_EQ(symlink("elsewhere", "f~"), 0);
    } else {
      write_file("f~", "source data");
    }
    unlink("l");
    ASSERT_EQ(symlink("f~", "l"), 0);
    ino_t dest_inode = lstat_of("f").st_ino;
    ino_t source_inode = lstat_of("f~").st_ino;

    copy_options o = c.move || c.source_is_link ? copy_record() : install_record();
    if (c.source_is_link) o.link_following = follow_never;
    o.backup_type = backup_simple;
    o.move_mode = c.move;
    copy_result r = copy_now(c.source, "f", o);

    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.move_done);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(lstat_of("f").st_ino, dest_inode);
    EXPECT_EQ(read_file("f"), "old destination");
    EXPECT_EQ(lstat_of("f~").st_ino, source_inode);
    if (c.source_is_link) {
      EXPECT_EQ(link_target("f~"), "elsewhere");
    } else {
      EXPECT_EQ(read_file("f~"), "source data");
    }
  }
}

// With backups but no clash the old destination is kept under the backup name.
TEST_F(same_file, backup_of_another_file_is_made) {
  write_file("f", "old destination");
  write_file("f~", "older backup");
  write_file("s", "source data");
  copy_options o = install_record();
  o.backup_type = backup_simple;
  copy_result r = copy_now("s", "f", o);
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(read_file("f"), "source data");
  EXPECT_EQ(read_file("f~"), "old destination");
}

struct prompt_case {
  mode_t mode;
  const char* shown;
};

// The question names the destination; for an unwritable one it adds the
// mode in octal and in the long-listing letters. Asked as the
// unprivileged user, for whom the root-owned files are unwritable.
TEST_F(same_file, prompt_shows_the_mode_of_an_unwritable_destination) {
  const prompt_case cases[] = {
      {0444, "0444 (r--r--r--)"},  {04755, "4755 (rwsr-xr-x)"}, {02644, "2644 (rw-r-Sr--)"},
      {01644, "1644 (rw-r--r-T)"}, {07000, "7000 (--S--S--T)"}, {06111, "6111 (--s--s--x)"},
      {01001, "1001 (--------t)"}, {0, "0000 (---------)"},
  };
  std::string expected;
  for (const prompt_case& c : cases) {
    std::string name = "m" + std::to_string(c.mode);
    write_file(name, "");
    ASSERT_EQ(chmod(path(name).c_str(), c.mode), 0);
    expected += "prog: try to overwrite `" + name + "', overriding mode " + c.shown + "? ";
  }
  write_file("open", "");
  ASSERT_EQ(chmod(path("open").c_str(), 0666), 0);
  expected += "prog: overwrite `open'? ";

  child_result r = harness::run_in_child(
      [&] {
        for (const prompt_case& c : cases) {
          std::string name = "m" + std::to_string(c.mode);
          struct stat st;
          if (stat(name.c_str(), &st) != 0) return 1;
          prompt_overwrite(name.c_str(), &st);
        }
        struct stat st;
        if (stat("open", &st) != 0) return 1;
        prompt_overwrite("open", &st);
        return 0;
      },
      {.unprivileged = true});
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, expected);
}

// In move mode the overwrite policy can leave the destination alone; the
// move is then done as far as the caller is concerned.
TEST_F(same_file, move_policy_decides_about_an_existing_destination) {
  struct policy_case {
    const char* label;
    overwrite_policy policy;
    const char* answer;
    bool moved;
    const char* question;
  };
  const policy_case cases[] = {
      {"never", overwrite_never, nullptr, false, ""},
      {"ask, no", overwrite_ask, "n\n", false, "prog: overwrite `g'? "},
      {"ask, yes", overwrite_ask, "yes\n", true, "prog: overwrite `g'? "},
      {"ask, end of input", overwrite_ask, "", false, "prog: overwrite `g'? "},
      {"unset, not a terminal", overwrite_unset, nullptr, true, ""},
  };
  for (const policy_case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file("f", "source");
    write_file("g", "destination");
    copy_options o = copy_record();
    o.move_mode = true;
    o.overwrite_mode = c.policy;
    copy_result r = copy_now("f", "g", o, {.move_done_before = false, .input = c.answer});
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(r.move_done);
    EXPECT_EQ(r.err, c.question);
    EXPECT_EQ(read_file("g"), c.moved ? "source" : "destination");
    EXPECT_EQ(exists("f"), !c.moved);
  }
}

// With a terminal on standard input, a move asks about an unwritable
// destination even without a policy, and only then.
TEST_F(same_file, move_asks_about_an_unwritable_destination_on_a_terminal) {
  write_file("f", "source");
  write_file("g", "destination");
  give_to_unprivileged();
  ASSERT_EQ(chown(path("g").c_str(), 0, 0), 0);  // unwritable for the mover
  ASSERT_EQ(chmod(path("g").c_str(), 0644), 0);
  copy_options o = copy_record();
  o.move_mode = true;
  o.input_is_terminal = true;
  o.running_as_superuser = false;
  copy_result r = copy_in_child("f", "g", o, true, {.input = "n\n"});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_TRUE(r.move_done);
  EXPECT_EQ(r.err, "prog: try to overwrite `g', overriding mode 0644 (rw-r--r--)? ");
  EXPECT_EQ(read_file("g"), "destination");

  // A writable destination is replaced without a question.
  ASSERT_EQ(chown(path("g").c_str(), harness::unprivileged_uid, harness::unprivileged_gid), 0);
  copy_result writable = copy_in_child("f", "g", o, true, {.input = "n\n"});
  EXPECT_TRUE(writable.ok) << writable.err;
  EXPECT_EQ(writable.err, "");
  EXPECT_EQ(read_file("g"), "source");
  EXPECT_FALSE(exists("f"));
}

}  // namespace
}  // namespace copy_engine_tests
