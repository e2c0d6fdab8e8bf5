// Allocation failure swept over every allocation of a run: for each
// scenario the run is repeated with its 1st, 2nd, ... allocation failing
// (once, and from there on for good). Whatever fails, the program must not
// crash, and must either succeed with the full result, or say what went
// wrong ("memory exhausted" or another diagnostic) with its failure status.
// A status 0 with a wrong result, or a failure status without a message,
// is a fault.
//
// QS_EXHAUSTION_STRIDE=k sweeps only every k-th call (and always the first
// and the last few); QS_EXHAUSTION_SCENARIO=name runs one scenario.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "harness/harness.h"

namespace {

struct work_dir {
  std::string root;  // fixed for the scenario, so messages are comparable
  std::string p(const std::string& relative) const { return root + "/" + relative; }
};

using harness::write_fixture;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void make_dir(const std::string& path, mode_t mode = 0755) {
  mkdir(path.c_str(), mode);
  chmod(path.c_str(), mode);
}

// Empty when path is an entry of the given type (S_IFREG, S_IFDIR) with
// this mode, else why not.
std::string check_entry(const std::string& path, mode_t type, mode_t mode) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return path + " missing";
  if ((st.st_mode & S_IFMT) != type)
    return path + (type == S_IFDIR ? " is not a directory" : " is not a regular file");
  if ((st.st_mode & 07777) != mode) {
    char text[64];
    std::snprintf(text, sizeof text, " has mode %04o, not %04o", st.st_mode & 07777, mode);
    return path + text;
  }
  return "";
}

// Empty when path is a regular file with this content and mode, else why not.
std::string check_file(const std::string& path, const std::string& content, mode_t mode) {
  if (std::string why = check_entry(path, S_IFREG, mode); !why.empty()) return why;
  if (read_file(path) != content) return path + " has other content";
  return "";
}

std::string check_dir(const std::string& path, mode_t mode) {
  return check_entry(path, S_IFDIR, mode);
}

// Empty when no hidden temporary of install is left in the directory.
std::string check_no_temporaries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return dir + " cannot be listed";
  std::string found;
  while (const dirent* e = readdir(d))
    if (std::strncmp(e->d_name, ".install-", 9) == 0) found = e->d_name;
  closedir(d);
  return found.empty() ? "" : found + " left behind";
}

// Empty when a and b are the same file.
std::string check_same_inode(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return a + " or " + b + " missing";
  return sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev ? "" : a + " is not " + b;
}

// A long payload, so that copies take more than one buffer.
std::string payload(char seed) { return std::string(200000, seed) + "end"; }

const std::string long_word(310, 'x');

struct scenario {
  std::string name;
  bool install;  // else test
  // {dir} in an argument is replaced by the work directory.
  std::vector<std::string> args;
  std::string locale = "C";
  std::function<void(const work_dir&)> setup = [](const work_dir&) {};
  // Checked whenever the run succeeds: empty when the result is complete.
  std::function<std::string(const work_dir&)> check = [](const work_dir&) { return ""; };
  // Checked whenever the run fails: empty when it left what it must.
  std::function<std::string(const work_dir&)> check_failed = [](const work_dir&) { return ""; };
  bool needs_root = false;
  bool unprivileged = false;  // run as the unprivileged user when root
  // The user 4242 (ID 5000) and the group 4243 (ID 5001) exist: names that
  // look like numbers.
  bool numeric_account_names = false;
};

