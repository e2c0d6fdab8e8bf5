// Matching argument words against a list, and the list of valid words.
#include "support/argmatch.h"

#include <gtest/gtest.h>

#include <string>

#include "harness/harness.h"
#include "support/backup.h"

namespace {

struct match_case {
  const char* arg;
  // Index into backup_words on a match, -1 when no word fits, -2 when an abbreviation is
  // ambiguous.
  long expected;
};

TEST(match_argument, takes_exact_words_and_unambiguous_abbreviations_of_the_backup_words) {
  // Plain "n" fits none, never, nil and numbered, which mean different kinds, so it gives -2; "o"
  // fits off alone and gives 1. A word that runs past a valid one, such as "nonex", or differs in
  // case gives -1.
  const match_case cases[] = {
      {"none", 0},      {"off", 1},  {"o", 1},  {"simple", 2}, {"s", 2},   {"never", 3},
      {"ne", 3},        {"e", 4},    {"nil", 5}, {"nu", 6},     {"t", 7},   {"numbered", 6},
      {"n", -2},        {"x", -1},   {"nonex", -1}, {"simplex", -1}, {"T", -1},
  };
  for (const match_case& c : cases) {
    EXPECT_EQ(match_argument(c.arg, backup_words, backup_word_kinds, sizeof(backup_kind)),
              c.expected)
        << c.arg;
  }
}

TEST(match_argument, abbreviation_of_words_with_one_value_is_not_ambiguous) {
  const char* const words[] = {"alpha", "alpine", "beta", "al", nullptr};
  const int values[] = {1, 1, 2, 3};
  EXPECT_EQ(match_argument("alp", words, values, sizeof values[0]), 0);
  // Without a value table nothing shows that alpha and alpine mean the same, so the same prefix is
  // ambiguous.
  EXPECT_EQ(match_argument("alp", words, nullptr, 0), -2);
  EXPECT_EQ(match_argument("al", words, nullptr, 0), 3);  // exact wins
  EXPECT_EQ(match_argument("a", words, values, sizeof values[0]), -2);
  EXPECT_EQ(match_argument("b", words, nullptr, 0), 2);
}

TEST(list_valid_arguments, groups_only_consecutive_equal_values) {
  // The value of d equals that of a and b, but c lies between them, so d gets a line of its own.
  const char* const words[] = {"a", "b", "c", "d", nullptr};
  const int values[] = {1, 1, 2, 1};
  harness::child_result r = harness::run_in_child([&] {
    list_valid_arguments(words, values, sizeof values[0]);
    return 0;
  });
  EXPECT_EQ(r.err, "Valid arguments are:\n  - `a', `b'\n  - `c'\n  - `d'\n");
}

}  // namespace
