/*
 * Runs programs and test bodies in child processes, collects their output and how they ended, and
 * supplies the scratch directories and files tests work in. run() reads a program's output through
 * pipes until they close; started_program sends it to unlinked scratch files instead, so that a
 * test can signal or pause the program before finish() collects the result. run_in_child forks
 * without exec, and report_from_child builds on it. As root, shared_temp_root decides once where
 * files go that the unprivileged user must reach, and temp_root, shared_copy and the test fixture
 * all follow it.
 */
#include "harness/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "support/diagnostics.h"

namespace harness {

// The path may name a copy instead of the built file, because shared_copy copies what the
// unprivileged user cannot reach.
std::string test_program() { return shared_copy(QUILLSET_TEST_BINARY); }
std::string install_program() { return shared_copy(QUILLSET_INSTALL_BINARY); }
std::string fault_shim() { return shared_copy(QUILLSET_FAULT_SHIM_FILE); }

bool running_as_root() { return geteuid() == 0; }

std::vector<std::string> run_spec::default_environment() {
  // Nothing here comes from the caller's environment, so the locale or home directory of whoever
  // runs the tests has no influence through this list.
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C", "HOME=/nonexistent"};
}

void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string entry = name + "=" + value;
  for (auto& e : env) {
    // The comparison includes the "=", so setting LC does not overwrite an entry such as LC_ALL=C.
    if (e.compare(0, name.size() + 1, name + "=") == 0) {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

namespace {

[[noreturn]] void child_fail(const char* what) {
  // Only async-signal-safe calls between fork and exec.
  (void)!write(2, "harness: ", 9);
  (void)!write(2, what, strlen(what));
  (void)!write(2, "\n", 1);
  // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
  // otherwise run or be written a second time.
  _exit(127);
}

// Puts fd on number target (closing fd), or leaves target as it is when
// fd == target.
void place_fd(int fd, int target) {
  if (fd == target) return;
  if (dup2(fd, target) < 0) child_fail("dup2");
  close(fd);
}

// Does one read per call, so that a talkative stream cannot keep run() from its deadline check.
// End of file or a real error clears open; an interrupted read leaves it set for the next poll.
void drain(int fd, std::string& into, bool& open) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

// An unnamed scratch file under temp_root(), open for reading and writing.
std::FILE* scratch_stream() {
  std::string name = temp_root() + "/quillset-scratch.XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  // With the name gone, the file lives only as long as its descriptors, so nothing is left behind
  // even when a test is killed.
  unlink(name.c_str());
  return fdopen(fd, "w+");
}

// Closes the stream as well, so the caller must not use it again. The rewind is needed because a
// forked child shares the file offset and its writes have moved it to the end.
std::string read_back(std::FILE* file) {
  std::string text;
  std::fflush(file);
  std::rewind(file);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  std::fclose(file);
  return text;
}

}  // namespace

namespace {

// The argument and environment vectors of a spec, as execve wants them.
struct exec_vectors {
  // argv and envp point into these strings, so the strings must not change once the constructor is
  // done. Callers build the object before fork, since allocating memory in the child is not
  // async-signal-safe.
  std::vector<std::string> argv_strings, env_strings;
  std::vector<char*> argv, envp;
  explicit exec_vectors(const run_spec& spec) : argv_strings(spec.argv), env_strings(spec.env) {
    if (argv_strings.empty()) argv_strings.push_back(spec.program);
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// The descriptors a child gets as its standard streams: -1 where the
// run's kind says what to open (or that the stream is closed).
struct child_streams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// In the child: puts the streams in place, enters the run's directory,
// drops root when asked and runs the program. Never returns. The child
// leads a process group of its own, so that whatever it starts ends with
// it when a timeout kills the group.
[[noreturn]] void exec_child(const run_spec& spec, const exec_vectors& v, child_streams s) {
  // The parent makes the same call, and whichever comes first takes effect; the program cannot
  // start before the group exists.
  setpgid(0, 0);
  int in_fd = s.in;
  switch (spec.input_mode) {
    case input_kind::null_device: in_fd = open("/dev/null", O_RDONLY); break;
    case input_kind::file: in_fd = open(spec.input.c_str(), O_RDONLY); break;
    case input_kind::closed: in_fd = -1; break;
    case input_kind::text:
    case input_kind::terminal: break;
  }
  int out_fd = s.out;
  switch (spec.output_mode) {
    // Writes to /dev/full fail with ENOSPC, which lets a test see how a program handles a full
    // disk.
    case output_kind::full_device: out_fd = open("/dev/full", O_WRONLY); break;
    case output_kind::null_device: out_fd = open("/dev/null", O_WRONLY); break;
    // Standard output is open here but not for writing, so writes fail with EBADF although the
    // descriptor exists.
    case output_kind::read_only: out_fd = open("/dev/null", O_RDONLY); break;
    case output_kind::closed: out_fd = -1; break;
    case output_kind::capture: break;
  }
  // Move everything out of the way of 0..2 first, then place it.
  int err_fd = fcntl(s.err, F_DUPFD, 10);
  if (in_fd >= 0) in_fd = fcntl(in_fd, F_DUPFD, 10);
  if (out_fd >= 0) out_fd = fcntl(out_fd, F_DUPFD, 10);
  close(0);
  close(1);
  close(2);
  if (in_fd >= 0) place_fd(in_fd, 0);
  if (out_fd >= 0) place_fd(out_fd, 1);
  place_fd(err_fd, 2);
  // The directory is entered before root is dropped, and the input file above is opened before it
  // too, so neither has to be accessible to the unprivileged user.
  if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) child_fail("chdir");
  if (spec.unprivileged && !drop_to_unprivileged()) child_fail("cannot drop root");
  // Descriptors above 2 must not leak into the program under test.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  // An ignored signal stays ignored across exec, and run() ignores SIGPIPE in the test process, so
  // the program would otherwise inherit that.
  signal(SIGPIPE, SIG_DFL);
  execve(spec.program.c_str(), v.argv.data(), v.envp.data());
  child_fail("execve");
}

// Sets only the value that applies and leaves the other as the caller initialized it, which is how
// a normal exit and a death by signal are told apart.
void set_status(int status, int& exit_status, int& term_signal) {
  if (WIFEXITED(status)) {
    exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    term_signal = WTERMSIG(status);
  }
}

// After a timeout has killed a program's group: how long its output may
// still take to end (a stray process of another group holding it).
constexpr auto after_kill = std::chrono::seconds(2);

}  // namespace

// Creates the pipes the spec asks for, forks, feeds the input, then polls both outputs until each
// reaches end of file or the timeout passes, and reaps the child last. A timeout is reported as a
// test failure as well as in the result.
run_result run(const run_spec& spec) {
  run_result result;
  const exec_vectors vectors(spec);

  // The value -1 marks a pipe that this run does not use; the closing code and the child both test
  // for it.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  int pty_master = -1, pty_slave = -1;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << strerror(errno);
  if (spec.output_mode == output_kind::capture && pipe2(out_pipe, O_CLOEXEC) != 0)
    ADD_FAILURE() << "pipe: " << strerror(errno);
  if (spec.input_mode == input_kind::text && pipe2(in_pipe, O_CLOEXEC) != 0)
    ADD_FAILURE() << "pipe: " << strerror(errno);
  if (spec.input_mode == input_kind::terminal &&
      openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0)
    ADD_FAILURE() << "openpty: " << strerror(errno);

  pid_t pid = fork();
  if (pid == 0)
    exec_child(spec, vectors,
               {spec.input_mode == input_kind::terminal ? pty_slave : in_pipe[0], out_pipe[1],
                err_pipe[1]});
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return result;
  }
  // Also here, so that a kill of the group cannot come before the child's own call.
  setpgid(pid, pid);

  // The parent has to give up its write ends, or the reads below would never see end of file after
  // the program exits.
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (pty_slave >= 0) close(pty_slave);
  if (in_pipe[1] >= 0) {
    // Small inputs fit in the pipe; larger ones are not needed by the tests.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in_pipe[1], spec.input.data(), spec.input.size());
    // Closing the write end is what gives the program end of file after the input.
    close(in_pipe[1]);
  }

  bool out_open = out_pipe[0] >= 0, err_open = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(spec.timeout_seconds);
  while (out_open || err_open) {
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    // The 200 ms limit makes the loop reach the deadline check even when the program prints
    // nothing.
    int r = poll(fds, n, 200);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // A hangup without data also sets revents; drain then reads 0 bytes and marks the stream
      // closed.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_pipe[0]) drain(out_pipe[0], result.out, out_open);
      else drain(err_pipe[0], result.err, err_open);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The deadline can pass twice. The first time kills the group and allows after_kill for the
      // pipes to close; the second gives up on output that some other process still holds open.
      if (result.timed_out) break;
      kill(-pid, SIGKILL);
      result.timed_out = true;
      deadline = std::chrono::steady_clock::now() + after_kill;
    }
  }
  if (out_pipe[0] >= 0) close(out_pipe[0]);
  close(err_pipe[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The master side stays open until the program has ended, because closing it earlier would hang
  // up the terminal the program reads from.
  if (pty_master >= 0) close(pty_master);
  set_status(status, result.exit_status, result.term_signal);
  if (result.timed_out)
    ADD_FAILURE() << spec.program << " timed out after " << spec.timeout_seconds
                  << " s and was killed; its messages so far: " << result.err;
  return result;
}

started_program::started_program(const run_spec& spec) : spec_(spec) {
  const exec_vectors vectors(spec);
  // Files instead of pipes mean the program never blocks on a full pipe while the test is busy
  // elsewhere and nobody reads.
  out_ = scratch_stream();
  err_ = scratch_stream();
  int in_pipe[2] = {-1, -1};
  if (out_ == nullptr || err_ == nullptr) {
    ADD_FAILURE() << "no scratch file under " << temp_root() << ": " << strerror(errno);
    return;
  }
  if (spec.input_mode == input_kind::text || spec.input_mode == input_kind::terminal) {
    ADD_FAILURE() << "a started program takes no text or terminal input";
    return;
  }
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) exec_child(spec, vectors, {in_pipe[0], fileno(out_), fileno(err_)});
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return;
  }
  setpgid(pid_, pid_);
}

// Covers a test that leaves before finish(). After finish() pid_ is -1 and both streams are null,
// so nothing is left to do here.
started_program::~started_program() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGCONT);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ != nullptr) std::fclose(out_);
  if (err_ != nullptr) std::fclose(err_);
}

