// Process frame and diagnostics: start-up, allocation that cannot fail,
// and the exit hook that makes lost output a failure.
#pragma once

#include <cstddef>
#include <cstdio>

// argv[0] exactly as invoked; set once at start-up.
extern const char* invoked_name;
// Exit status of the library's fatal failures (memory, unwritable stdout).
extern int failure_exit_status;
// Exit status 1 in both programs, whatever failure_exit_status says: for
// the fatal errors that end test with 1 too (a directory that
// same_dir_entry cannot examine).
constexpr int fatal_error_status = 1;

// The start-up both programs share, in its fixed order: record argv[0],
// set the locale, bind and select the text domain, set
// failure_exit_status to failure_status, register finish_output_at_exit.
void start_program(const char* argv0, int failure_status);

// Ends the process: "memory exhausted", at failure_exit_status.
[[noreturn]] void die_memory_exhausted();
// May end the process: each calls die_memory_exhausted instead of
// returning null (alloc_or_die(0) and realloc_or_die(p, 0) may be null).
void* alloc_or_die(std::size_t n);
void* realloc_or_die(void* p, std::size_t n);
void* memdup_or_die(const void* p, std::size_t n);
char* strdup_or_die(const char* s);

// Closes the stream; 0, or EOF when something written to it was lost.
int close_and_verify(std::FILE* stream);
// The exit hook: verifies standard output, then standard error.
// May end the process: _exit at failure_exit_status when output was lost.
void finish_output_at_exit();
