/*
 * Checks how a reply is classed as yes, no or neither, and how a line read from standard input
 * becomes a bool. The fixture points stdin at a temporary file for each input, so read_yes_answer
 * takes prepared text from the real stream.
 */
#include "support/yes_no.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness/harness.h"

namespace {

// The first character decides: "yn" is 1 and "ny" is 0. Leading blanks are not skipped, so " y" is
// -1, like the empty string.
TEST(classify_answer, affirmative_negative_and_neither) {
  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {"y", 1},  {"Y", 1},  {"yes", 1},  {"yes please", 1}, {"yn", 1},
      {"n", 0},  {"N", 0},  {"no", 0},   {"ny", 0},
      {"", -1},  {"maybe", -1}, {" y", -1}, {"oui", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_answer(c.text), c.expected) << '"' << c.text << '"';
}

class read_yes_answer_test : public harness::temp_dir_test {
 protected:
  void TearDown() override {
    ASSERT_NE(freopen("/dev/null", "r", stdin), nullptr);
    harness::temp_dir_test::TearDown();
  }
  // Reopening stdin also drops buffered input and the end-of-file state left by the previous case.
  void feed(const std::string& input) {
    write_file("input", input);
    ASSERT_NE(freopen(path("input").c_str(), "r", stdin), nullptr);
  }
};

TEST_F(read_yes_answer_test, one_reply_per_call) {
  const struct {
    const char* input;
    bool expected;
  } cases[] = {
      {"y\n", true},      {"Y\n", true},  {"yes\n", true}, {"yes please\n", true},
      {"n\n", false},     {"no\n", false}, {"maybe\n", false}, {"\n", false},
      {"", false},        // end of input
      {"y", true},        // last line without a newline
      {"n", false},
  };
  for (const auto& c : cases) {
    feed(c.input);
    EXPECT_EQ(read_yes_answer(), c.expected) << '"' << c.input << '"';
  }
}

TEST_F(read_yes_answer_test, reads_exactly_one_line) {
  // A reader that left the rest of "no" unread would meet "o" on the second call and miss the
  // "yes".
  feed("no\nyes\n\n");
  EXPECT_FALSE(read_yes_answer());
  EXPECT_TRUE(read_yes_answer());
  EXPECT_FALSE(read_yes_answer());
  EXPECT_FALSE(read_yes_answer());  // end of input
}

}  // namespace
