#include "support/yes_no.h"

#include <regex.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/diagnostics.h"
#include "support/i18n.h"

namespace {

// A pattern as last looked up in the catalog, with its compiled form.
// Plain data, zero at start: no start-up code runs for the two caches.
struct pattern_cache {
  char* text;
  regex_t compiled;
};

pattern_cache affirmative_cache;
pattern_cache negative_cache;

// Whether text matches pattern; -1 when pattern does not compile. The
// compiled form is kept until the catalog hands back another pattern.
// May end the process: memory exhausted.
int matches(pattern_cache& cache, const char* pattern, const char* text) {
  if (cache.text == nullptr || strcmp(cache.text, pattern) != 0) {
    if (cache.text != nullptr) {
      regfree(&cache.compiled);
      free(cache.text);
      cache.text = nullptr;
    }
    if (regcomp(&cache.compiled, pattern, REG_EXTENDED) != 0) return -1;
    cache.text = strdup_or_die(pattern);
  }
  return regexec(&cache.compiled, text, 0, nullptr, 0) == 0 ? 1 : 0;
}

}  // namespace

int classify_answer(const char* text) {
  const int yes = matches(affirmative_cache, _("^[yY]"), text);
  if (yes != 0) return yes;
  const int no = matches(negative_cache, _("^[nN]"), text);
  if (no < 0) return -1;
  return no == 1 ? 0 : -1;
}

bool read_yes_answer() {
  char* line = nullptr;
  std::size_t capacity = 0;
  const ssize_t len = getline(&line, &capacity, stdin);
  bool yes = false;
  if (len > 0) {
    // A last line without a newline keeps its last character.
    if (line[len - 1] == '\n') line[len - 1] = '\0';
    yes = classify_answer(line) > 0;
  }
  free(line);
  return yes;
}