void started_program::send(int sig) {
  // The signal goes to the program alone, not to its group as the timeout kill does.
  if (pid_ > 0) kill(pid_, sig);
}

void started_program::pause() {
  if (pid_ <= 0 || paused_) return;
  kill(pid_, SIGSTOP);
  int status = 0;
  // kill returns before the stop has taken effect. WUNTRACED lets waitpid return for a stopped
  // child; without it the call would wait for the program to end.
  while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  paused_ = true;
}

void started_program::resume() {
  if (pid_ <= 0 || !paused_) return;
  kill(pid_, SIGCONT);
  paused_ = false;
}

run_result started_program::finish() {
  run_result result;
  if (pid_ <= 0) return result;
  // A program still stopped by pause() would never end by itself and would only run into the
  // timeout.
  resume();
  // A pidfd becomes readable when the process ends, which allows a wait with a time limit that
  // waitpid does not offer. A limit of 10 seconds is passed to poll as 10000 ms.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, spec_.timeout_seconds * 1000)) < 0 && errno == EINTR) {
    }
    close(pidfd);
    if (r == 0) {
      kill(-pid_, SIGKILL);
      result.timed_out = true;
    }
  } else {
    ADD_FAILURE() << "pidfd_open: " << strerror(errno) << "; waiting without a timeout";
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once the child is reaped, the kernel may reuse its number, so send(), resume() and the
  // destructor must no longer signal it.
  pid_ = -1;
  set_status(status, result.exit_status, result.term_signal);
  result.out = read_back(out_);
  result.err = read_back(err_);
  out_ = err_ = nullptr;
  if (result.timed_out)
    ADD_FAILURE() << spec_.program << " timed out after " << spec_.timeout_seconds
                  << " s and was killed; its messages so far: " << result.err;
  return result;
}

