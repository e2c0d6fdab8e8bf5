// -s: running the strip program on the copy in its private directory, and
// taking back what it left.
#pragma once

struct stage;

// The program -s runs: --strip-program's, else "strip".
const char* strip_program_name();
// May end the process: returns only when the strip program ran in the
// directory dir_fd on ./name and succeeded; every failure is fatal.
void run_strip(int dir_fd, const char* name);
// What strip left of the copy in the stage's private directory, checked
// before anything more is done to it: a regular file of one link that
// still belongs to the copy's owner becomes the stage's file (its
// metadata target and status). Everything else strip left beside it is removed,
// each entry named in a warning. False after the message.
bool take_stripped_file(stage* s);
