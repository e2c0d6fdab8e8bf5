// The --version block and the lines that end every --help text.
#pragma once

#include <cstdio>

// Writes the name line, copyright line, licence paragraph and author line.
// authors is a null-terminated list of at least one name.
void print_version_block(std::FILE* stream, const char* command_name, const char* package,
                         const char* version, const char* const* authors);

// The "--help" and "--version" option lines of a help text.
void print_help_option_lines();
// "\nReport bugs to <%s>.\n" with the package's address.
void print_bug_report_line();
