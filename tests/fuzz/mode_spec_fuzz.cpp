// Compiles fuzzed mode texts, compares validity with an independent
// recognizer of the notation, and applies valid ones to fuzzed modes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "support/mode_spec.h"

namespace {

bool is_op(char c) { return c == '=' || c == '+' || c == '-'; }
bool in_set(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// Grammar: octal number up to 07777, or clauses [ugoa]* ( op ( [ugo] |
// [rwxXst]* ) )+ separated by commas.
bool valid_text(const std::string& s) {
  std::size_t n = s.size();
  if (n > 0 && s[0] >= '0' && s[0] <= '7') {
    unsigned long value = 0;
    for (char c : s) {
      if (c < '0' || c > '7')
        return false;
      value = value * 8 + static_cast<unsigned long>(c - '0');
      if (value > 07777)
        return false;
    }
    return true;
  }
  std::size_t i = 0;
  for (;;) {
    while (i < n && in_set(s[i], "ugoa"))
      i++;
    if (i == n || !is_op(s[i]))
      return false;
    while (i < n && is_op(s[i])) {
      i++;
      if (i < n && in_set(s[i], "ugo"))
        i++;
      else
        while (i < n && in_set(s[i], "rwxXst"))
          i++;
    }
    if (i == n)
      return true;
    if (s[i] != ',')
      return false;
    i++;
  }
}

bool is_who_combination(std::uint32_t who) {
  // Any union of u, g, o (a is their union).
  std::uint32_t rest = who;
  for (std::uint32_t part : {04700u, 02070u, 01007u})
    if ((who & part) == part)
      rest &= ~part;
  return rest == 0;
}

void check_edits(const std::string& text, const mode_edit* edits) {
  std::size_t count = 0;
  while (edits[count].edit_kind != edit_end)
    count++;
  bool numeric = text[0] >= '0' && text[0] <= '7';
  std::size_t operators = 0;
  for (char c : text)
    operators += is_op(c);
  FUZZ_CHECK(count == (numeric ? 1 : operators));

  for (std::size_t i = 0; i < count; i++) {
    const mode_edit& e = edits[i];
    FUZZ_CHECK(is_op(e.operator_char));
    FUZZ_CHECK(e.edit_kind == edit_plain || e.edit_kind == edit_exec_if_any ||
               e.edit_kind == edit_copy_class);
    FUZZ_CHECK(is_who_combination(e.who_bits));
    FUZZ_CHECK((e.perm_bits & ~07777u) == 0);
    if (e.edit_kind == edit_copy_class)
      FUZZ_CHECK(e.perm_bits == 0700 || e.perm_bits == 0070 || e.perm_bits == 0007);
    if (numeric)
      FUZZ_CHECK(e.named_bits == ((e.perm_bits & 06000) | 01777));
    else
      FUZZ_CHECK(e.named_bits == (e.who_bits != 0 ? e.who_bits & e.perm_bits : e.perm_bits));
  }
}

void check_apply(const mode_edit* edits, mode_t old_mode, bool is_directory, mode_t umask_bits) {
  mode_t changed = 0xdead;
  mode_t result = apply_mode_edits(old_mode, is_directory, umask_bits, edits, &changed);
  FUZZ_CHECK((result & ~07777u) == 0);
  FUZZ_CHECK((changed & ~07777u) == 0);
  // A bit the edits did not decide keeps its old value.
  FUZZ_CHECK((((result ^ old_mode) & 07777) & ~changed) == 0);
  FUZZ_CHECK(apply_mode_edits(old_mode, is_directory, umask_bits, edits, nullptr) == result);

  if (edits[0].edit_kind != edit_end && edits[1].edit_kind == edit_end &&
      edits[0].who_bits == 07777 && edits[0].edit_kind == edit_plain &&
      edits[0].operator_char == '=') {
    // An "a=..." or a number: the new mode is the value, but a directory
    // keeps set-ID bits the edit does not name.
    mode_t kept = is_directory ? old_mode & 06000 & ~edits[0].named_bits : 0;
    FUZZ_CHECK(result == (edits[0].perm_bits | kept));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5)
    return 0;
  mode_t old_mode = static_cast<mode_t>(data[0] | (data[1] << 8)) & 0177777;
  mode_t umask_bits = static_cast<mode_t>(data[2] | (data[3] << 8)) & 07777;
  bool is_directory = (data[4] & 1) != 0;
  std::string text(reinterpret_cast<const char*>(data + 5), size - 5);
  text.resize(std::strlen(text.c_str()));  // the parser sees a C string

  mode_edit* edits = parse_mode_spec(text.c_str());
  FUZZ_CHECK((edits != nullptr) == valid_text(text));
  if (edits == nullptr)
    return 0;
  check_edits(text, edits);
  check_apply(edits, old_mode, is_directory, umask_bits);
  check_apply(edits, old_mode, !is_directory, umask_bits);

  // On a directory X means x: the same text with x instead compiles to
  // edits that give the same mode and changed bits.
  std::string with_x = text;
  for (char& c : with_x)
    if (c == 'X')
      c = 'x';
  if (with_x != text) {
    mode_edit* plain = parse_mode_spec(with_x.c_str());
    FUZZ_CHECK(plain != nullptr);
    mode_t changed_x = 0;
    mode_t changed_plain = 0;
    FUZZ_CHECK(apply_mode_edits(old_mode, true, umask_bits, edits, &changed_x) ==
               apply_mode_edits(old_mode, true, umask_bits, plain, &changed_plain));
    FUZZ_CHECK(changed_x == changed_plain);
    free(plain);
  }
  free(edits);
  return 0;
}