run_spec program_spec(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& argv0) {
  run_spec spec;
  spec.program = program;
  spec.argv.push_back(argv0.empty() ? program : argv0);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  return spec;
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd) {
  return run(program_spec(program, args, cwd));
}

bool drop_to_unprivileged() {
  if (!running_as_root()) return true;
  // The order matters: after setuid the process has no right left to change its groups, so these
  // go first.
  return setgroups(0, nullptr) == 0 && setgid(unprivileged_gid) == 0 &&
         setuid(unprivileged_uid) == 0;
}

namespace {

std::string configured_temp_root() {
  // An empty TMPDIR counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Whether the unprivileged user may access name as access(2) asks (every
// directory above it searched), tried in a child that drops root.
bool unprivileged_can(const std::string& name, int how) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  // Dropping root cannot be undone, so a child does it and reports the answer as its exit status.
  // A failed fork or a child killed by a signal counts as no access.
  if (pid == 0) _exit(drop_to_unprivileged() && access(name.c_str(), how) == 0 ? 0 : 1);
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// As root: the first of $TMPDIR and /tmp that every user can reach, or
// empty when neither is.
const std::string& shared_temp_root() {
  // The probing forks a child, so it is done once; a later change of TMPDIR does not affect the
  // result.
  static const std::string root = [] {
    for (const std::string& candidate : {configured_temp_root(), std::string("/tmp")})
      if (unprivileged_can(candidate, X_OK)) return candidate;
    return std::string();
  }();
  return root;
}

// The directory of this process's copies of built files, removed when
// the process that made it ends (not a forked child of it).
struct copies_directory {
  std::string name;
  pid_t maker = -1;
  ~copies_directory() {
    // A forked child that leaves through std::exit also runs this destructor, and without the
    // check of the process number it would delete the copies its parent still uses.
    if (!name.empty() && getpid() == maker) remove_tree(name);
  }
};

// Copies from into the new file to, mode 0755; false (a test failure) when it cannot.
bool copy_built_file(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  bool ok = in >= 0 && out >= 0;
  char buf[65536];
  ssize_t n = 0;
  while (ok && (n = read(in, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    // A short write counts as a failure, as does a read error; a read of 0 bytes ends the loop
    // with ok still true.
    ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
  }
  // The mode given to open is reduced by the umask, whereas fchmod sets exactly 0755.
  ok = ok && fchmod(out, 0755) == 0;
  if (!ok) ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << strerror(errno);
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

}  // namespace

std::string temp_root() {
  if (!running_as_root() || shared_temp_root().empty()) return configured_temp_root();
  return shared_temp_root();
}

// An empty result means such runs are possible; otherwise the text is the reason that SetUp shows
// when it skips a test.
std::string unprivileged_runs_unavailable() {
  if (!running_as_root() || !shared_temp_root().empty()) return "";
  return "as root, the runs as uid " + std::to_string(unprivileged_uid) +
         " need a directory every user can reach, and neither " + configured_temp_root() +
         " (TMPDIR) nor /tmp is";
}

// Returns the built file itself unless the tests run as root and the unprivileged user cannot read
// and execute it. Each answer is remembered, so a file is probed and copied at most once per
// process, and a failed copy is reported once.
std::string shared_copy(const std::string& built_file) {
  static std::map<std::string, std::string> known;
  static copies_directory copies;
  if (!running_as_root() || !unprivileged_runs_unavailable().empty()) return built_file;
  if (auto it = known.find(built_file); it != known.end()) return it->second;
  std::string usable = built_file;
  if (!unprivileged_can(built_file, R_OK | X_OK)) {
    if (copies.name.empty()) {
      std::string name = temp_root() + "/quillset-built.XXXXXX";
      if (mkdtemp(name.data()) == nullptr || chmod(name.c_str(), 0755) != 0) {
        ADD_FAILURE() << name << ": " << strerror(errno);
        return built_file;
      }
      copies.name = name;
      copies.maker = getpid();
    }
    // Keeps the part after the last slash: "/build/bin/tool" gives "tool". Without a slash, rfind
    // returns npos, adding 1 gives 0, and the whole name is kept.
    const std::string copy = copies.name + "/" + built_file.substr(built_file.rfind('/') + 1);
    if (copy_built_file(built_file, copy)) usable = copy;
  }
  known.emplace(built_file, usable);
  return usable;
}

namespace {

// Sets up standard output as asked: 0, or -1 when a step failed.
int place_stdout(output_kind mode, std::FILE* capture) {
  int fd = -1;
  switch (mode) {
    case output_kind::capture: return dup2(fileno(capture), 1) < 0 ? -1 : 0;
    case output_kind::closed: close(1); return 0;
    case output_kind::full_device: fd = open("/dev/full", O_WRONLY); break;
    case output_kind::null_device: fd = open("/dev/null", O_WRONLY); break;
    case output_kind::read_only: fd = open("/dev/null", O_RDONLY); break;
  }
  if (fd < 0 || dup2(fd, 1) < 0) return -1;
  // If descriptor 1 was closed before, open may have returned 1 itself, and closing it would undo
  // the setup.
  if (fd != 1) close(fd);
  return 0;
}

}  // namespace

// Runs body in a forked copy of the test process, so changes it makes to globals, credentials or
// descriptors do not reach the tests that follow. Both outputs go to scratch files, read after the
// child has ended.
child_result run_in_child(const std::function<int()>& body, const child_setup& setup) {
  child_result result;
  std::FILE* out = scratch_stream();
  std::FILE* err = scratch_stream();
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "no scratch file under " << temp_root() << ": " << strerror(errno);
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
    return result;
  }
  // The child flushes stdio before it ends, so text still buffered here would be written a second
  // time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Statuses 126 and 125 report a failed setup; a body that returns these numbers itself cannot
    // be told apart by status alone.
    if (dup2(fileno(err), 2) < 0 || place_stdout(setup.output_mode, out) != 0) _exit(126);
    if (setup.unprivileged && !drop_to_unprivileged()) {
      std::fputs("harness: cannot drop root\n", stderr);
      std::fflush(stderr);
      _exit(125);
    }
    program_invocation_name = const_cast<char*>("prog");
    invoked_name = "prog";
    const int status = body();
    // std::exit runs the registered exit handlers and static destructors; the other path only
    // flushes the streams and skips them.
    if (setup.run_exit_hooks) std::exit(status);
    std::fflush(nullptr);
    _exit(status);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
  } else {
    result.pid = pid;
    while (waitpid(pid, &result.wait_status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(result.wait_status)) {
      result.exit_status = WEXITSTATUS(result.wait_status);
    } else if (WIFSIGNALED(result.wait_status)) {
      result.term_signal = WTERMSIG(result.wait_status);
    }
  }
  // Also reached after a failed fork, because read_back is what closes the two streams.
  result.out = read_back(out);
  result.err = read_back(err);
  return result;
}

child_result report_from_child(const std::function<std::string()>& body,
                               const child_setup& setup) {
  // The child cannot return a string through its exit status, so the text travels through a file
  // that both processes share. It is opened before the fork for that reason.
  std::FILE* report = scratch_stream();
  if (report == nullptr) {
    ADD_FAILURE() << "no scratch file under " << temp_root() << ": " << strerror(errno);
    return {};
  }
  child_result result = run_in_child(
      [&] {
        const std::string text = body();
        std::fwrite(text.data(), 1, text.size(), report);
        return std::fflush(report) == 0 ? 0 : 126;
      },
      setup);
  result.report = read_back(report);
  return result;
}

output_capture::output_capture() {
  out_ = scratch_stream();
  err_ = scratch_stream();
  if (out_ == nullptr || err_ == nullptr) {
    ADD_FAILURE() << "no scratch file under " << temp_root() << ": " << strerror(errno);
    return;
  }
  // Text buffered so far belongs to the real outputs and must leave before the descriptors are
  // redirected.
  std::fflush(stdout);
  std::fflush(stderr);
  // The minimum of 3 keeps the saved copies off the standard numbers, and close-on-exec keeps them
  // out of programs started during the capture.
  saved_out_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
  saved_err_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(fileno(out_), 1);
  dup2(fileno(err_), 2);
}

void output_capture::finish() {
  if (saved_out_ >= 0) {
    // Flushing has to come before dup2, or captured text still in the buffers would go to the real
    // outputs.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    // With these at -1 and the streams set to null below, a second call changes nothing and the
    // collected texts remain.
    saved_out_ = saved_err_ = -1;
  }
  if (out_ != nullptr) out_text_ = read_back(out_);
  if (err_ != nullptr) err_text_ = read_back(err_);
  out_ = err_ = nullptr;
}

void write_fixture(const std::string& name, const std::string& content, mode_t mode) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // ASSERT_GT returns from the function when it fails, so the descriptor is closed first.
    if (n <= 0) close(fd);
    ASSERT_GT(n, 0) << name << ": " << strerror(errno);
    done += static_cast<size_t>(n);
  }
  // Set after the last write, since a write by an ordinary user clears set-ID bits; fchmod also
  // ignores the umask.
  const int mode_result = fchmod(fd, mode);
  const int mode_errno = errno;
  EXPECT_EQ(close(fd), 0) << name << ": " << strerror(errno);
  ASSERT_EQ(mode_result, 0) << name << ": " << strerror(mode_errno);
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is itself removed and the tree it points to is
  // left alone. A missing path is no error.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Tests may leave directories without read or search permission, and an ordinary user could
    // not empty those.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void temp_dir_test::SetUp() {
  // GTEST_SKIP returns at once, so dir_ stays empty and TearDown has no directory to remove.
  if (const std::string why = unprivileged_runs_unavailable(); !why.empty()) GTEST_SKIP() << why;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) saved_cwd_ = cwd;
  std::string templ = temp_root() + "/quillset-test.XXXXXX";
  ASSERT_NE(mkdtemp(templ.data()), nullptr) << templ << ": " << strerror(errno);
  dir_ = templ;
  // Reachable by the unprivileged user, like a normal build directory.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
}

