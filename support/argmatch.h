// Matching of argument words against a fixed list, with unambiguous
// abbreviations, and the diagnostics for words that do not match.
#pragma once

#include <cstddef>

// Index of arg in the null-ended words (exact match, or unambiguous
// abbreviation); -1 no match, -2 ambiguous. values may be null; otherwise
// it has one value_size-byte element per word, and abbreviations of
// words with equal values are not ambiguous.
long match_argument(const char* arg, const char* const* words, const void* values,
                    std::size_t value_size);
// match_argument, or on failure: the diagnostic, the list of valid words
// and exit_hook (when not null); -1 should the hook return.
// May end the process: through exit_hook; memory exhausted.
long match_argument_or_die(const char* context, const char* arg, const char* const* words,
                           const void* values, std::size_t value_size, void (*exit_hook)());
// problem is -1 (invalid) or -2 (ambiguous).
// May end the process: memory exhausted.
void report_bad_argument(const char* context, const char* arg, long problem);
// "Valid arguments are:" and the words, one line per run of equal values.
void list_valid_arguments(const char* const* words, const void* values, std::size_t value_size);
