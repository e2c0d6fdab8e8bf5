/*
 * Supports tests that compare a directory tree before and after a run, look for leftovers, or
 * start install from a shell. The tree walk recurses from the test's directory and appends one
 * line per entry to a shared string, so two snapshots can be compared as plain text. The shell
 * route rewrites a prepared run specification and leaves running it to the caller.
 */
#include "install_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace install_tests {

namespace {

void describe(const std::string& root, const std::string& relative, std::string& out) {
  const std::string full = relative.empty() ? root : root + "/" + relative;
  struct stat st;
  // lstat describes a symbolic link itself, so the walk never follows one out of the tree.
  if (lstat(full.c_str(), &st) != 0) return;
  out += relative + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n";
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  if (DIR* d = opendir(full.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes equal trees give equal text.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) describe(root, relative.empty() ? n : relative + "/" + n, out);
}

}  // namespace

std::string install_test::snapshot() const {
  std::string out;
  describe(dir(), "", out);
  return out;
}

std::vector<std::string> install_test::hidden_install_names(const std::string& relative) const {
  std::vector<std::string> found;
  DIR* d = opendir(path(relative).c_str());
  // An unreadable directory yields one entry, so a test expecting no leftovers fails instead of
  // passing.
  if (d == nullptr) return {"(cannot list " + relative + ")"};
  while (const dirent* e = readdir(d))
    if (std::strncmp(e->d_name, ".install-", 9) == 0) found.push_back(e->d_name);
  closedir(d);
  return found;
}

harness::run_spec install_test::through_shell(const harness::run_spec& base,
                                              const std::string& before) {
  if (!exists("bin")) make_dir("bin");
  if (!exists("bin/install")) {
    EXPECT_EQ(symlink(harness::install_program().c_str(), path("bin/install").c_str()), 0);
  }
  harness::run_spec s = base;
  // Our install is the only one the shell can find.
  std::string search = path("bin");
  for (const std::string& e : base.env)
    if (e.compare(0, 5, "PATH=") == 0) search += ":" + e.substr(5);
  harness::set_env(s.env, "PATH", search);
  s.program = "/bin/sh";
  // The word after the script becomes $0, so exec searches PATH for "install". The text in before
  // is joined directly to exec and must end with its own separator.
  s.argv = {"sh", "-c", "ulimit -c 0; " + before + "exec \"$0\" \"$@\"", "install"};
  s.argv.insert(s.argv.end(), base.argv.begin() + 1, base.argv.end());
  return s;
}

}  // namespace install_tests