void temp_dir_test::TearDown() {
  // A test may have changed into its directory, so the old one is restored before the tree is
  // removed.
  if (!saved_cwd_.empty()) (void)!chdir(saved_cwd_.c_str());
  if (!dir_.empty() && std::getenv("QUILLSET_KEEP_TEST_DIRS") == nullptr) remove_tree(dir_);
}

std::string temp_dir_test::path(const std::string& relative) const {
  // An empty name stands for the test directory itself, without a trailing slash.
  return relative.empty() ? dir_ : dir_ + "/" + relative;
}

void temp_dir_test::write_file(const std::string& relative, const std::string& content,
                               mode_t mode) {
  write_fixture(path(relative), content, mode);
}

std::string temp_dir_test::read_file(const std::string& relative) const {
  std::string p = path(relative);
  std::string content;
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << p << ": " << strerror(errno);
    return content;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  close(fd);
  return content;
}

void temp_dir_test::make_dir(const std::string& relative, mode_t mode) {
  std::string p = path(relative);
  ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p << ": " << strerror(errno);
  // mkdir applies the umask, so asking it for 0777 under umask 022 would give 0755; chmod sets the
  // mode exactly.
  ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

struct stat temp_dir_test::stat_of(const std::string& relative) const {
  // Zeroed first, so that after a failed stat the caller gets defined values along with the test
  // failure.
  struct stat st {};
  std::string p = path(relative);
  if (stat(p.c_str(), &st) != 0) ADD_FAILURE() << "stat " << p << ": " << strerror(errno);
  return st;
}

struct stat temp_dir_test::lstat_of(const std::string& relative) const {
  struct stat st {};
  std::string p = path(relative);
  if (lstat(p.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << p << ": " << strerror(errno);
  return st;
}

bool temp_dir_test::exists(const std::string& relative) const {
  struct stat st;
  // lstat makes a dangling symbolic link count as existing.
  return lstat(path(relative).c_str(), &st) == 0;
}

namespace {
void chown_tree(const std::string& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return;
  (void)!lchown(p.c_str(), unprivileged_uid, unprivileged_gid);
  // A symbolic link to a directory stops here too, so the walk never leaves the tree through a
  // link.
  if (!S_ISDIR(st.st_mode)) return;
  if (DIR* d = opendir(p.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      chown_tree(p + "/" + e->d_name);
    }
    closedir(d);
  }
}
}  // namespace

void temp_dir_test::give_to_unprivileged(const std::string& relative) {
  // Without root, drop_to_unprivileged changes nothing and the programs run as the files' owner,
  // so no change of owner is needed.
  if (running_as_root()) chown_tree(path(relative));
}

}  // namespace harness
