// Other processes a test runs beside the program under test: the fault
// shim's settings for a run, and a writer feeding a fifo.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "harness/harness.h"

namespace harness {

// Loads the fault shim (fault_shim()) into the run's program; programs
// that it starts load it too but leave it inert.
void use_fault_shim(run_spec& spec);
// The nth call of a family of calls (as the shim names them: "link",
// "rename", "open"...) fails with error, an errno name ("EIO") or "short".
void fail_call(run_spec& spec, const std::string& family, int nth, const std::string& error);
// Right after the nth successful call of family on the file name (exactly
// as the program wrote it; "*" any, "*/NAME" any ending in NAME), the
// shell command runs once and the program waits for it.
void hook_call(run_spec& spec, const std::string& family, const std::string& name,
               const std::string& command, int nth = 1);

// A child process that opens a fifo for writing and writes data into it,
// piece bytes at a time; then closes it, so that the reader meets its
// end, or with hold_open keeps it open (the reader waits for more) until
// the writer is ended. A writer that no reader meets gives up after a
// minute.
class fifo_writer {
 public:
  struct feed {
    std::string data;
    std::size_t piece = 65536;
    bool hold_open = false;
  };
  fifo_writer(const std::string& fifo, const feed& what);
  // A writer still running is killed; either way it is reaped.
  ~fifo_writer();
  fifo_writer(const fifo_writer&) = delete;
  fifo_writer& operator=(const fifo_writer&) = delete;

  // Waits for a writer that closes the fifo: true when it wrote all the
  // data (false for one that holds the fifo open, which is not waited for).
  bool wrote_all();

 private:
  pid_t pid_ = -1;
  bool hold_open_ = false;
};

}  // namespace harness