std::vector<scenario> scenarios() {
  std::vector<scenario> list;
  list.push_back({.name = "install_one_file",
                  .install = true,
                  .args = {"-p", "-m", "644", "src", "dst"},
                  .setup = [](const work_dir& w) { write_fixture(w.p("src"), payload('s'), 0700); },
                  .check = [](const work_dir& w) {
                    std::string why = check_file(w.p("dst"), payload('s'), 0644);
                    struct stat a, b;
                    if (why.empty() && (stat(w.p("src").c_str(), &a) != 0 ||
                                        stat(w.p("dst").c_str(), &b) != 0 ||
                                        a.st_mtim.tv_sec != b.st_mtim.tv_sec))
                      why = "dst lacks the source's time";
                    return why;
                  }});
  list.push_back({.name = "install_into_directory",
                  .install = true,
                  .args = {"a", "sub/b", "c", "dir"},
                  .setup =
                      [](const work_dir& w) {
                        make_dir(w.p("sub"));
                        make_dir(w.p("dir"));
                        write_fixture(w.p("a"), payload('a'));
                        write_fixture(w.p("sub/b"), "b\n");
                        write_fixture(w.p("c"), "");
                      },
                  .check = [](const work_dir& w) {
                    std::string why = check_file(w.p("dir/a"), payload('a'), 0755);
                    if (why.empty()) why = check_file(w.p("dir/b"), "b\n", 0755);
                    if (why.empty()) why = check_file(w.p("dir/c"), "", 0755);
                    return why;
                  }});
  // Normally refused: the second source would overwrite the file the first
  // one just became.
  list.push_back({.name = "install_same_name_twice",
                  .install = true,
                  .args = {"x/a", "y/a", "dir"},
                  .setup =
                      [](const work_dir& w) {
                        for (const char* d : {"x", "y", "dir"}) make_dir(w.p(d));
                        write_fixture(w.p("x/a"), "first\n");
                        write_fixture(w.p("y/a"), "second\n");
                      },
                  .check = [](const work_dir& w) {
                    return check_file(w.p("dir/a"), "first\n", 0755);
                  }});
  list.push_back({.name = "install_numbered_backups",
                  .install = true,
                  .args = {"--backup=numbered", "-v", "a", "b", "dir"},
                  .setup =
                      [](const work_dir& w) {
                        make_dir(w.p("dir"));
                        write_fixture(w.p("a"), "new a\n");
                        write_fixture(w.p("b"), "new b\n");
                        write_fixture(w.p("dir/a"), "old a\n");
                        write_fixture(w.p("dir/a.~1~"), "older a\n");
                        write_fixture(w.p("dir/a.~x~"), "not a backup\n");
                        write_fixture(w.p("dir/b"), "old b\n");
                      },
                  .check = [](const work_dir& w) {
                    std::string why = check_file(w.p("dir/a"), "new a\n", 0755);
                    if (why.empty()) why = check_file(w.p("dir/a.~2~"), "old a\n", 0644);
                    if (why.empty()) why = check_file(w.p("dir/a.~1~"), "older a\n", 0644);
                    if (why.empty()) why = check_file(w.p("dir/b"), "new b\n", 0755);
                    if (why.empty()) why = check_file(w.p("dir/b.~1~"), "old b\n", 0644);
                    return why;
                  }});
  list.push_back({.name = "install_leading_dirs",
                  .install = true,
                  .args = {"-D", "-v", "-m", "600", "src", "a/b/c/dst"},
                  .setup = [](const work_dir& w) { write_fixture(w.p("src"), "data\n"); },
                  .check = [](const work_dir& w) {
                    std::string why = check_dir(w.p("a"), 0755);
                    if (why.empty()) why = check_dir(w.p("a/b"), 0755);
                    if (why.empty()) why = check_dir(w.p("a/b/c"), 0755);
                    if (why.empty()) why = check_file(w.p("a/b/c/dst"), "data\n", 0600);
                    return why;
                  }});
  list.push_back({.name = "install_directories",
                  .install = true,
                  .args = {"-d", "-m", "750", "one/two", "{dir}/abs/three", "four", "{dir}/five"},
                  .check = [](const work_dir& w) {
                    std::string why;
                    for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
                             {"one", 0755}, {"one/two", 0750}, {"abs", 0755},
                             {"abs/three", 0750}, {"four", 0750}, {"five", 0750}}) {
                      if (why.empty()) why = check_dir(w.p(name), mode);
                    }
                    return why;
                  }});
  // Without read permission on the starting directory the work between
  // returns to it is done in child processes.
  list.push_back({.name = "install_directories_from_unreadable_dir",
                  .install = true,
                  .args = {"-d", "p/q", "{dir}/abs", "r", "s/t"},
                  .setup =
                      [](const work_dir& w) {
                        if (harness::running_as_root())
                          chown(w.root.c_str(), harness::unprivileged_uid,
                                harness::unprivileged_gid);
                        chmod(w.root.c_str(), 0311);
                      },
                  .check = [](const work_dir& w) {
                    std::string why;
                    for (const char* name : {"p", "p/q", "abs", "r", "s", "s/t"})
                      if (why.empty()) why = check_dir(w.p(name), 0755);
                    return why;
                  },
                  .unprivileged = true});
  // A name wins over a number: a failed look-up must not turn the name
  // into an ID.
  list.push_back({.name = "install_owner_named_like_a_number",
                  .install = true,
                  .args = {"-o", "4242", "-g", "4243", "src", "dst"},
                  .setup = [](const work_dir& w) { write_fixture(w.p("src"), "owned\n"); },
                  .check = [](const work_dir& w) {
                    std::string why = check_file(w.p("dst"), "owned\n", 0755);
                    struct stat st;
                    if (why.empty() && lstat(w.p("dst").c_str(), &st) == 0 &&
                        (st.st_uid != 5000 || st.st_gid != 5001))
                      why = "dst owned by " + std::to_string(st.st_uid) + ":" +
                            std::to_string(st.st_gid) + ", not by the user and group named 4242 "
                            "and 4243 (5000:5001)";
                    return why;
                  },
                  .needs_root = true,
                  .numeric_account_names = true});
  list.push_back({.name = "install_owner_by_name",
                  .install = true,
                  .args = {"-o", "root", "-g", "root", "-m", "640", "src", "dst"},
                  .setup = [](const work_dir& w) { write_fixture(w.p("src"), "owned\n"); },
                  .check = [](const work_dir& w) {
                    std::string why = check_file(w.p("dst"), "owned\n", 0640);
                    struct stat st;
                    if (why.empty() && (lstat(w.p("dst").c_str(), &st) != 0 || st.st_uid != 0 ||
                                        st.st_gid != 0))
                      why = "dst not owned by root";
                    return why;
                  },
                  .needs_root = true});
  // The copy is stripped by a child process, then gets the source's times.
  list.push_back({.name = "install_strip",
                  .install = true,
                  .args = {"-s", "-p", "src", "dst"},
                  .setup =
                      [](const work_dir& w) {
                        write_fixture(w.p("src"), read_file(harness::test_program()), 0755);
                        struct timespec times[2] = {{5000, 0}, {5000, 0}};
                        utimensat(AT_FDCWD, w.p("src").c_str(), times, 0);
                      },
                  .check = [](const work_dir& w) {
                    struct stat st;
                    if (lstat(w.p("dst").c_str(), &st) != 0) return std::string("dst missing");
                    if ((st.st_mode & 07777) != 0755) return std::string("dst has another mode");
                    if (st.st_mtim.tv_sec != 5000) return std::string("dst lacks the source's time");
                    std::string data = read_file(w.p("dst"));
                    if (data.compare(0, 4, "\x7f" "ELF") != 0 ||
                        data.size() >= read_file(w.p("src")).size())
                      return std::string("dst is not a stripped copy");
                    return std::string();
                  }});
  // -C: an identical destination left alone; a different one replaced.
  list.push_back({.name = "install_compare_identical",
                  .install = true,
                  .args = {"-C", "-v", "src", "dst"},
                  .setup =
                      [](const work_dir& w) {
                        write_fixture(w.p("src"), payload('s'));
                        write_fixture(w.p("dst"), payload('s'), 0755);
                        link(w.p("dst").c_str(), w.p("keep").c_str());
                      },
                  .check = [](const work_dir& w) {
                    std::string why = check_file(w.p("dst"), payload('s'), 0755);
                    return why.empty() ? check_same_inode(w.p("dst"), w.p("keep")) : why;
                  }});
  list.push_back({.name = "install_compare_different",
                  .install = true,
                  .args = {"-C", "-b", "src", "dst"},
                  .setup =
                      [](const work_dir& w) {
                        write_fixture(w.p("src"), payload('s'));
                        write_fixture(w.p("dst"), payload('d'), 0755);
                      },
                  .check = [](const work_dir& w) {
                    std::string why = check_file(w.p("dst"), payload('s'), 0755);
                    return why.empty() ? check_file(w.p("dst~"), payload('d'), 0755) : why;
                  }});
  // --atomic: whatever fails, the old destination is there as it was and
  // no temporary is left.
  for (bool backup : {false, true}) {
    auto kept = [](const work_dir& w) {
      std::string why = check_file(w.p("dst"), "old\n", 0600);
      if (why.empty()) why = check_same_inode(w.p("dst"), w.p("keep"));
      return why.empty() ? check_no_temporaries(w.root) : why;
    };
    list.push_back({.name = backup ? "install_atomic_backup" : "install_atomic",
                    .install = true,
                    .args = backup ? std::vector<std::string>{"--atomic", "-b", "-v", "src", "dst"}
                                   : std::vector<std::string>{"--atomic", "-v", "src", "dst"},
                    .setup =
                        [](const work_dir& w) {
                          write_fixture(w.p("src"), payload('s'));
                          write_fixture(w.p("dst"), "old\n", 0600);
                          link(w.p("dst").c_str(), w.p("keep").c_str());
                        },
                    .check = [backup](const work_dir& w) {
                      std::string why = check_file(w.p("dst"), payload('s'), 0755);
                      if (why.empty() && backup) why = check_same_inode(w.p("dst~"), w.p("keep"));
                      return why.empty() ? check_no_temporaries(w.root) : why;
                    },
                    .check_failed = kept});
  }
  // -U -M: nothing given away, every item made recorded, whole entries.
  // (A name unknown here would take the lookup into the C library's
  // other user databases, whose own allocation failures are theirs.)
  list.push_back({.name = "install_unprivileged_metalog",
                  .install = true,
                  .args = {"-U", "-M", "{dir}/metalog", "--destdir={dir}", "-p", "-D", "-o", "daemon",
                           "-g", "0", "-m", "640", "src", "a/b/dst"},
                  .setup =
                      [](const work_dir& w) {
                        write_fixture(w.p("src"), payload('u'));
                        struct timespec times[2] = {{5000, 7}, {5000, 7}};
                        utimensat(AT_FDCWD, w.p("src").c_str(), times, 0);
                      },
                  .check =
                      [](const work_dir& w) {
                        std::string why = check_file(w.p("a/b/dst"), payload('u'), 0640);
                        const std::string root = " uname=root uid=0 gname=root gid=0 mode=755\n";
                        if (why.empty() &&
                            read_file(w.p("metalog")) !=
                                "./a type=dir" + root + "./a/b type=dir" + root +
                                    "./a/b/dst type=file uname=daemon uid=1 gid=0 mode=640 size=200003 "
                                    "time=5000.000000007\n")
                          why = "metalog: " + read_file(w.p("metalog"));
                        return why;
                      },
                  .check_failed = [](const work_dir& w) {
                    const std::string log = read_file(w.p("metalog"));
                    return log.empty() || log.back() == '\n' ? std::string() : "metalog ends in part";
                  }});
  list.push_back({.name = "install_version", .install = true, .args = {"--version"}});
  list.push_back({.name = "install_help", .install = true, .args = {"--help"}, .locale = "C.UTF-8"});
  list.push_back({.name = "install_bad_option", .install = true, .args = {"--bogus", "a", "b"}});
  list.push_back({.name = "test_long_quoted_argument",
                  .install = false,
                  .args = {long_word + "\xc3\xa9'\n", "-eq", "1"},
                  .locale = "C.UTF-8"});
  list.push_back({.name = "test_newer_than",
                  .install = false,
                  .args = {"new", "-nt", "old"},
                  .setup =
                      [](const work_dir& w) {
                        write_fixture(w.p("old"), "");
                        write_fixture(w.p("new"), "");
                        struct timespec times[2] = {{1000, 0}, {1000, 0}};
                        utimensat(AT_FDCWD, w.p("old").c_str(), times, 0);
                      }});
  list.push_back({.name = "test_four_arguments", .install = false, .args = {"!", "abc", "=", "abd"}});
  return list;
}

