/*
 * Compiles a permission-mode text into an array of edits and applies such an array to a mode. The
 * first character picks the octal or the symbolic parser, and a malformed text yields null.
 * Applying walks the edits in order up to the edit_end element, each working on the mode that the
 * ones before it left. The array is only read then, so one compiled array can serve many files,
 * with the old mode, directory flag and umask given per call.
 */
#include "support/mode_spec.h"

#include <cstdlib>

#include "support/diagnostics.h"

namespace {

constexpr std::uint32_t all_mode_bits = 07777;
constexpr std::uint32_t set_id_bits = 06000;

bool is_operator(char c) { return c == '=' || c == '+' || c == '-'; }

// Each class owns a set-ID or sticky bit besides its rwx bits, so masking with who keeps what
// applies: "u+s" gives 04700 & 06000 = 04000. 0 marks a character that is no who letter.
std::uint32_t who_bits_of(char c) {
  switch (c) {
    case 'u': return 04700;
    case 'g': return 02070;
    case 'o': return 01007;
    case 'a': return 07777;
    default: return 0;
  }
}

std::uint32_t class_bits_of(char c) {
  switch (c) {
    case 'u': return 0700;
    case 'g': return 0070;
    case 'o': return 0007;
    default: return 0;
  }
}

// named_bits holds what the text spells out; it decides later whether a directory's set-ID bits
// may change.
mode_edit make_edit(char op, mode_edit_kind kind, std::uint32_t who, std::uint32_t perm) {
  return mode_edit{op, kind, who, perm, who != 0 ? who & perm : perm};
}

// May end the process: memory exhausted (also parse_symbolic).
mode_edit* parse_octal(const char* text) {
  std::uint32_t value = 0;
  const char* p = text;
  for (; '0' <= *p && *p <= '7'; p++) {
    value = 8 * value + static_cast<std::uint32_t>(*p - '0');
    // Testing after each digit keeps value far from overflow; "10000" fails at its last digit.
    if (value > all_mode_bits)
      return nullptr;
  }
  if (*p != '\0')
    return nullptr;

  auto* edits = static_cast<mode_edit*>(alloc_or_die(2 * sizeof(mode_edit)));
  // A number always governs the sticky and permission bits, but the
  // set-ID bits only when it sets them.
  edits[0] = mode_edit{'=', edit_plain, all_mode_bits, value, (value & set_id_bits) | 01777};
  edits[1].edit_kind = edit_end;
  return edits;
}

// The clauses of the symbolic notation, each "who letters, then one or
// more operators with their permissions", separated by commas.
mode_edit* parse_symbolic(const char* text) {
  std::size_t operators = 0;
  for (const char* p = text; *p != '\0'; p++)
    operators += is_operator(*p);
  if (operators >= SIZE_MAX / sizeof(mode_edit))
    die_memory_exhausted();
  // Each edit stored below uses up one operator, so this count plus the end marker is always
  // enough.
  auto* edits = static_cast<mode_edit*>(alloc_or_die((operators + 1) * sizeof(mode_edit)));

  std::size_t used = 0;
  const char* p = text;
  for (;;) {
    std::uint32_t who = 0;
    // The NUL and the comma are no who letters either, so "", "u" and "u=r," are invalid.
    for (; !is_operator(*p); p++) {
      std::uint32_t bits = who_bits_of(*p);
      if (bits == 0)
        goto invalid;
      who |= bits;
    }

    do {
      char op = *p++;
      if (std::uint32_t class_bits = class_bits_of(*p)) {
        p++;
        edits[used++] = make_edit(op, edit_copy_class, who, class_bits);
        // This jumps to the loop condition, so "g=u+w" is valid but "g=ur" is not.
        continue;
      }
      mode_edit_kind kind = edit_plain;
      std::uint32_t perm = 0;
      for (;; p++) {
        switch (*p) {
          case 'r': perm |= 0444; continue;
          case 'w': perm |= 0222; continue;
          case 'x': perm |= 0111; continue;
          case 'X': kind = edit_exec_if_any; continue;
          case 's': perm |= 06000; continue;
          case 't': perm |= 01000; continue;
          default: break;
        }
        break;
      }
      edits[used++] = make_edit(op, kind, who, perm);
    } while (is_operator(*p));

    if (*p == ',') {
      p++;
      continue;
    }
    if (*p == '\0')
      break;
    goto invalid;
  }

  edits[used].edit_kind = edit_end;
  return edits;

invalid:
  free(edits);
  return nullptr;
}

}  // namespace

mode_edit* parse_mode_spec(const char* text) {
  if ('0' <= *text && *text <= '7')
    return parse_octal(text);
  return parse_symbolic(text);
}

mode_t apply_mode_edits(mode_t old_mode, bool is_directory, mode_t umask_bits,
                        const mode_edit* edits, mode_t* changed_bits) {
  std::uint32_t mode = static_cast<std::uint32_t>(old_mode) & all_mode_bits;
  std::uint32_t changed = 0;

  // For octal "2755" named_bits is 03777, so on a directory omit is 04000: the set-user-ID bit
  // stays as it was and the set-group-ID bit is set.
  for (const mode_edit* e = edits; e->edit_kind != edit_end; e++) {
    // A directory keeps its set-ID bits unless the directive names them.
    std::uint32_t omit = is_directory ? set_id_bits & ~e->named_bits : 0;
    std::uint32_t value = e->perm_bits;

    switch (e->edit_kind) {
      case edit_copy_class:
        // The copied class's bits are spread over all classes, then cut to who_bits: "g=u" on 0640
        // takes 0600, widens it to 0666, keeps 0060 and gives 0660.
        value &= mode;
        if (value & 0444)
          value |= 0444;
        if (value & 0222)
          value |= 0222;
        if (value & 0111)
          value |= 0111;
        break;
      case edit_exec_if_any:
        // mode includes earlier edits, so "a-x,a+X" leaves a non-directory without execute bits.
        if ((mode & 0111) != 0 || is_directory)
          value |= 0111;
        break;
      default:
        break;
    }

    // Without who letters the umask holds bits back: "+w" under umask 022 adds only 0200.
    value &= (e->who_bits != 0 ? e->who_bits : ~static_cast<std::uint32_t>(umask_bits)) & ~omit;

    switch (e->operator_char) {
      case '=': {
        // Without who letters "=" preserves nothing but omit, so bits masked by the umask are
        // cleared too.
        std::uint32_t preserved = (e->who_bits != 0 ? ~e->who_bits : 0) | omit;
        changed |= all_mode_bits & ~preserved;
        mode = (mode & preserved) | value;
        break;
      }
      case '+':
        changed |= value;
        mode |= value;
        break;
      case '-':
        changed |= value;
        mode &= ~value;
        break;
      default:
        break;
    }
  }

  if (changed_bits != nullptr)
    *changed_bits = changed;
  return mode;
}
