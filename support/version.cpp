#include "support/version.h"

#include <cstdlib>

#include "quillset_config.h"
#include "support/i18n.h"

void print_version_block(std::FILE* stream, const char* command_name, const char* package,
                         const char* version, const char* const* authors) {
  // With a command name the line reads "command (package) version"; with null it is just "package
  // version".
  if (command_name != nullptr) {
    fprintf(stream, "%s (%s) %s\n", command_name, package, version);
  } else {
    fprintf(stream, "%s %s\n", package, version);
  }
  // The sign may be translated; the year stays a number of the build.
  fprintf(stream, "Copyright %s %d %s", _("(C)"), QUILLSET_COPYRIGHT_YEAR,
          QUILLSET_COPYRIGHT_HOLDER);
  fputs(_("\n"
          "This is free software under a permissive licence: you may use, copy,\n"
          "change and pass it on, with or without changes, as long as this\n"
          "notice stays with it. It comes WITHOUT ANY WARRANTY, as far as the\n"
          "law allows.\n"
          "\n"),
        stream);

  std::size_t n = 0;
  while (authors[n] != nullptr) ++n;
  const char* const* a = authors;
  // Each count has its own whole sentence because a translation may need to reorder the words or
  // change the separators, which joining the names in a loop would not allow.
  switch (n) {
    case 0:
      // An empty author list is the caller's mistake.
      abort();
    case 1:
      fprintf(stream, _("Written by %s.\n"), a[0]);
      break;
    case 2:
      fprintf(stream, _("Written by %s and %s.\n"), a[0], a[1]);
      break;
    case 3:
      fprintf(stream, _("Written by %s, %s, and %s.\n"), a[0], a[1], a[2]);
      break;
    case 4:
      fprintf(stream, _("Written by %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2], a[3]);
      break;
    case 5:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, and %s.\n"), a[0], a[1], a[2], a[3], a[4]);
      break;
    case 6:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, and %s.\n"), a[0], a[1], a[2], a[3],
              a[4], a[5]);
      break;
    case 7:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, and %s.\n"), a[0], a[1], a[2],
              a[3], a[4], a[5], a[6]);
      break;
    case 8:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\nand %s.\n"), a[0], a[1],
              a[2], a[3], a[4], a[5], a[6], a[7]);
      break;
    case 9:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, and %s.\n"), a[0], a[1],
              a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
      break;
    // Ten or more names: the first nine are printed and "others" stands for the rest, so a list of
    // twelve leaves three unnamed.
    default:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, and others.\n"), a[0],
              a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
      break;
  }
}

void print_help_option_lines() {
  fputs(_("      --help     display this help and exit\n"), stdout);
  fputs(_("      --version  output version information and exit\n"), stdout);
}

void print_bug_report_line() { printf(_("\nReport bugs to <%s>.\n"), QUILLSET_BUG_ADDRESS); }