#ifndef QS_SANITIZED
#define QS_SANITIZED 0
#endif

struct outcome {
  std::string label;  // what happened, for the table
  std::string fault;  // empty when acceptable
};

struct baseline {
  harness::run_result result;
  uint64_t calls = 0;
};

class sweep {
 public:
  explicit sweep(const scenario& s) : s_(s) {
    std::string tmpl = harness::temp_root() + "/qs-exhaustion-XXXXXX";
    base_ = mkdtemp(tmpl.data());
    chmod(base_.c_str(), 0755);
    work_.root = base_ + "/run";
    report_path_ = base_ + "/report";
  }
  ~sweep() { harness::remove_tree(base_); }

  const std::string& scratch() const { return base_; }

  // A frame "program(+0xoffset)[address]" of one of our programs as its
  // function and source line, when the tools to say so are there.
  std::string where(const std::string& frame) const {
    auto open_paren = frame.find("(+0x");
    auto close_paren = frame.find(')', open_paren);
    if (open_paren == std::string::npos || close_paren == std::string::npos ||
        frame.compare(0, open_paren, program()) != 0)
      return frame;
    std::string command = "addr2line -f -i -C -e '" + program() + "' " +
                          frame.substr(open_paren + 2, close_paren - open_paren - 2) +
                          " 2>/dev/null";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string part = buffer;
        if (!part.empty() && part.back() == '\n') part.pop_back();
        text += (text.empty() ? "" : " ") + part;
      }
      pclose(pipe);
    }
    return text.empty() ? frame : text;
  }

  // The call stack of the allocation that failed first, for a report.
  std::string failed_call_stack(uint64_t fail_at, uint64_t fail_count) {
    const std::string trace = base_ + "/trace";
    unlink(trace.c_str());
    int fd = open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd >= 0) {
      fchmod(fd, 0666);
      close(fd);
    }
    qs_alloc_report report;
    run(fail_at, fail_count, &report, trace);
    std::string text = read_file(trace);
    // The first failure only, without the shim's own frames.
    if (auto next = text.find("failed ", 1); next != std::string::npos) text.resize(next);
    std::string stack;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find("alloc_fault") == std::string::npos) stack += "  " + where(line) + "\n";
    return stack;
  }

  std::string program() const {
    return s_.install ? harness::install_program() : harness::test_program();
  }
  int failure_status() const { return s_.install ? 1 : 2; }

  // Runs the scenario once in a fresh work directory; fail_at 0 fails nothing.
  harness::run_result run(uint64_t fail_at, uint64_t fail_count, qs_alloc_report* report,
                          const std::string& trace_path = "") {
    harness::remove_tree(work_.root);
    mkdir(work_.root.c_str(), 0755);
    s_.setup(work_);
    harness::run_spec spec;
    spec.program = program();
    spec.argv = {program()};
    for (std::string a : s_.args) {
      if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, work_.root);
      spec.argv.push_back(a);
    }
    spec.cwd = work_.root;
    spec.timeout_seconds = 30;
    harness::set_env(spec.env, "LC_ALL", s_.locale);
    harness::set_env(spec.env, "LD_PRELOAD", harness::shared_copy(QS_ALLOC_SHIM));
    harness::set_env(spec.env, "QS_ALLOC_TARGET", program());
    harness::set_env(spec.env, "QS_ALLOC_REPORT", report_path_);
    harness::set_env(spec.env, "QS_ALLOC_FAIL_AT", std::to_string(fail_at));
    harness::set_env(spec.env, "QS_ALLOC_FAIL_COUNT", std::to_string(fail_count));
    if (!trace_path.empty()) harness::set_env(spec.env, "QS_ALLOC_TRACE", trace_path);
    if (QS_SANITIZED) {
      // The shim comes before the sanitizer's allocator in the search
      // order and hands every call it lets through on to it.
      harness::set_env(spec.env, "ASAN_OPTIONS",
                       "verify_asan_link_order=0:detect_leaks=0:exitcode=99:abort_on_error=0");
      harness::set_env(spec.env, "UBSAN_OPTIONS", "halt_on_error=1:exitcode=98:print_stacktrace=1");
    }
    spec.unprivileged = s_.unprivileged;
    // The shim writes the report as whoever runs the program.
    int fd = open(report_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd >= 0) {
      fchmod(fd, 0666);
      close(fd);
    }
    harness::run_result r = harness::run(spec);
    *report = qs_alloc_report{};
    std::ifstream in(report_path_, std::ios::binary);
    in.read(reinterpret_cast<char*>(report), sizeof *report);
    return r;
  }

  outcome judge(const harness::run_result& r, const baseline& b, const qs_alloc_report& report) {
    const std::string prefix = program() + ": ";
    std::string sanitizer;
    for (const char* mark : {"Sanitizer", "runtime error:"}) {
      if (auto at = r.err.find(mark); at != std::string::npos && sanitizer.empty())
        sanitizer = first_line(r.err.substr(r.err.rfind('\n', at) + 1));
    }
    if (r.term_signal != 0 || !sanitizer.empty()) {
      std::string label =
          r.term_signal != 0 ? "signal " + std::to_string(r.term_signal) : "sanitizer report";
      // The C library's user database does not survive every failed
      // allocation of its own; no caller can help that.
      if (report.failed != 0 && report.first_in_user_db)
        return {label + " inside the C library's user database", ""};
      return {label, label + "; stderr: " + (sanitizer.empty() ? first_line(r.err) : sanitizer)};
    }
    if (r.exit_status == b.result.exit_status && r.out == b.result.out && r.err == b.result.err) {
      if (b.result.exit_status == 0) {
        std::string why = s_.check(work_);
        // A lookup whose own allocation failed but that answered "no such
        // name" cannot be told from a real miss by any caller.
        if (!why.empty() && report.user_db_hid_failure)
          return {"lookup failure hidden by the C library's user database", ""};
        if (!why.empty()) return {"status 0, incomplete", why};
      }
      return {"as without failure", ""};
    }
    if (r.exit_status == failure_status()) {
      std::string message = new_diagnostic(r.err, b.result.err, prefix);
      if (message.empty())
        return {"failure without message", "status " + std::to_string(r.exit_status) +
                                               " and stderr " + quoted(r.err)};
      std::string left = s_.check_failed(work_);
      if (!left.empty()) return {"reported, but left a wrong result", left};
      return {message == "memory exhausted" ? message : "reported: " + message, ""};
    }
    std::string label = "status " + std::to_string(r.exit_status);
    if (r.exit_status == 0) label += ", other output";
    return {label, label + " (baseline " + std::to_string(b.result.exit_status) + "); stdout " +
                       quoted(r.out.substr(0, 200)) + " stderr " + quoted(r.err.substr(0, 200))};
  }

  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

  static std::string quoted(const std::string& text) {
    std::string q = "\"";
    for (char c : text) q += c == '\n' ? std::string("\\n") : std::string(1, c);
    return q + "\"";
  }

  // The diagnostic that the undisturbed run did not print: "memory
  // exhausted" wherever it is, else the first new one, with the work
  // directory's name made generic and long texts cut; empty when none.
  std::string new_diagnostic(const std::string& err, const std::string& usual,
                             const std::string& prefix) const {
    std::vector<std::string> usual_lines;
    std::istringstream usual_stream(usual);
    for (std::string line; std::getline(usual_stream, line);) usual_lines.push_back(line);
    std::string found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, prefix.size(), prefix) != 0 || line.size() == prefix.size()) continue;
      if (std::find(usual_lines.begin(), usual_lines.end(), line) != usual_lines.end()) continue;
      std::string message = line.substr(prefix.size());
      if (message == "memory exhausted") return message;
      if (found.empty()) found = message;
    }
    for (std::size_t at; (at = found.find(work_.root)) != std::string::npos;)
      found.replace(at, work_.root.size(), "DIR");
    if (found.size() > 48) found = found.substr(0, 45) + "...";
    return found;
  }

 private:
  const scenario& s_;
  std::string base_;
  work_dir work_;
  std::string report_path_;
};

