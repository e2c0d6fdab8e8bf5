// -U, -M and --destdir: packages staged by an ordinary user, their owners
// and modes recorded in a metalog that the real readers of the format
// (bsdtar, GNU tar through bsdtar's archive, NetBSD mtree) accept.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness/loop_mount.h"
#include "harness/processes.h"
#include "install_fixture.h"

namespace install_tests {
namespace {

harness::run_result run_tool(const std::string& tool, const std::vector<std::string>& args,
                             const std::string& cwd, const std::string& locale = "C") {
  harness::run_spec s = harness::program_spec(tool, args, cwd);
  harness::set_env(s.env, "LC_ALL", locale);
  harness::set_env(s.env, "TZ", "UTC");
  // The leak checker of a sanitizer build refuses to run under strace.
  harness::set_env(s.env, "ASAN_OPTIONS", "detect_leaks=0");
  return harness::run(s);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class metalog_test : public install_test {
 protected:
  void SetUp() override {
    install_test::SetUp();
    for (const char* tool : {"bsdtar", "tar", "mtree"}) tools_[tool] = harness::find_system_tool(tool);
  }
  // The reader, or a skip with the reason.
  const std::string& tool(const char* name) { return tools_[name]; }
  bool have(const char* name) { return !tools_[name].empty(); }

  // bsdtar makes an archive from the metalog, as a package build would:
  // -C first, so the metalog is named by its absolute name.
  void archive(const std::string& stage, const std::string& metalog, const std::string& tar,
               const std::string& locale = "C") {
    harness::run_result r =
        run_tool(tool("bsdtar"), {"-cf", path(tar), "-C", path(stage), "@" + path(metalog)}, dir(), locale);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  // name -> {permissions, owner, group} as a lister shows them.
  using listing = std::map<std::string, std::vector<std::string>>;
  listing list(const std::string& lister, const std::vector<std::string>& args, const std::string& tar) {
    std::vector<std::string> all = args;
    all.push_back(path(tar));
    harness::run_result r = run_tool(lister, all, dir());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    listing l;
    for (const std::string& line : lines_of(r.out)) {
      std::vector<std::string> w = words_of(line);
      if (w.size() < 6) continue;
      std::string name = w.back();
      if (name.size() > 1 && name.back() == '/') name.pop_back();
      // GNU tar: "perms owner/group size date time name"; bsdtar: "perms
      // links owner group size month day time name".
      if (w[1].find('/') != std::string::npos) {
        l[name] = {w[0], w[1].substr(0, w[1].find('/')), w[1].substr(w[1].find('/') + 1)};
      } else {
        l[name] = {w[0], w[2], w[3]};
      }
    }
    return l;
  }

  std::map<std::string, std::string> tools_;
};

// A small package staged as the unprivileged user: a set-user-ID program
// of root's, a directory of a service user, data of an owner that exists
// only elsewhere, by name, and of a group known only by its number.
TEST_F(metalog_test, staged_package_lists_with_the_owners_and_modes_asked_for) {
  if (!have("bsdtar") || !have("tar")) GTEST_SKIP() << "bsdtar or GNU tar is not installed";
  write_file("prog", "#!/bin/sh\necho hi\n", 0755);
  write_file("data", "data\n");
  make_dir("stage");
  give_to_unprivileged();
  const std::string m = path("stage.mtree"), stage = "--destdir=" + path("stage");
  const std::vector<std::vector<std::string>> calls = {
      {"-U", "-M", m, stage, "-D", "-o", "root", "-g", "root", "-m", "4755", "prog", "stage/usr/bin/prog"},
      {"-U", "-M", m, stage, "-d", "-o", "daemon", "-g", "daemon", "-m", "750", "stage/var/lib/app"},
      {"-U", "-M", m, stage, "-o", "pkgbuilder", "-g", "4242", "-m", "640", "data", "stage/var/lib/app"},
  };
  for (const auto& args : calls) {
    harness::run_result r = install_unprivileged(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  // Nothing was given away: everything is the installing user's.
  const uid_t me = harness::running_as_root() ? harness::unprivileged_uid : getuid();
  for (const char* name : {"stage/usr/bin/prog", "stage/var/lib/app", "stage/var/lib/app/data"})
    EXPECT_EQ(stat_of(name).st_uid, me) << name;
  EXPECT_EQ(harness::mode_bits(stat_of("stage/usr/bin/prog")), 04755u);

  archive("stage", "stage.mtree", "pkg.tar");
  const listing by_name = list(tool("bsdtar"), {"-tvf"}, "pkg.tar");
  const listing by_number = list(tool("tar"), {"--numeric-owner", "-tvf"}, "pkg.tar");
  struct want {
    const char* name;
    const char* perms;
    const char* owner;
    const char* group;
    const char* uid;
    const char* gid;
  };
  const want wanted[] = {
      {"./usr", "drwxr-xr-x", "root", "root", "0", "0"},
      {"./usr/bin", "drwxr-xr-x", "root", "root", "0", "0"},
      {"./usr/bin/prog", "-rwsr-xr-x", "root", "root", "0", "0"},
      {"./var", "drwxr-xr-x", "root", "root", "0", "0"},
      {"./var/lib", "drwxr-xr-x", "root", "root", "0", "0"},
      {"./var/lib/app", "drwxr-x---", "daemon", "daemon", "1", "1"},
      // Unknown here: by name alone (an archive tool gives it ID 0), or by
      // number alone.
      {"./var/lib/app/data", "-rw-r-----", "pkgbuilder", "4242", "0", "4242"},
  };
  EXPECT_EQ(by_name.size(), std::size(wanted)) << read_file("stage.mtree");
  for (const want& w : wanted) {
    ASSERT_TRUE(by_name.count(w.name) && by_number.count(w.name)) << w.name << "\n" << read_file("stage.mtree");
    EXPECT_EQ(by_name.at(w.name), (std::vector<std::string>{w.perms, w.owner, w.group})) << w.name;
    EXPECT_EQ(by_number.at(w.name), (std::vector<std::string>{w.perms, w.uid, w.gid})) << w.name;
  }
  // Recorded by name alone and by number alone.
  EXPECT_NE(read_file("stage.mtree").find(" uname=pkgbuilder gid=4242 mode=640 size=5 time="),
            std::string::npos)
      << read_file("stage.mtree");
}

// NetBSD's mtree checks every keyword a line carries against the tree, and
// wants every ancestor listed first.
TEST_F(metalog_test, netbsd_mtree_finds_the_tree_as_recorded) {
  if (!have("mtree")) GTEST_SKIP() << "mtree (mtree-netbsd) is not installed";
  write_file("prog", std::string(5000, 'p'), 0755);
  write_file("conf", "conf\n");
  give_to_unprivileged();
  const std::string m = path("m");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-U", "-M", m, "--destdir=stage", "-D", "-m", "4755", "-p", "prog", "stage/usr/bin/prog"},
           {"-U", "-M", m, "--destdir=stage", "-D", "-m", "600", "conf", "stage/etc/app/conf"},
           {"-U", "-M", m, "--destdir=stage", "-d", "-m", "1777", "stage/var/tmp"}}) {
    harness::run_result r = install_unprivileged(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  harness::run_result r = run_tool(
      "/bin/sh",
      {"-c",
       "{ echo '. type=dir'; (cd stage && find . -mindepth 1 -type d | LC_ALL=C sort | "
       "sed 's/$/ type=dir/'); sed -E 's/ (uname|uid|gname|gid)=[^ ]*//g' m; } > spec && " +
           tool("mtree") + " -e -f spec -p stage"},
      dir());
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "") << read_file("m");
  EXPECT_EQ(r.err, "");
}

// The two guards of -U: no set-ID bit for a name an archive tool would
// turn into ID 0, and, as root, none that the file would wrongly carry.
TEST_F(metalog_test, set_id_guards) {
  write_file("src", "x");
  give_to_unprivileged();
  harness::run_result r = install_unprivileged({"-U", "-M", path("m"), "-o", "pkgbuilder", "-m", "4755", "src", "a"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot give `a' the set-user-ID bit of user `pkgbuilder', unknown here\n");
  r = install_unprivileged({"-U", "-M", path("m"), "-g", "pkgbuilders", "-m", "2711", "src", "b"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot give `b' the set-group-ID bit of group `pkgbuilders', unknown here\n");
  // A number is kept as that number, so the bit is allowed.
  r = install_unprivileged({"-U", "-M", path("m"), "-o", "4242", "-m", "4755", "src", "c"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(exists("a"));
  EXPECT_FALSE(exists("b"));
  EXPECT_EQ(read_file("m").substr(0, read_file("m").find(" size=")),
            "." + path("c") + " type=file uid=4242 gname=root gid=0 mode=4755");
}

TEST_F(metalog_test, as_root_no_owner_changes_and_no_set_id_bit_for_another_owner) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root";
  const std::string strace = harness::find_system_tool("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  write_file("src", "x");
  struct row {
    std::vector<std::string> args;
    const char* dest;
    mode_t on_disk;
    const char* recorded;
  };
  const row rows[] = {
      {{"-o", "daemon", "-g", "root", "-m", "6755"}, "daemon-owned", 02755,
       "uname=daemon uid=1 gname=root gid=0 mode=6755"},
      {{"-o", "root", "-g", "daemon", "-m", "6755"}, "daemon-group", 04755,
       "uname=root uid=0 gname=daemon gid=1 mode=6755"},
      {{"-m", "6755"}, "root-owned", 06755, "uname=root uid=0 gname=root gid=0 mode=6755"},
      {{"-o", "0", "-g", "0", "-m", "6755"}, "root-by-number", 06755, "uid=0 gid=0 mode=6755"},
  };
  for (const row& r : rows) {
    std::vector<std::string> args = {"-f", "-qq", "-e", "trace=chown,fchown,lchown,fchownat", "-o",
                                     path("trace"), harness::install_program(), "-U", "-M", path("m")};
    args.insert(args.end(), r.args.begin(), r.args.end());
    for (const char* operand : {"src", r.dest}) args.push_back(operand);
    harness::run_result run = run_tool(strace, args, dir());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_file("trace"), "") << r.dest;
    EXPECT_EQ(harness::mode_bits(stat_of(r.dest)), r.on_disk) << r.dest;
    EXPECT_EQ(stat_of(r.dest).st_uid, 0u);
    EXPECT_NE(read_file("m").find(path(r.dest) + " type=file " + r.recorded + " size=1 "), std::string::npos)
        << read_file("m");
  }
  // Nor for directories, made or existing, with -d.
  make_dir("existing", 0700);
  harness::run_result run = run_tool(
      strace, {"-f", "-qq", "-e", "trace=chown,fchown,lchown,fchownat", "-o", path("trace"),
               harness::install_program(), "-U", "-M", path("m"), "-d", "-o", "daemon", "-g", "daemon",
               "-m", "2750", "new/sub", "existing"},
      dir());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file("trace"), "");
  EXPECT_EQ(stat_of("new/sub").st_uid, 0u);
  EXPECT_EQ(harness::mode_bits(stat_of("existing")), 02750u);
  EXPECT_NE(read_file("m").find(path("existing") + " type=dir uname=daemon uid=1 gname=daemon gid=1 mode=2750\n"),
            std::string::npos);
}

// -C with -U compares all but the owner and group, which -U never gives.
TEST_F(metalog_test, compare_leaves_a_file_of_another_owner_alone) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root to give the file away";
  write_file("src", "same");
  write_file("dst", "same", 0755);
  ASSERT_EQ(chown(path("dst").c_str(), 1, 1), 0);
  const ino_t before = stat_of("dst").st_ino;
  harness::run_result r = install({"-U", "-M", "m", "-C", "-o", "root", "src", "dst"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(stat_of("dst").st_ino, before);
  EXPECT_EQ(stat_of("dst").st_uid, 1u);
  EXPECT_EQ(lines_of(read_file("m")).size(), 1u);
  // Without -U the owner differs, so the file is installed.
  r = install({"-C", "-o", "root", "src", "dst"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(stat_of("dst").st_uid, 0u);
}

// Without -U the metalog says what this run made.
TEST_F(metalog_test, without_unprivileged_records_what_was_made) {
  write_file("src", "12345");
  harness::run_result r = install({"-M", "m", "-m", "640", "-D", "src", "a/b"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const struct stat st = stat_of("a/b");
  const std::string me = harness::running_as_root() ? "uname=root uid=0 gname=root gid=0" : "";
  char time[64];
  snprintf(time, sizeof time, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  const std::string a = "." + path("a"), b = "." + path("a/b");
  if (harness::running_as_root()) {
    EXPECT_EQ(read_file("m"), a + " type=dir " + me + " mode=755\n" + b + " type=file " + me +
                                  " mode=640 size=5 time=" + time + "\n");
  } else {
    EXPECT_EQ(lines_of(read_file("m")).size(), 2u);
  }
}

struct environment_case {
  const char* what;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string env_log;  // what the metalog named by the environment holds
  std::string cli_log;  // what the metalog named by -M holds
};

class metalog_environment : public install_test,
                            public ::testing::WithParamInterface<environment_case> {};

// QUILLSET_METALOG stands for -U -M, and QUILLSET_DESTDIR then for
// --destdir, for a Makefile that calls install by name.
TEST_P(metalog_environment, stands_in_for_the_options) {
  const environment_case& c = GetParam();
  write_file("src", "x");
  make_dir("stage");
  std::vector<std::string> args = c.args;
  for (std::string& a : args)
    if (a == "CLI") a = path("cli.mtree");
  args.push_back("src");
  args.push_back("stage/f");
  harness::run_spec s = spec(args);
  for (const auto& [name, value] : c.env)
    harness::set_env(s.env, name, value == "ENV" ? path("env.mtree") : value == "STAGE" ? path("stage") : value);
  harness::run_result r = harness::run(s);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto head = [&](const char* name) {
    if (!exists(name)) return std::string("none");
    std::string text = read_file(name);
    return text.substr(0, text.find(" type="));
  };
  auto expand = [&](std::string want) {
    const std::string whole = "." + path("stage/f");
    return want == "WHOLE" ? whole : want;
  };
  EXPECT_EQ(head("env.mtree"), expand(c.env_log));
  EXPECT_EQ(head("cli.mtree"), expand(c.cli_log));
  if (c.env_log != "none") {
    EXPECT_NE(read_file("env.mtree").find(" uname=root uid=0 gname=root gid=0 mode=755 "),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    install, metalog_environment,
    ::testing::Values(
        environment_case{"metalog_alone", {}, {{"QUILLSET_METALOG", "ENV"}}, "WHOLE", "none"},
        environment_case{"with_destdir", {}, {{"QUILLSET_METALOG", "ENV"}, {"QUILLSET_DESTDIR", "STAGE"}}, "./f", "none"},
        environment_case{"command_line_destdir_wins",
                         {"--destdir=/"},
                         {{"QUILLSET_METALOG", "ENV"}, {"QUILLSET_DESTDIR", "STAGE"}},
                         "WHOLE",
                         "none"},
        environment_case{"command_line_metalog_wins",
                         {"-M", "CLI"},
                         {{"QUILLSET_METALOG", "ENV"}, {"QUILLSET_DESTDIR", "STAGE"}},
                         "none",
                         "WHOLE"},
        environment_case{"destdir_alone_changes_nothing", {}, {{"QUILLSET_DESTDIR", "/nowhere"}}, "none", "none"},
        environment_case{"empty_metalog_changes_nothing", {}, {{"QUILLSET_METALOG", ""}, {"QUILLSET_DESTDIR", "STAGE"}}, "none", "none"},
        environment_case{"empty_destdir_changes_nothing", {}, {{"QUILLSET_METALOG", "ENV"}, {"QUILLSET_DESTDIR", ""}}, "WHOLE", "none"}),
    case_name());

// Two hundred installs started at once append to one metalog, each three
// files: every entry whole, and every one read back by bsdtar.
TEST_F(metalog_test, concurrent_installs_append_whole_entries) {
  if (!have("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
  constexpr int count = 200;
  const std::vector<std::string> sources{"src1", "src2", "src3"};
  for (const std::string& source : sources) write_file(source, std::string(100, 's'));
  make_dir("stage");
  const std::string program = harness::install_program(), m = path("m");
  // Long names, so that entries are long enough to be torn apart.
  std::vector<std::vector<std::string>> argv_text;
  for (int i = 0; i < count; i++) {
    const std::string into = "stage/" + std::string(150, 'n') + std::to_string(i);
    make_dir(into);
    argv_text.push_back({"install", "-U", "-M", m, "--destdir=" + path("stage"), "-t", path(into)});
    for (const std::string& source : sources) argv_text.back().push_back(path(source));
  }
  std::vector<std::vector<char*>> argvs;
  for (auto& a : argv_text) {
    argvs.emplace_back();
    for (auto& w : a) argvs.back().push_back(w.data());
    argvs.back().push_back(nullptr);
  }
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < count; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char byte;
      // Every child waits here until the gate closes, then all go at once.
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      execv(program.c_str(), argvs[i].data());
      _exit(127);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  int failed = 0;
  for (pid_t pid : children) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
  }
  EXPECT_EQ(failed, 0);
  const std::vector<std::string> entries = lines_of(read_file("m"));
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(3 * count));
  for (const std::string& e : entries)
    EXPECT_TRUE(e.rfind("./" + std::string(150, 'n'), 0) == 0 && e.find(" type=file uname=root uid=0 gname=root gid=0 mode=755 size=100 time=") != std::string::npos) << e;
  archive("stage", "m", "pkg.tar");
  harness::run_result r = run_tool(tool("bsdtar"), {"-tf", path("pkg.tar")}, dir());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Each directory, which the metalog does not list, and its files.
  EXPECT_EQ(lines_of(r.out).size(), static_cast<std::size_t>(3 * count));
}

// Entries wait to go out together. A deadly signal still writes those of
// every file installed before it.
TEST_F(metalog_test, waiting_entries_outlive_a_deadly_signal) {
  for (const char* name : {"a", "b", "c"}) write_file(name, name);
  make_dir("dir");
  harness::run_spec s = spec({"-U", "-M", "m", "a", "b", "c", "dir"});
  harness::hook_call(s, "open", "c", "kill -TERM $PPID");
  harness::run_result r = harness::run(s);
  EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
  const std::vector<std::string> entries = lines_of(read_file("m"));
  ASSERT_EQ(entries.size(), 2u) << read_file("m");
  EXPECT_EQ(words_of(entries[0]).at(0), "." + path("dir/a"));
  EXPECT_EQ(words_of(entries[1]).at(0), "." + path("dir/b"));
  EXPECT_FALSE(exists("dir/c"));
}

// In a directory it cannot read, -d's work on a relative name goes to a
// child process: the entries waiting before it are written once, and the
// child's own and those after it follow in order.
TEST_F(metalog_test, a_child_doing_the_directory_work_writes_each_entry_once) {
  make_dir("out", 0777);
  make_dir("log", 0777);
  make_dir("cwd");
  if (harness::running_as_root()) give_to_unprivileged("cwd");
  ASSERT_EQ(chmod(path("cwd").c_str(), 0311), 0);
  harness::run_spec s = spec({"-U", "-M", path("log/m"), "-d", path("out/x"), "p/q", "s"});
  s.cwd = path("cwd");
  s.unprivileged = true;
  harness::run_result r = harness::run(s);
  ASSERT_EQ(chmod(path("cwd").c_str(), 0755), 0);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> names;
  for (const std::string& e : lines_of(read_file("log/m"))) names.push_back(words_of(e).at(0));
  const std::vector<std::string> expected{"." + path("out/x"), "." + path("cwd/p"), "." + path("cwd/p/q"),
                                          "." + path("cwd/s")};
  EXPECT_EQ(names, expected);
}

// Names with the bytes the format escapes come back from an archive
// exactly as they were installed.
TEST_F(metalog_test, special_names_come_back_unchanged) {
  if (!have("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
  const std::vector<std::string> names = {
      "with space", "with\ttab", "with\nnewline", "back\\slash", "hash#", "equals=x",
      "star*", "question?", "bracket[", "latin1-\xe9\xff", "bad-utf8-\xc3\x28", "caf\xc3\xa9"};
  write_file("src", "data");
  make_dir("stage");
  make_dir("stage/d\tir #1");
  for (const std::string& n : names) {
    harness::run_result r = install({"-U", "-M", path("m"), "--destdir=stage", "-m", "644", "src", "stage/d\tir #1/" + n});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  for (const std::string& e : lines_of(read_file("m")))
    EXPECT_EQ(e.find_first_of(std::string("\t #*?[=", 7)), e.find(' ')) << e;
  archive("stage", "m", "pkg.tar", "C.UTF-8");
  make_dir("out");
  harness::run_result r = run_tool(tool("bsdtar"), {"-xf", path("pkg.tar"), "-C", path("out")}, dir(), "C.UTF-8");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const std::string& n : names) {
    EXPECT_TRUE(exists("out/d\tir #1/" + n)) << n;
    if (exists("out/d\tir #1/" + n)) {
      EXPECT_EQ(read_file("out/d\tir #1/" + n), "data");
    }
  }
}

// A destination outside the staging directory fails before anything is
// done for it; the others go on.
TEST_F(metalog_test, destination_outside_the_staging_directory) {
  write_file("src", "x");
  make_dir("stage");
  harness::run_result r = install({"--destdir=stage", "-D", "src", "stagecoach/a/b"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: `stagecoach/a/b' is outside the staging directory " + q(path("stage")) + "\n");
  EXPECT_FALSE(exists("stagecoach"));
  // -d: the operand outside fails, the one inside is made and recorded.
  r = install({"-M", "m", "--destdir=" + path("stage") + "/", "-d", "stage/../elsewhere", "stage/./x//y"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: `stage/../elsewhere' is outside the staging directory " + q(path("stage")) + "\n");
  EXPECT_FALSE(exists("elsewhere"));
  EXPECT_TRUE(exists("stage/x/y"));
  EXPECT_EQ(lines_of(read_file("m")).size(), 2u);
  EXPECT_EQ(read_file("m").substr(0, 10), "./x type=d");
  // What -D makes above the staging directory is not recorded; the
  // staging directory itself is ".".
  r = install({"-M", "above", "--destdir=new/stage", "-D", "src", "new/stage/a"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> heads;
  for (const std::string& line : lines_of(read_file("above"))) heads.push_back(line.substr(0, line.find(" type=")));
  EXPECT_EQ(heads, (std::vector<std::string>{".", "./a"}));
  // Into a directory: every file's name is checked.
  make_dir("stage/bin");
  r = install({"--destdir=stage/bin/x", "-t", "stage/bin", "src"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: `stage/bin/src' is outside the staging directory " +
                       q(path("stage/bin/x")) + "\n");
  EXPECT_FALSE(exists("stage/bin/src"));
}

// A failed operand adds no entry; an entry that cannot be written fails
// its operand, which stays installed, and the others go on.
TEST_F(metalog_test, failures_and_their_entries) {
  write_file("src", "x");
  make_dir("dir");
  harness::run_result r = install({"-U", "-M", "m", "missing", "src", "dir"});
  EXPECT_EQ(r.exit_status, 1);
  ASSERT_EQ(lines_of(read_file("m")).size(), 1u);
  EXPECT_EQ(read_file("m").find(path("dir/src") + " type=file"), 1u);

  // -D: each leading directory's entry and the file's.
  const std::string lost = "install: cannot write to metalog `/dev/full': No space left on device\n";
  r = install({"-U", "-M", "/dev/full", "-D", "src", "full/a/b"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, lost + lost + lost);
  EXPECT_EQ(read_file("full/a/b"), "x");
  write_file("src2", "y");
  r = install({"-U", "-M", "/dev/full", "src", "src2", "full"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, lost + lost);
  EXPECT_EQ(read_file("full/src2"), "y");
  // A directory's lost entry fails its operand too.
  r = install({"-U", "-M", "/dev/full", "-d", "full/d"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, lost);
  EXPECT_TRUE(exists("full/d"));
}

// Created with the mode the caller's mask gives, appended to, never
// truncated.
TEST_F(metalog_test, created_with_the_starting_mask_and_appended_to) {
  write_file("src", "x");
  harness::run_result r = run_tool("/bin/sh",
                                   {"-c", "umask 027 && exec \"$0\" -U -M m src a && exec \"$0\" -U -M m src b",
                                    harness::install_program()},
                                   dir());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(harness::mode_bits(stat_of("m")), 0640u);
  EXPECT_EQ(harness::mode_bits(stat_of("a")), 0755u);
  write_file("m", "kept\n", 0600);
  r = install({"-U", "-M", "m", "-C", "src", "a"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // -C left it alone, and it is recorded all the same.
  EXPECT_EQ(lines_of(read_file("m")).size(), 2u);
  EXPECT_EQ(read_file("m").substr(0, 5), "kept\n");
  EXPECT_EQ(harness::mode_bits(stat_of("m")), 0600u);
}

}  // namespace
}  // namespace install_tests

namespace install_tests {
namespace {

// A small file system on dir()/fs, undone at the end.
class full_file_system_test : public metalog_test {
 protected:
  void TearDown() override {
    fs_.release();
    metalog_test::TearDown();
  }
  // An ext4 image of 8 MiB with 4 KiB blocks; skips with the reason where
  // it cannot be had.
  void mount_small_ext4() {
    make_dir("fs");
    const std::string why =
        fs_.make({"mkfs.ext4", "-q", "-F", "-m", "0", "-b", "4096"}, path("image"), 8 << 20, "ext4", "", path("fs"));
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // A tmpfs of 64 KiB that anyone may write, which frees space the moment
  // a file goes.
  void mount_small_tmpfs() {
    make_dir("fs");
    const std::string why = fs_.make_tmpfs("size=64k,mode=0777", path("fs"));
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // Writes filler until not one more byte fits, and syncs.
  void fill(const std::string& name) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'f');
    for (bool wrote = true; wrote;) {
      wrote = false;
      for (std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{1}})
        while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) wrote = true;
      fsync(fd);
    }
    close(fd);
  }

 private:
  harness::loop_mount fs_;
};

// The last block of the metalog has fewer free bytes than one entry: the
// entry goes out in part, and is cut back off, so the metalog still ends
// with a whole line; the file stays installed.
TEST_F(full_file_system_test, short_write_is_cut_back) {
  mount_small_ext4();
  if (IsSkipped()) return;
  std::string lines;
  while (lines.size() + 64 <= 2 * 4096 - 10) lines += "#" + std::string(62, 'c') + "\n";
  lines += "#" + std::string(2 * 4096 - 10 - lines.size() - 2, 'c') + "\n";
  ASSERT_EQ(lines.size(), 2u * 4096 - 10);
  write_file("fs/m", lines);
  fill(path("fs/filler"));
  write_file("src", "x");
  harness::run_result r = install({"-U", "-M", "fs/m", "src", "dst"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot write to metalog `fs/m'\n");
  EXPECT_EQ(read_file("dst"), "x");
  // Cut back to the whole lines it held.
  const std::string after = read_file("fs/m");
  EXPECT_TRUE(after == lines) << "the metalog has " << after.size() << " bytes, not " << lines.size();
}

// Entries that went out together in one short write: the whole ones stay,
// the one cut in two goes, and the run fails once.
TEST_F(full_file_system_test, short_write_of_several_entries_keeps_the_whole_ones) {
  mount_small_ext4();
  if (IsSkipped()) return;
  for (const char* name : {"a", "b", "c"}) write_file(name, "x");
  make_dir("dir");
  // The entries as they will be, from a run beside the image.
  harness::run_result r = install({"-U", "-M", "probe", "-p", "a", "b", "c", "dir"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<std::string> entries = lines_of(read_file("probe"));
  ASSERT_EQ(entries.size(), 3u);
  // Room for the first entry and half of the second.
  const std::size_t room = entries[0].size() + 1 + entries[1].size() / 2;
  const std::string lines = std::string(2 * 4096 - room - 1, '#') + "\n";
  write_file("fs/m", lines);
  fill(path("fs/filler"));
  r = install({"-U", "-M", "fs/m", "-p", "a", "b", "c", "dir"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: cannot write to metalog `fs/m'\n");
  for (const char* name : {"dir/a", "dir/b", "dir/c"}) EXPECT_EQ(read_file(name), "x");
  EXPECT_EQ(read_file("fs/m"), lines + entries[0] + "\n");
}


// -D from a start directory it cannot read: a child makes the leading
// directories, and the entries it cannot write fail the operand, although
// the file is installed and its own entry goes out (the file system has
// room again by then).
TEST_F(full_file_system_test, entries_a_child_cannot_write_fail_the_operand) {
  mount_small_tmpfs();
  if (IsSkipped()) return;
  write_file("fs/m", "", 0666);
  fill(path("fs/filler"));
  write_file("src", "x");
  // rel is there: the first directory to make, a, is the child's.
  make_dir("cwd");
  make_dir("cwd/rel");
  give_to_unprivileged("cwd");
  ASSERT_EQ(chmod(path("cwd").c_str(), 0311), 0);
  harness::run_spec s = spec({"-U", "-M", path("fs/m"), "-D", path("src"), "rel/a/b"});
  s.cwd = path("cwd");
  s.unprivileged = true;
  harness::hook_call(s, "open", "b", "rm " + path("fs/filler"));
  harness::run_result r = harness::run(s);
  ASSERT_EQ(chmod(path("cwd").c_str(), 0755), 0);
  EXPECT_EQ(r.exit_status, 1);
  const std::string lost = "install: cannot write to metalog " + q(path("fs/m")) + ": No space left on device\n";
  EXPECT_EQ(r.err, lost);
  EXPECT_EQ(read_file("cwd/rel/a/b"), "x");
  const std::vector<std::string> entries = lines_of(read_file("fs/m"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(words_of(entries[0]).at(0), "." + path("cwd/rel/a/b"));
}

}  // namespace
}  // namespace install_tests
