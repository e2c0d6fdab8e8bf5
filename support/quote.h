// Argument quoting for diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>

enum quote_style {
  quote_literal = 0,
  quote_shell = 1,
  quote_shell_always = 2,
  quote_c = 3,
  quote_escape = 4,
  quote_locale = 5,
  quote_clocale = 6,
};

struct quote_options {
  quote_style style;
  // Bytes that get a backslash in the escaping styles; bit c%32 of word c/32.
  std::uint32_t extra_escaped[8];
};

extern quote_options default_quote_options;

// Renders arg (length len, or SIZE_MAX for a NUL-terminated string) into
// buf, writing at most capacity bytes; returns the full rendered length.
// options null means default_quote_options. errno is preserved.
std::size_t quote_into_buffer(char* buf, std::size_t capacity, const char* arg,
                              std::size_t len, const quote_options* options);

// Renders into process-wide slot n and returns the slot's text, valid
// until slot n is used again.
// May end the process: memory exhausted (also quote_styled_in_slot).
const char* quote_in_slot_with_options(int n, const char* arg, std::size_t len,
                                       const quote_options* options);
const char* quote_styled_in_slot(int n, quote_style style, const char* arg);
// Style "locale" in slot n; use slots 0 and 1 for two names in one message.
// May end the process: memory exhausted.
const char* quote_arg_in_slot(int n, const char* arg);
// quote_arg_in_slot(0, arg): how every diagnostic names a file or value.
// May end the process: memory exhausted.
const char* quote_arg(const char* arg);

// Sets or clears byte c in the extra-escaped set; returns its old bit.
int set_char_escaped(quote_options* options, char c, bool on);

// The core of quote_into_buffer with the style given apart from the
// options (whose extra-escaped set still applies).
std::size_t quote_with_style(char* buf, std::size_t capacity, const char* arg,
                             std::size_t len, quote_style style,
                             const quote_options* options);
// The catalog's rendering of the quotation mark msgid ("`" opens, "'"
// closes); "\"" in style clocale when the catalog has no translation.
const char* translated_quote_mark(const char* msgid, quote_style style);

// Size in bytes of slot n's buffer; 0 for a slot not used yet. Lets tests
// observe how slots grow.
std::size_t quote_slot_capacity(int n);