// Adds the user "4242" and the group "4243" to copies of the account
// databases and mounts them over the real ones, in a mount namespace of
// this test process (and the programs it starts) only.
bool use_numeric_account_names(const std::string& scratch) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const auto& [file, line] : std::vector<std::pair<std::string, std::string>>{
           {"passwd", "4242:x:5000:5000::/nonexistent:/bin/false\n"}, {"group", "4243:x:5001:\n"}}) {
    const std::string copy = scratch + "/" + file;
    write_fixture(copy, read_file("/etc/" + file) + line);
    if (mount(copy.c_str(), ("/etc/" + file).c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

uint64_t stride() {
  const char* text = std::getenv("QS_EXHAUSTION_STRIDE");
  uint64_t k = text != nullptr ? std::strtoull(text, nullptr, 10) : 1;
  return k == 0 ? 1 : k;
}

void PrintTo(const scenario& s, std::ostream* out) { *out << s.name; }

class exhaustion : public ::testing::TestWithParam<scenario> {};

TEST_P(exhaustion, every_failed_allocation_is_survived_and_reported) {
  const scenario& s = GetParam();
  if (s.needs_root && !harness::running_as_root()) GTEST_SKIP() << "needs root";
  sweep w(s);
  if (s.numeric_account_names && !use_numeric_account_names(w.scratch()))
    GTEST_SKIP() << "cannot mount account databases with numeric names: " << std::strerror(errno);
  qs_alloc_report report;
  baseline b;
  b.result = w.run(0, 1, &report);
  ASSERT_EQ(report.magic, QS_ALLOC_REPORT_MAGIC) << "the shim did not load";
  ASSERT_EQ(report.failed, 0u);
  b.calls = report.calls;
  ASSERT_GT(b.calls, 0u);
  ASSERT_EQ(b.result.term_signal, 0) << b.result.err;
  // Judged against itself, the undisturbed run only meets the result check.
  ASSERT_EQ(w.judge(b.result, b, report).fault, "");

  const uint64_t k = stride();
  for (uint64_t fail_count : {uint64_t{1}, uint64_t{0}}) {
    const char* mode = fail_count == 1 ? "once" : "for good";
    // For the table: the calls whose failure had each outcome, as ranges.
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> ranges;
    std::vector<std::string> order;
    for (uint64_t n = 1; n <= b.calls; ++n) {
      if (k > 1 && n % k != 1 && n + 3 <= b.calls) continue;
      harness::run_result r = w.run(n, fail_count, &report);
      outcome o = w.judge(r, b, report);
      // A run that never reached its n-th call proves nothing about it.
      if (report.failed == 0) o.label += " (no call failed)";
      if (!o.fault.empty()) {
        ADD_FAILURE() << s.name << ", allocation " << n << " failing " << mode << " ("
                      << report.first_kind << " of " << report.first_size << " bytes): " << o.fault
                      << "\n" << w.failed_call_stack(n, fail_count);
      }
      auto& list = ranges[o.label];
      if (list.empty()) order.push_back(o.label);
      if (!list.empty() && list.back().second + k >= n)
        list.back().second = n;
      else
        list.push_back({n, n});
    }
    for (const auto& label : order) {
      std::string text;
      for (const auto& [from, to] : ranges[label])
        text += (text.empty() ? "" : ",") + std::to_string(from) +
                (to != from ? "-" + std::to_string(to) : "");
      std::printf("| %-26s | %-8s | %5llu | %-40s | %s\n", s.name.c_str(), mode,
                  static_cast<unsigned long long>(b.calls), label.c_str(), text.c_str());
    }
    std::fflush(stdout);
  }
}

std::string scenario_name(const ::testing::TestParamInfo<scenario>& info) { return info.param.name; }

std::vector<scenario> selected_scenarios() {
  std::vector<scenario> all = scenarios();
  const char* only = std::getenv("QS_EXHAUSTION_SCENARIO");
  if (only == nullptr || *only == '\0') return all;
  std::vector<scenario> chosen;
  for (auto& s : all)
    if (s.name == only) chosen.push_back(s);
  return chosen;
}

INSTANTIATE_TEST_SUITE_P(programs, exhaustion, ::testing::ValuesIn(selected_scenarios()),
                         scenario_name);

}  // namespace
