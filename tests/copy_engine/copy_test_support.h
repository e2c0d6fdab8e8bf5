// Drives copy_to_destination on real files: the options records of the
// tests, and calls with standard streams redirected in-process or in a
// forked (possibly unprivileged) child.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "copy_engine/copy.h"
#include "harness/harness.h"
#include "install/command_line.h"
#include "support/diagnostics.h"
#include "support/hash_set.h"

namespace copy_engine_tests {

// The record as install fills it before reading its options: install's
// own routine, so that the engine's tests follow any change to it.
inline copy_options install_record() {
  copy_options o{};
  init_copy_options(&o);
  return o;
}

// A general copy: the caller's links followed, none inside trees; special
// files recreated as nodes; the source's bits (under the creation mask);
// an existing destination opened and overwritten.
inline copy_options copy_record() {
  copy_options o = install_record();
  o.treat_special_as_regular = false;
  o.link_following = follow_command_line;
  o.remove_dest_first = false;
  o.use_explicit_mode = false;
  o.explicit_mode = 0;
  return o;
}

struct copy_result {
  bool ok = false;
  bool into_self = false;
  bool move_done = false;
  std::string out;
  std::string err;
};

struct call_setup {
  bool dest_known_absent = false;
  bool pass_move_done = true;
  bool move_done_before = false;  // what *move_done holds before the call
  const char* input = nullptr;    // standard input text; null keeps it
};

// Descriptor fd replaced by file while the object lives.
class fd_redirect {
 public:
  fd_redirect(int fd, std::FILE* file) : fd_(fd), saved_(dup(fd)) { dup2(fileno(file), fd); }
  ~fd_redirect() {
    dup2(saved_, fd_);
    close(saved_);
  }
  fd_redirect(const fd_redirect&) = delete;
  fd_redirect& operator=(const fd_redirect&) = delete;

 private:
  int fd_;
  int saved_;
};

// One copy_to_destination call with its standard output and error
// captured (and standard input from setup.input), in this process.
inline copy_result copy_now(const std::string& source, const std::string& dest,
                            const copy_options& options, const call_setup& setup = {}) {
  copy_result r;
  r.into_self = true;  // the engine must clear it
  r.move_done = setup.move_done_before;
  std::FILE* in = std::tmpfile();
  if (!in) std::abort();
  if (setup.input) {
    std::fputs(setup.input, in);
    std::fflush(in);
    std::rewind(in);
  }
  char* saved_name = program_invocation_name;
  program_invocation_name = const_cast<char*>("prog");
  invoked_name = "prog";
  {
    harness::output_capture capture;
    // Keep the standard input's descriptor unless the call is given one.
    fd_redirect from_in(0, setup.input ? in : stdin);
    __fpurge(stdin);
    clearerr(stdin);
    r.ok = copy_to_destination(source.c_str(), dest.c_str(), setup.dest_known_absent, &options,
                               &r.into_self, setup.pass_move_done ? &r.move_done : nullptr);
    __fpurge(stdin);
    clearerr(stdin);
    r.out = capture.out();
    r.err = capture.err();
  }
  program_invocation_name = saved_name;
  std::fclose(in);
  return r;
}

using harness::child_result;

// copy_now in a child; the flags come back through the exit status.
inline copy_result copy_in_child(const std::string& source, const std::string& dest,
                                 const copy_options& options, bool unprivileged,
                                 const call_setup& setup = {}) {
  child_result c = harness::run_in_child(
      [&] {
        copy_result child = copy_now(source, dest, options, setup);
        std::fputs(child.out.c_str(), stdout);
        std::fputs(child.err.c_str(), stderr);
        return (child.ok ? 1 : 0) | (child.into_self ? 2 : 0) | (child.move_done ? 4 : 0);
      },
      {.unprivileged = unprivileged});
  copy_result r;
  if (c.exit_status < 0 || c.exit_status > 7) {
    r.err = "child failed with status " + std::to_string(c.exit_status);
    return r;
  }
  r.ok = c.exit_status & 1;
  r.into_self = c.exit_status & 2;
  r.move_done = c.exit_status & 4;
  r.out = c.out;
  r.err = c.err;
  return r;
}

// A fresh directory, made the working directory, so that names in
// messages are short and exact; and fresh copy bookkeeping per test.
class copy_test : public harness::temp_dir_test {
 protected:
  void SetUp() override {
    harness::temp_dir_test::SetUp();
    ASSERT_EQ(chdir(dir().c_str()), 0);
    free_copied_inode_table();
    init_copied_inode_table();
  }
  void TearDown() override {
    for (hash_set* table : tables_)
      if (table) hash_set_destroy(table);
    free_copied_inode_table();
    harness::temp_dir_test::TearDown();
  }

  // The record given tables of written destinations and seen sources,
  // released with the test.
  copy_options with_tables(copy_options o) {
    create_written_dest_table(&o);
    create_seen_source_table(&o);
    tables_.push_back(o.written_dest_table);
    tables_.push_back(o.seen_source_table);
    return o;
  }

  std::string link_target(const std::string& name) const {
    char buffer[4096];
    ssize_t n = readlink(path(name).c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("<no link>") : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::vector<hash_set*> tables_;
};

}  // namespace copy_engine_tests
