// Integer operands of test as exact decimal texts: validated, compared at
// any length, and lengths written as such texts.
#pragma once

#include <cstdint>

// Buffer size for the decimal text of any 64-bit length, NUL included.
constexpr int length_text_size = 21;

// Start of the number in an integer operand (its '-' or first digit);
// an operand that is not blanks, an optional sign, digits and blanks is
// reported as "invalid integer %s".
// May end the process: an invalid integer (a syntax error); memory exhausted.
const char* validate_integer(const char* text);
// Negative, zero or positive as the integer text a is less than, equal to
// or greater than b; exact for any number of digits.
int compare_integer_texts(const char* a, const char* b);
// Writes the decimal digits of value at the end of buffer; returns the
// first digit.
char* length_to_text(std::uint64_t value, char (&buffer)[length_text_size]);
