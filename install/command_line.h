// install's command line, as a library so that tests can call the very
// routines the program uses.
#pragma once

struct copy_options;

// The copy options record as install sets it before any option is read.
void init_copy_options(copy_options* x);
// May end the process: settings.new_owner_id and new_group_id from the -o and -g
// texts (names, else numbers); "invalid user %s", "invalid group %s".
void resolve_owner_and_group();
// May end the process: the whole program after its start-up frame; the
// exit status.
int install_command(int argc, char** argv);
