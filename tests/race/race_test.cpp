// Races between install's calls and another process changing the names it
// works on. Each race is made deterministic: a stand-in strip changes the
// copy while install waits for it, or the fault shim runs a command right
// after a chosen call of install returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "race_fixture.h"

namespace {

using race_tests::hook;
using race_tests::observed;
using race_tests::race_test;

// strip leaves a symbolic link to another file where the copy was: the
// times, owner and mode meant for the copy must not reach that file.
TEST_F(race_test, strip_replacing_the_copy_by_a_link_redirects_nothing) {
  const std::vector<std::vector<std::string>> option_sets = {
      {"-m", "4755"},
      {"-p", "-m", "600"},
      {"-o", "nobody", "-g", "nogroup", "-m", "751"},
      {"-p", "-g", "nogroup"},
  };
  for (const auto& options : option_sets) {
    harness::remove_tree(path("w"));
    make_dir("w");
    make_dir("w/bin");
    write_file("w/bin/strip", "#!/bin/sh\nrm -f \"$1\" && ln -s " + path("w/victim") + " \"$1\"\n",
               0755);
    write_file("w/src", "program\n", 0755);
    make_victim("w/victim", false);
    const observed before = observe("w/victim");

    std::vector<std::string> args = {"-s"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {path("w/src"), path("w/dst")});
    harness::run_spec spec =
        harness::program_spec(harness::install_program(), args, "", "install");
    harness::set_env(spec.env, "PATH", path("w/bin") + ":/usr/bin:/bin");
    harness::run_result r = harness::run(spec);

    SCOPED_TRACE(testing::PrintToString(options));
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("`" + path("w/dst") + "'"), std::string::npos) << r.err;
    EXPECT_EQ(observe("w/victim"), before);
    EXPECT_EQ(read_file("w/victim"), "victim\n");
  }
}

// A leading directory that install has just made is swapped for a link to
// another directory before install changes into it: install must not
// follow the link and so must not create anything, or set any mode, there.
TEST_F(race_test, leading_directory_swapped_for_a_link_is_not_entered) {
  struct swap_case {
    std::vector<std::string> args;
    std::string after;    // the call after which the swap is made
    std::string swapped;  // the component, as install names it
    std::string at;       // where it lies, relative to the test directory
  };
  const swap_case cases[] = {
      {{"-D", "src", "a/b/file"}, "mkdir", "a", "a"},
      {{"-D", "src", "a/b/file"}, "mkdir", "b", "a/b"},
      // After install has looked at what it made, before it goes in.
      {{"-D", "src", "a/b/file"}, "lstat", "a", "a"},
      {{"-d", "a/b/c"}, "mkdir", "a", "a"},
      {{"-d", "-m", "1755", "a/b/c"}, "mkdir", "c", "a/b/c"},
      {{"-d", "-o", "nobody", "a/b/c"}, "mkdir", "c", "a/b/c"},
  };
  for (const swap_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " swapping " + c.at + " after " + c.after);
    for (const char* name : {"a", "victim", "moved"}) harness::remove_tree(path(name));
    write_file("src", "data\n");
    make_victim("victim", true);
    const observed before = observe("victim");
    const hook swap{c.after, c.swapped,
                    "mv " + c.swapped + " " + path("moved") + " && ln -s " + path("victim") +
                        " " + c.swapped};

    harness::run_result r = install(c.args, &swap);

    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(lstat_of(c.at).st_mode & S_IFMT, static_cast<mode_t>(S_IFLNK)) << "no swap made";
    EXPECT_FALSE(exists("victim/b")) << r.err;
    EXPECT_FALSE(exists("victim/file")) << r.err;
    EXPECT_EQ(observe("victim"), before) << r.err;
  }
}

// The source is replaced between its status and its opening: the copy is
// refused, nothing is written, and the run says why.
TEST_F(race_test, source_replaced_after_its_status_is_skipped) {
  struct replace_case {
    std::vector<std::string> args;
    int stat_call;  // which status query of src is followed by the swap
  };
  const replace_case cases[] = {
      {{"src", "dst"}, 1},
      {{"-p", "src", "dst"}, 2},  // the first query is install's own, for -p
      {{"-m", "644", "src", "dir"}, 1},
  };
  for (const replace_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    for (const char* name : {"src", "dst", "dir"}) harness::remove_tree(path(name));
    make_dir("dir");
    write_file("src", "first\n");
    write_file("other", "second\n");
    const hook replace{"stat", "src", "cp other src.new && mv src.new src", c.stat_call};

    harness::run_result r = install(c.args, &replace);

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "install: skipping file `src', as it was replaced while being copied\n");
    EXPECT_FALSE(exists("dst"));
    EXPECT_FALSE(exists("dir/src"));
  }
}

// A fifo put in place of a regular source between its status and its
// opening: the open does not wait for a writer, the swap is reported, and
// the old destination (and no backup of it) is all there is afterwards.
TEST_F(race_test, source_replaced_by_a_fifo_leaves_the_destination_alone) {
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{}, {"-b"}, {"-v", "-m", "644"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    for (const char* name : {"src", "dst", "dst~"}) harness::remove_tree(path(name));
    write_file("src", "new\n");
    write_file("dst", "old destination\n", 0640);
    const ino_t inode = lstat_of("dst").st_ino;
    const hook to_fifo{"stat", "src", "rm src && mkfifo src"};
    std::vector<std::string> args = options;
    args.insert(args.end(), {"src", "dst"});

    const time_t started = time(nullptr);
    harness::run_result r = install(args, &to_fifo);

    EXPECT_LE(time(nullptr) - started, 5);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "install: skipping file `src', as it was replaced while being copied\n");
    EXPECT_EQ(read_file("dst"), "old destination\n");
    EXPECT_EQ(lstat_of("dst").st_ino, inode);
    EXPECT_EQ(harness::mode_bits(lstat_of("dst")), 0640u);
    EXPECT_FALSE(exists("dst~"));
  }
}

}  // namespace
