// Process frame and diagnostics: start-up, allocation that cannot fail,
// and the exit hook that makes lost output a failure.
#pragma once

#include <cstddef>
#include <cstdio>

// argv[0] exactly as invoked; set once at start-up.
extern const char* invoked_name;
// Exit status of the library's fatal failures (memory, unwritable stdout).
extern int failure_exit_status;

// The start-up both programs share, in its fixed order: record argv[0],
// set the locale, bind and select the text domain, set
// failure_exit_status to failure_status, register finish_output_at_exit.
void start_program(const char* argv0, int failure_status);

[[noreturn]] void die_memory_exhausted();
void* alloc_or_die(std::size_t n);
void* realloc_or_die(void* p, std::size_t n);
void* memdup_or_die(const void* p, std::size_t n);
char* strdup_or_die(const char* s);

// Closes the stream; 0, or EOF when something written to it was lost.
int close_and_verify(std::FILE* stream);
// The exit hook: verifies standard output, then standard error.
void finish_output_at_exit();
