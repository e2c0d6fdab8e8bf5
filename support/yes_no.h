// Yes/no answers read from standard input.
#pragma once

// Reads one line; true when it is affirmative in the current locale.
// May end the process: memory exhausted.
bool read_yes_answer();
// 1 affirmative, 0 negative, -1 neither (or a pattern that does not compile).
// May end the process: memory exhausted.
int classify_answer(const char* text);
