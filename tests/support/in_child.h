// Runs a piece of library code in a forked child with its standard
// output and error captured, for code that writes diagnostics or ends
// the process.
#pragma once

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace support_tests {

struct child_result {
  int exit_status = -1;  // -1 when a signal ended the child
  int term_signal = 0;
  std::string out;
  std::string err;
};

// body runs in the child with program_invocation_name set to "prog";
// when it returns, the child flushes its streams and exits with its
// result.
inline child_result run_in_child(const std::function<int()>& body) {
  child_result result;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) std::abort();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    program_invocation_name = const_cast<char*>("prog");
    const int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  for (auto [file, text] : {std::pair{out, &result.out}, std::pair{err, &result.err}}) {
    std::rewind(file);
    int c;
    while ((c = std::fgetc(file)) != EOF) text->push_back(static_cast<char>(c));
    std::fclose(file);
  }
  return result;
}

}  // namespace support_tests
