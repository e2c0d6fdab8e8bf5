/*
 * Resolves a typed word to an index in a fixed list and explains failures on standard error. The
 * matcher only returns a code; the fatal variant hands that code to the reporter, prints the
 * choices, then runs the caller's hook. Words and values are parallel arrays, so one index serves
 * both.
 */
#include "support/argmatch.h"

#include <error.h>

#include <cstdio>
#include <cstring>

#include "support/i18n.h"
#include "support/quote.h"

namespace {

const char* value_at(const void* values, std::size_t value_size, long i) {
  return static_cast<const char*>(values) + static_cast<std::size_t>(i) * value_size;
}

}  // namespace

long match_argument(const char* arg, const char* const* words, const void* values,
                    std::size_t value_size) {
  const std::size_t len = strlen(arg);
  long best = -1;
  bool ambiguous = false;
  // The scan goes on after an ambiguity, since a later word may still match exactly.
  for (long i = 0; words[i] != nullptr; ++i) {
    if (strncmp(words[i], arg, len) != 0) continue;
    // An exact match wins even when arg also abbreviates other words.
    if (strlen(words[i]) == len) return i;
    // With backup_words, "n" takes none first, then never has a different value, so the result is
    // -2; "ni" fits only nil and gives 5.
    if (best == -1) {
      best = i;
    } else if (values == nullptr ||
               memcmp(value_at(values, value_size, best), value_at(values, value_size, i),
                      value_size) != 0) {
      ambiguous = true;
    }
  }
  return ambiguous ? -2 : best;
}

void report_bad_argument(const char* context, const char* arg, long problem) {
  error(0, 0, problem == -1 ? _("invalid argument %s for %s") : _("ambiguous argument %s for %s"),
        quote_styled_in_slot(0, quote_locale, arg), quote_arg_in_slot(1, context));
}

void list_valid_arguments(const char* const* words, const void* values, std::size_t value_size) {
  fputs(_("Valid arguments are:"), stderr);
  const char* line_value = nullptr;
  for (long i = 0; words[i] != nullptr; ++i) {
    const char* value = values != nullptr ? value_at(values, value_size, i) : nullptr;
    // Testing i == 0 first keeps memcmp from reading the null line_value. Only neighbours are
    // compared, so equal values share a line only when adjacent.
    if (i == 0 || values == nullptr || memcmp(line_value, value, value_size) != 0) {
      fprintf(stderr, "\n  - `%s'", words[i]);
      line_value = value;
    } else {
      fprintf(stderr, ", `%s'", words[i]);
    }
  }
  putc('\n', stderr);
}

long match_argument_or_die(const char* context, const char* arg, const char* const* words,
                           const void* values, std::size_t value_size, void (*exit_hook)()) {
  const long i = match_argument(arg, words, values, value_size);
  if (i >= 0) return i;
  report_bad_argument(context, arg, i);
  list_valid_arguments(words, values, value_size);
  if (exit_hook != nullptr) exit_hook();
  return -1;
}
