/*
 * Checks the exact text of the version block and of the lines that end a help message. For the
 * version block, version_block captures the output in memory, split_block cuts it into three
 * pieces, and the tests compare those pieces, so a failure points at one part of the layout. The
 * case that aborts and the one that writes to standard output run in a child process, and are
 * judged by what the harness captured from it.
 */
#include "support/version.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "quillset_config.h"

namespace {

// Takes the names without a terminator and appends the null pointer that ends the list
// print_version_block reads.
std::string version_block(const char* command_name, const std::vector<const char*>& names) {
  std::vector<const char*> authors = names;
  authors.push_back(nullptr);
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&text, &size);
  if (stream == nullptr) std::abort();
  print_version_block(stream, command_name, "Pkg", "1.2", authors.data());
  // The stream must be closed before text and size are read, since open_memstream brings them up
  // to date only on a flush or close. The buffer then belongs to the caller, hence the copy and
  // the free.
  std::fclose(stream);
  std::string result(text, size);
  free(text);
  return result;
}

const std::string copyright_line = "Copyright (C) " + std::to_string(QUILLSET_COPYRIGHT_YEAR) +
                                   " " + QUILLSET_COPYRIGHT_HOLDER;

// The block split into its head (name and copyright lines), licence
// paragraph and author line.
struct block_parts {
  std::string head, licence, authors;
};

block_parts split_block(const std::string& block) {
  block_parts parts;
  // The inner find gives the end of the first line, so the outer one finds the end of the second.
  // That newline stays out of the head and becomes the first character of the licence.
  const std::size_t head_end = block.find('\n', block.find('\n') + 1);
  // The added 2 keeps both newlines of the empty line in the licence, so the authors part starts
  // right at "Written by".
  const std::size_t licence_end = block.find("\n\n", head_end) + 2;
  EXPECT_NE(head_end, std::string::npos);
  parts.head = block.substr(0, head_end);
  parts.licence = block.substr(head_end, licence_end - head_end);
  parts.authors = block.substr(licence_end);
  return parts;
}

TEST(print_version_block, name_copyright_and_licence_layout) {
  block_parts with_name = split_block(version_block("prog", {"A"}));
  EXPECT_EQ(with_name.head, "prog (Pkg) 1.2\n" + copyright_line);
  // The licence paragraph ends the copyright line and leaves an empty line.
  ASSERT_GE(with_name.licence.size(), 3u);
  EXPECT_EQ(with_name.licence.front(), '\n');
  EXPECT_EQ(with_name.licence.substr(with_name.licence.size() - 2), "\n\n");
  EXPECT_NE(with_name.licence.find("WARRANTY"), std::string::npos);
  EXPECT_EQ(with_name.authors, "Written by A.\n");

  // Without a command name the package name leads the first line and loses its parentheses; the
  // licence must not change.
  block_parts without_name = split_block(version_block(nullptr, {"A"}));
  EXPECT_EQ(without_name.head, "Pkg 1.2\n" + copyright_line);
  EXPECT_EQ(without_name.licence, with_name.licence);
}

TEST(print_version_block, author_line_by_number_of_authors) {
  const char* const names[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"};
  const char* const expected[] = {
      "Written by A.\n",
      "Written by A and B.\n",
      "Written by A, B, and C.\n",
      "Written by A, B, C,\nand D.\n",
      "Written by A, B, C,\nD, and E.\n",
      "Written by A, B, C,\nD, E, and F.\n",
      "Written by A, B, C,\nD, E, F, and G.\n",
      "Written by A, B, C,\nD, E, F, G,\nand H.\n",
      "Written by A, B, C,\nD, E, F, G,\nH, and I.\n",
      "Written by A, B, C,\nD, E, F, G,\nH, I, and others.\n",
      "Written by A, B, C,\nD, E, F, G,\nH, I, and others.\n",
  };
  // The row for n authors is expected[n - 1]: four names must give "Written by A, B, C,\nand
  // D.\n". Ten and eleven share one text, because "and others" replaces the names after the ninth.
  for (std::size_t n = 1; n <= 11; ++n) {
    std::vector<const char*> authors(names, names + n);
    EXPECT_EQ(split_block(version_block("prog", authors)).authors, expected[n - 1])
        << n << " authors";
  }
}

TEST(print_version_block, no_authors_aborts_after_the_licence) {
  // The abort would end the whole test run, so it happens in a child. Writing to stderr puts the
  // block in r.err, where the head and licence must be complete and nothing may follow the empty
  // line.
  harness::child_result r = harness::run_in_child([] {
    const char* const none[] = {nullptr};
    print_version_block(stderr, "prog", "Pkg", "1.2", none);
    return 0;
  });
  EXPECT_EQ(r.term_signal, SIGABRT);
  block_parts parts = split_block(r.err);
  EXPECT_EQ(parts.head, "prog (Pkg) 1.2\n" + copyright_line);
  EXPECT_EQ(parts.authors, "");
}

TEST(help_trailer, option_lines_and_bug_address) {
  harness::child_result r = harness::run_in_child([] {
    print_help_option_lines();
    print_bug_report_line();
    return 0;
  });
  EXPECT_EQ(r.out, std::string("      --help     display this help and exit\n"
                               "      --version  output version information and exit\n"
                               "\nReport bugs to <") +
                       QUILLSET_BUG_ADDRESS + ">.\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
