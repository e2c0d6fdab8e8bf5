// The command line: refused option and operand combinations, help,
// version, and the exit status when standard output is lost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_fixture.h"
#include "quillset_config.h"

namespace install_tests {
namespace {

using install_tests::PrintTo;

// One command line that install must refuse. args holds what follows the program name, and err and
// usage together give the whole of the expected standard error.
struct refusal_case {
  const char* what;
  std::vector<std::string> args;
  std::string err;  // behind "install: "; a usage error also gets the try-help line
  bool usage = false;
  // Run as the unprivileged user, the owner of everything but "locked",
  // root's 0700 directory holding the directory "dir".
  bool unprivileged = false;
};

class refusals : public install_test, public ::testing::WithParamInterface<refusal_case> {};

// Every refusal is made before anything is copied or created.
TEST_P(refusals, report_exactly_and_touch_nothing) {
  const refusal_case& c = GetParam();
  // Without root the runner would own "locked" itself, and its mode 0700 would then let the
  // program in instead of shutting it out.
  if (c.unprivileged && !harness::running_as_root()) GTEST_SKIP() << "needs root's directory";
  write_file("src", "source\n");
  write_file("plain", "plain file\n");
  make_dir("dir");
  if (c.unprivileged) {
    // The order matters: this hands over only what exists so far, so "locked", made afterwards,
    // stays root's. Made earlier, it would belong to the user and could be searched, and the
    // "Permission denied" cases would fail.
    give_to_unprivileged();
    make_dir("locked", 0700);
    make_dir("locked/dir");
  }
  // Taken after the last change to the setup, so that a difference found later can only come from
  // the run.
  const std::string before = snapshot();

  harness::run_result r = c.unprivileged ? install_unprivileged(c.args) : install(c.args);
  EXPECT_EQ(r.exit_status, 1);
  // The refused command lines have nothing to say on standard output; the whole message belongs on
  // standard error.
  EXPECT_EQ(r.out, "");
  // The whole text is compared, so an extra warning fails the case too. For "one_operand" it is
  // "install: missing destination file operand after `src'" and then the try-help line; for
  // "bad_mode", where usage is false, the message stands alone.
  EXPECT_EQ(r.err, "install: " + c.err + (c.usage ? try_help : ""));
  // Catches a destination such as "out" or "new" made before the refusal, as well as any change to
  // the sources that the snapshot records.
  EXPECT_EQ(snapshot(), before);
}

// Printed between the message about a bad backup word and the try-help line, both for --backup and
// for VERSION_CONTROL. Words on one line mean the same, so `never' asks for simple backups and
// `none' for no backups. The word `n' is ambiguous because it begins `none', `never', `nil' and
// `numbered', which do not all mean the same; `foo' begins none of the words and is invalid.
const std::string valid_backup_words =
    "Valid arguments are:\n"
    "  - `none', `off'\n"
    "  - `simple', `never'\n"
    "  - `existing', `nil'\n"
    "  - `numbered', `t'\n";

// Many cases hold two mistakes at once, and the expected message fixes which check comes first.
// "-d -s" lacks operands too but must report the strip option; "-m u=gx src" has a bad mode too
// but must report the missing destination. Moving a check in the program can therefore break a
// case that seems to be about something else. Of the numbers, 10000 is octal and one above 7777,
// the highest mode; 4294967296 is 2 to the power 32 and would wrap to 0, root's ID; 4294967295 is
// the all-ones value in decimal.
INSTANTIATE_TEST_SUITE_P(
    install, refusals,
    ::testing::Values(
        refusal_case{"no_operands", {}, "missing file operand\n", true},
        refusal_case{"no_operands_with_d", {"-d"}, "missing file operand\n", true},
        refusal_case{"only_a_target_directory", {"-t", "dir"}, "missing file operand\n", true},
        refusal_case{"one_operand", {"src"}, "missing destination file operand after `src'\n",
                     true},
        refusal_case{"three_operands_last_a_file",
                     {"src", "dir", "plain"},
                     "target `plain' is not a directory\n"},
        refusal_case{"missing_name_with_slash",
                     {"src", "nowhere/"},
                     "target `nowhere/' is not a directory: No such file or directory\n"},
        refusal_case{"file_name_with_slash",
                     {"src", "plain/"},
                     "accessing `plain/': Not a directory\n"},
        refusal_case{"strip_with_d_even_without_operands",
                     {"-d", "-s"},
                     "the strip option may not be used when installing a directory\n"},
        refusal_case{"t_name_checked_before_d_with_t",
                     {"-d", "-t", "nowhere", "x"},
                     "accessing `nowhere': No such file or directory\n"},
        refusal_case{"d_with_t",
                     {"-d", "-t", "dir", "x"},
                     "target directory not allowed when installing a directory\n"},
        // -C with -d comes after the other checks of the options.
        refusal_case{"compare_with_d",
                     {"-d", "-C", "x"},
                     "the --compare (-C) option may not be used when installing a directory\n"},
        refusal_case{"compare_with_d_after_strip_with_d",
                     {"--compare", "-d", "-s", "x"},
                     "the strip option may not be used when installing a directory\n"},
        refusal_case{"compare_with_d_after_d_with_t",
                     {"-C", "-d", "-t", "dir", "x"},
                     "target directory not allowed when installing a directory\n"},
        refusal_case{"second_t_before_its_check",
                     {"-t", "dir", "-t", "nowhere", "src"},
                     "multiple target directories specified\n"},
        refusal_case{"t_names_a_file", {"-t", "plain", "src"}, "target `plain' is not a directory\n"},
        // A directory that cannot be searched is not taken for a missing one.
        refusal_case{"t_name_in_a_closed_directory",
                     {"-t", "locked/dir", "src"},
                     "accessing `locked/dir': Permission denied\n",
                     false,
                     true},
        refusal_case{"last_operand_in_a_closed_directory",
                     {"src", "locked/dir"},
                     "accessing `locked/dir': Permission denied\n",
                     false,
                     true},
        refusal_case{"T_with_t",
                     {"-T", "-t", "dir", "src"},
                     "Cannot combine --target-directory (-t) and --no-target-directory (-T)\n"},
        refusal_case{"T_with_three_operands", {"-T", "src", "a", "b"}, "extra operand `b'\n", true},
        refusal_case{"mode_compiled_after_operand_count",
                     {"-m", "u=gx", "src"},
                     "missing destination file operand after `src'\n",
                     true},
        refusal_case{"bad_mode", {"-m", "u=gx", "src", "out"}, "invalid mode `u=gx'\n"},
        refusal_case{"bad_numeric_mode", {"--mode=10000", "src", "out"}, "invalid mode `10000'\n"},
        refusal_case{"negative_user", {"-o", "-5", "src", "out"}, "invalid user `-5'\n"},
        refusal_case{"empty_user", {"--owner=", "src", "out"}, "invalid user `'\n"},
        refusal_case{"unknown_group", {"-g", "no-such-group", "src", "out"},
                     "invalid group `no-such-group'\n"},
        // IDs are 32 bits wide here; a wider number must not wrap round to
        // another ID, and the all-ones value means "unchanged", not an ID.
        refusal_case{"user_too_large", {"-o", "4294967296", "src", "out"},
                     "invalid user `4294967296'\n"},
        refusal_case{"user_all_ones", {"-o", "0xffffffff", "src", "out"},
                     "invalid user `0xffffffff'\n"},
        refusal_case{"group_too_large", {"-g", "99999999999999999999", "src", "out"},
                     "invalid group `99999999999999999999'\n"},
        refusal_case{"group_all_ones", {"-g", "4294967295", "src", "out"},
                     "invalid group `4294967295'\n"},
        // An empty --strip-program= or --destdir= is refused as it is read,
        // before the checks that follow the options.
        refusal_case{"empty_strip_program",
                     {"-d", "-s", "--strip-program=", "x"},
                     "invalid argument `' for `--strip-program'\n",
                     true},
        refusal_case{"empty_destdir",
                     {"--destdir=", "-d", "-s", "x"},
                     "invalid argument `' for `--destdir'\n",
                     true},
        // The metalog is opened after every check, before the first operand.
        refusal_case{"metalog_opened_after_operand_checks",
                     {"-M", "nowhere/log", "src"},
                     "missing destination file operand after `src'\n",
                     true},
        refusal_case{"metalog_opened_after_owner_checks",
                     {"-M", "nowhere/log", "-o", "-5", "src", "out"},
                     "invalid user `-5'\n"},
        refusal_case{"metalog_cannot_be_opened",
                     {"-M", "nowhere/log", "src", "dir"},
                     "cannot open metalog `nowhere/log': No such file or directory\n"},
        refusal_case{"metalog_is_a_directory",
                     {"-d", "--metalog=dir", "new"},
                     "cannot open metalog `dir': Is a directory\n"},
        // -U accepts names that may exist elsewhere, and no others.
        refusal_case{"unprivileged_user_beginning_with_a_dash",
                     {"-U", "-o", "-builder", "src", "out"},
                     "invalid user `-builder'\n"},
        refusal_case{"unprivileged_user_too_long",
                     {"-U", "-o", std::string(33, 'u'), "src", "out"},
                     "invalid user `" + std::string(33, 'u') + "'\n"},
        refusal_case{"unprivileged_group_with_a_space",
                     {"-U", "-g", "build ers", "src", "out"},
                     "invalid group `build ers'\n"},
        refusal_case{"unprivileged_empty_group",
                     {"-U", "--group=", "src", "out"},
                     "invalid group `'\n"},
        refusal_case{"bad_backup_word_before_operand_checks",
                     {"--backup=foo"},
                     "invalid argument `foo' for `backup type'\n" + valid_backup_words,
                     true},
        refusal_case{"ambiguous_backup_word",
                     {"--backup=n", "src", "out"},
                     "ambiguous argument `n' for `backup type'\n" + valid_backup_words,
                     true}),
    case_name());

// The message must name the variable and not `backup type', as it does for --backup=foo, so that
// users know where the bad word came from.
TEST_F(install_test, bad_version_control_names_the_variable) {
  write_file("src", "x");
  // -b takes no argument, which leaves the choice of the backup type to the environment.
  harness::run_spec s = spec({"-b", "src", "out"});
  harness::set_env(s.env, "VERSION_CONTROL", "sometimes");
  harness::run_result r = harness::run(s);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "install: invalid argument `sometimes' for `$VERSION_CONTROL'\n" +
                       valid_backup_words + try_help);
  // The word is refused although no "out" exists to be backed up, and before the copy is made.
  EXPECT_FALSE(exists("out"));
}

// Both lines must carry the name from argv[0], directory part included: once as the prefix of the
// message and once inside the suggested command.
TEST_F(install_test, usage_lines_name_the_program_as_invoked) {
  harness::run_spec s = spec({});
  // This changes only the name the program is told. The run_spec has a separate field, program, so
  // no file needs to exist at this path.
  s.argv[0] = "./tools/inst";
  harness::run_result r = harness::run(s);
  EXPECT_EQ(r.exit_status, 1);
  // Written out in full because try_help, used with messages that begin "install: ", does not suit
  // another name.
  EXPECT_EQ(r.err,
            "./tools/inst: missing file operand\n"
            "Try `./tools/inst --help' for more information.\n");
}

// The wording in front of the last line is left open here; only the option's name has to appear
// somewhere in it.
TEST_F(install_test, unknown_option_ends_with_the_try_help_line) {
  harness::run_result r = install({"--frobnicate", "a", "b"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // Must stop the test when it fails: the sizes are unsigned, so with a shorter text the
  // subtraction below would wrap to a huge position and substr would throw.
  ASSERT_GE(r.err.size(), try_help.size());
  EXPECT_EQ(r.err.substr(r.err.size() - try_help.size()), try_help);
  EXPECT_NE(r.err.find("frobnicate"), std::string::npos);

  // -m needs a mode, so on its own it is an error of option parsing too and has to end with the
  // same line.
  r = install({"-m"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.substr(r.err.size() - try_help.size()), try_help);
}

// Prefixes of long options resolve as before the new options, except those
// that "strip" and "strip-program", "destdir" and "directory", "metalog"
// and "mode" now share.
TEST_F(install_test, long_option_prefixes) {
  write_file("src", "data");
  // err holds the whole of standard error, with the "install: " prefix. An accepted command line
  // leaves it empty.
  struct prefix_case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A prefix works when just one long option begins with it, or when it is itself a full name:
  // "--strip" is accepted although "--strip-program" begins with it, while "--stri" fits both and
  // is refused. "--di" can only be --directory, since --destdir goes on with "e", but "--d" fits
  // both. In the same way "--mo" can only be --mode, and "--m" could also be --metalog. A new long
  // option that shares a beginning with an old one may turn an accepted case here into a refused
  // one.
  const prefix_case cases[] = {
      {{"--strip", "--strip-prog=true", "src", "a"}, 0, ""},
      {{"--comp", "--at", "--verb", "src", "b"}, 0, ""},
      {{"--back", "--pre", "--no-t", "src", "c"}, 0, ""},
      {{"--stri", "src", "d"},
       1,
       "install: option '--stri' is ambiguous; possibilities: '--strip' '--strip-program'\n" +
           try_help},
      {{"--st", "src", "d"},
       1,
       "install: option '--st' is ambiguous; possibilities: '--strip' '--strip-program'\n" +
           try_help},
      {{"--di", "--mo=644", "e"}, 0, ""},
      {{"--d", "f"},
       1,
       "install: option '--d' is ambiguous; possibilities: '--destdir' '--directory'\n" + try_help},
      {{"--m=644", "src", "g"},
       1,
       "install: option '--m=644' is ambiguous; possibilities: '--metalog' '--mode'\n" +
           try_help},
  };
  // The cases run one after the other in the same directory, so each has a destination of its own,
  // "d" excepted, which two refused cases share and neither may create.
  for (const prefix_case& c : cases) {
    harness::run_result r = install(c.args);
    // Does not stop the loop, so the first argument is added to the message to tell which case
    // failed.
    EXPECT_EQ(r.exit_status, c.status) << c.args[0] << ": " << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // "src" is plain text and no binary; the case names "true" as the strip program, which succeeds
  // and leaves the copy as it is.
  EXPECT_EQ(read_file("a"), "data");
  EXPECT_EQ(read_file("b"), "data");
  EXPECT_FALSE(exists("d"));
  // "e" is a directory made through "--di". Its mode shows that "--mo=644" reached --mode, as the
  // default would be 0755.
  EXPECT_EQ(harness::mode_bits(stat_of("e")), 0644u);
  EXPECT_FALSE(exists("f"));
  EXPECT_FALSE(exists("g"));
}

// The second -c stands between the operands, so options must still be recognised after the first
// operand. Taken as an operand, it would make three of them, and "out" would have to be an
// existing directory.
TEST_F(install_test, c_is_accepted_and_ignored) {
  write_file("src", "data");
  harness::run_result r = install({"-c", "src", "-c", "out"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file("out"), "data");
}

TEST_F(install_test, help_text) {
  // The unknown option comes after --help and must not matter: help is given and the program ends
  // before that option is looked at. In the other order it would be an error.
  harness::run_spec s = spec({"--help", "--frobnicate"});
  s.argv[0] = "bin/inst";
  harness::run_result r = harness::run(s);
  const std::string n = "bin/inst";
  // The complete text, compared byte for byte, so a new or reworded option has to be entered here
  // as well. The invoked name stands in each of the four usage forms. The bug address is joined to
  // the literals around it, so its macro must be a string literal.
  const std::string expected =
      "Usage: " + n + " [OPTION]... [-T] SOURCE DEST\n  or:  " + n +
      " [OPTION]... SOURCE... DIRECTORY\n  or:  " + n +
      " [OPTION]... -t DIRECTORY SOURCE...\n  or:  " + n +
      " [OPTION]... -d DIRECTORY...\n"
      "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
      "the existing DIRECTORY, while setting permission modes and owner/group.\n"
      "In the 4th form, create all components of the given DIRECTORY(ies).\n\n"
      "Mandatory arguments to long options are mandatory for short options too.\n"
      "      --atomic        replace an existing destination by renaming a complete\n"
      "                        copy over it, so that it is never missing or partial\n"
      "      --backup[=CONTROL]  make a backup of each existing destination file\n"
      "  -b                  like --backup but does not accept an argument\n"
      "  -c                  (ignored)\n"
      "  -d, --directory     treat all arguments as directory names; create all\n"
      "                        components of the specified directories\n"
      "  -C, --compare       compare each pair of source and destination files, and\n"
      "                        leave a destination that would not change untouched\n"
      "      --destdir=DIR   refuse destinations outside the staging directory DIR,\n"
      "                        and name metalog entries relative to it\n"
      "  -D                  create all leading components of DEST except the last,\n"
      "                        then copy SOURCE to DEST\n"
      "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
      "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
      "  -o, --owner=OWNER   set ownership (super-user only)\n"
      "  -M, --metalog=FILE  append an entry for each installed file and directory\n"
      "                        to the metalog FILE, in the mtree format\n"
      "      --strip-program=PROGRAM  program used to strip binaries\n"
      "  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
      "                        to corresponding destination files\n"
      "  -s, --strip         strip symbol tables\n"
      "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
      "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
      "  -T, --no-target-directory  treat DEST as a normal file\n"
      "  -v, --verbose       print the name of each directory as it is created\n"
      "  -U, --unprivileged  change no owner or group, and record those asked for\n"
      "                        in the metalog instead\n"
      "      --help     display this help and exit\n"
      "      --version  output version information and exit\n"
      "\nThe backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
      "The version control method may be selected via the --backup option or through\n"
      "the VERSION_CONTROL environment variable.  Here are the values:\n\n"
      "  none, off       never make backups (even if --backup is given)\n"
      "  numbered, t     make numbered backups\n"
      "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
      "  simple, never   always make simple backups\n"
      "\nReport bugs to <" QUILLSET_BUG_ADDRESS ">.\n";
  EXPECT_EQ(r.exit_status, 0);
  // Help that was asked for goes to standard output with status 0, unlike the try-help line, which
  // goes to standard error with status 1.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
}

TEST_F(install_test, version_block) {
  // As with --help, the unknown option behind --version is never reached.
  harness::run_result r = install({"--version", "--frobnicate"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  // The package name, version and holder are string literals joined by the compiler, while the
  // year is a number and needs std::to_string.
  const std::string head = "install (" QUILLSET_PACKAGE_NAME ") " QUILLSET_VERSION
                           "\nCopyright (C) " +
                           std::to_string(QUILLSET_COPYRIGHT_YEAR) + " " QUILLSET_COPYRIGHT_HOLDER
                                                                     "\n";
  // Starts with the end of the line before it and an empty line. The text between head and tail is
  // not compared, so it may be reworded without touching this test.
  const std::string tail = "\n\nWritten by " QUILLSET_AUTHOR ".\n";
  // Strictly greater, so that there is some text between the two parts and they cannot overlap. It
  // also keeps the subtraction below from wrapping.
  ASSERT_GT(r.out.size(), head.size() + tail.size());
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// One run whose standard output cannot take what is written to it. Unlike in refusal_case, err is
// the whole of standard error, "install: " included.
struct lost_output_case {
  const char* what;
  std::vector<std::string> args;
  harness::output_kind output;
  int status;
  std::string err;
};

class lost_output : public install_test,
                    public ::testing::WithParamInterface<lost_output_case> {};

// Success would be wrong if the text asked for never arrived, so a write that fails must turn
// status 0 into 1 and be reported.
TEST_P(lost_output, decides_the_exit_status) {
  const lost_output_case& c = GetParam();
  harness::run_spec s = spec(c.args);
  // Set on the spec before the run, since it decides what the program gets as its standard output.
  // r.out is not examined, because the text is meant to be lost.
  s.output_mode = c.output;
  harness::run_result r = harness::run(s);
  EXPECT_EQ(r.exit_status, c.status);
  EXPECT_EQ(r.err, c.err);
}

// The two messages are the system's texts for two different errors: ENOSPC from a device that is
// always full, and EBADF from a descriptor that is not open. The last case guards the other side,
// that a closed output alone is not reported; with -v, which prints each directory made, there
// would be something to lose.
INSTANTIATE_TEST_SUITE_P(
    install, lost_output,
    ::testing::Values(
        lost_output_case{"version_to_full_device", {"--version"}, harness::output_kind::full_device,
                         1, "install: write error: No space left on device\n"},
        lost_output_case{"version_to_closed_output", {"--version"}, harness::output_kind::closed,
                         1, "install: write error: Bad file descriptor\n"},
        lost_output_case{"help_to_full_device", {"--help"}, harness::output_kind::full_device, 1,
                         "install: write error: No space left on device\n"},
        // Nothing is written, so a closed standard output is no failure.
        lost_output_case{"directories_with_closed_output", {"-d", "made"},
                         harness::output_kind::closed, 0, ""}),
    case_name());

}  // namespace
}  // namespace install_tests
