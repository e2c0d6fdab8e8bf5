/*
 * Renders an argument as text in one of several quoting styles, into a caller's buffer or into
 * numbered slots that grow as needed. One routine does the rendering: it scans the argument byte
 * by byte, or by whole characters in multibyte locales, and counts the full output length even
 * when the buffer is too small. The slot layer relies on that count to render once, enlarge the
 * slot and render again. Slots and default options are shared, unlocked global state, and a slot's
 * text lasts only until that slot is used again.
 */
#include "support/quote.h"

#include <wchar.h>
#include <wctype.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/diagnostics.h"
#include "support/i18n.h"

// Stands in wherever a null options pointer is passed; set_char_escaped with null changes it for
// all such callers.
quote_options default_quote_options = {quote_literal, {}};

namespace {

struct quote_slot {
  std::size_t capacity;
  char* text;
};

// Slot 0 starts on static storage, so a rendering of up to 255 bytes there needs no allocation.
// Neither this buffer nor initial_slots may be passed to free or realloc.
char first_slot_buffer[256];
quote_slot initial_slots[1] = {{sizeof first_slot_buffer, first_slot_buffer}};
quote_slot* quote_slots = initial_slots;
std::size_t quote_slot_count = 1;

// Restores errno when a routine returns, whatever path it takes.
struct errno_keeper {
  int saved = errno;
  errno_keeper() = default;
  errno_keeper(const errno_keeper&) = delete;
  errno_keeper& operator=(const errno_keeper&) = delete;
  ~errno_keeper() { errno = saved; }
};

// Output of one rendering: bytes beyond the capacity are only counted.
struct sink {
  char* buf;
  std::size_t capacity;
  std::size_t count = 0;

  void store(unsigned char c) {
    // count keeps rising past capacity, so a capacity of 0 with a null buf simply measures.
    if (count < capacity) buf[count] = static_cast<char>(c);
    ++count;
  }
  void store_text(std::string_view text) {
    for (char c : text) store(static_cast<unsigned char>(c));
  }
};

bool in_extra_set(const quote_options* options, unsigned char c) {
  // The set is a bitmap of 32-bit words: ':' is 58, hence bit 26 of word 1.
  return ((options->extra_escaped[c / 32] >> (c % 32)) & 1) != 0;
}

// Does the argument continue at i with the closing text? Without a known
// length the comparison stops at the first differing byte, so it never
// reads past the terminating NUL.
bool closing_text_at(const char* arg, std::size_t len, std::size_t i,
                     std::string_view closing) {
  // The caller has i < len here, so len - i cannot wrap around.
  if (len != SIZE_MAX && closing.size() > len - i) return false;
  for (std::size_t k = 0; k < closing.size(); ++k)
    if (arg[i + k] != closing[k]) return false;
  return true;
}

char escape_letter(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return static_cast<char>(c);  // the backslash itself
  }
}

// Bytes that make a trigraph when they follow "??".
bool trigraph_end(unsigned char c) {
  // strchr also finds the terminating NUL, so a zero byte has to be ruled out first.
  return c != '\0' && std::strchr("!'()-/=<>", c) != nullptr;
}

// Bytes after the first of a multibyte character that the shell would
// still see on their own.
bool shell_special_in_multibyte(unsigned char c) {
  return c != '\0' && std::strchr("[\\^`|", c) != nullptr;
}

}  // namespace

const char* translated_quote_mark(const char* msgid, quote_style style) {
  const char* translation = _(msgid);
  // gettext hands back the msgid pointer itself when there is no translation, so comparing
  // pointers is enough. quote_clocale then uses a double quote, while quote_locale keeps the
  // msgid.
  if (translation == msgid && style == quote_clocale) return "\"";
  return translation;
}

// Returns the length of the full rendering without its NUL; a result of capacity or more means
// that the output was cut off. len is SIZE_MAX for a NUL-terminated arg. errno may change here;
// the wrappers below preserve it.
std::size_t quote_with_style(char* buf, std::size_t capacity, const char* arg,
                             std::size_t len, quote_style style,
                             const quote_options* options) {
  if (options == nullptr) options = &default_quote_options;
  sink out{buf, capacity};
  std::string_view closing;
  bool escapes = false;

  switch (style) {
    case quote_shell_always:
      out.store('\'');
      closing = "'";
      break;
    case quote_c:
      out.store('"');
      escapes = true;
      closing = "\"";
      break;
    case quote_escape:
      escapes = true;
      break;
    case quote_locale:
    case quote_clocale:
      out.store_text(translated_quote_mark(N_("`"), style));
      closing = translated_quote_mark(N_("'"), style);
      escapes = true;
      break;
    case quote_literal:
    case quote_shell:
      break;
  }
  const bool unibyte = MB_CUR_MAX == 1;

  auto restart_shell_always = [&] {
    // quote_shell writes the argument bare until a byte needs quoting. The new call then starts
    // again at buf with a count of 0, overwriting what was stored so far.
    return quote_with_style(buf, capacity, arg, len, quote_shell_always, options);
  };
  auto at_end = [&](std::size_t i) {
    // len is captured by reference, so once the multibyte branch has replaced SIZE_MAX by the real
    // length, this switches to the index test.
    return len == SIZE_MAX ? arg[i] == '\0' : i == len;
  };

  for (std::size_t i = 0; !at_end(i); ++i) {
    // Only the backslash is written here; the byte itself follows through the switch, so a double
    // quote in quote_c comes out as \".
    if (escapes && !closing.empty() && closing_text_at(arg, len, i, closing))
      out.store('\\');

    unsigned char c = static_cast<unsigned char>(arg[i]);
    switch (c) {
      case '\0':
        if (escapes) {
          // All three octal digits are written, the last by the common tail, so that a digit
          // following in the argument cannot be read as part of the escape.
          out.store('\\');
          out.store('0');
          out.store('0');
          c = '0';
        }
        break;

      case '\t':
      case '\n':
      case '\r':
      case '\\':
        if (style == quote_shell) return restart_shell_always();
        [[fallthrough]];
      case '\a':
      case '\b':
      case '\v':
      case '\f':
        if (escapes) {
          out.store('\\');
          out.store(static_cast<unsigned char>(escape_letter(c)));
        } else {
          out.store(c);
        }
        // The byte is already written, so the common tail and its extra set are skipped.
        continue;

      case '\'':
        if (style == quote_shell) return restart_shell_always();
        // With the quote that the common tail adds, it's becomes 'it'\''s'.
        if (style == quote_shell_always) {
          // Close the quotes, give an escaped quote, reopen.
          out.store('\'');
          out.store('\\');
          out.store('\'');
        }
        break;

      case '?':
        if (style == quote_shell) return restart_shell_always();
        if (style == quote_c && (len == SIZE_MAX || i + 2 < len) && arg[i + 1] == '?' &&
            trigraph_end(static_cast<unsigned char>(arg[i + 2]))) {
          out.store('?');
          out.store('\\');
          out.store('?');
          i += 2;
          c = static_cast<unsigned char>(arg[i]);
        }
        break;

      case ' ': case '!': case '"': case '$': case '&': case '(': case ')':
      case '*': case ';': case '=': case '<': case '>': case '[': case '^':
      case '`': case '|':
        if (style == quote_shell) return restart_shell_always();
        break;

      case '#':
      case '~':
        // These matter to the shell only at the start of a word, so "a#b" stays bare.
        if (i == 0 && style == quote_shell) return restart_shell_always();
        break;

      case '{':
      case '}':
        // A brace forces quotes only when it is the whole argument.
        if (style == quote_shell && i == 0 &&
            (len == SIZE_MAX ? arg[1] == '\0' : len == 1))
          return restart_shell_always();
        break;

      case '%': case '+': case ',': case '-': case '.': case '/': case ':':
      case ']': case '_':
        break;

      default: {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) break;

        // The printability rule: how long is the character starting here,
        // and may it be shown as it is?
        std::size_t m;
        bool printable;
        if (unibyte) {
          m = 1;
          printable = std::isprint(c) != 0;
        } else {
          // mbrtowc needs a bound on its input, so the length is worked out once, when first
          // needed.
          if (len == SIZE_MAX) len = std::strlen(arg);
          m = 0;
          printable = true;
          mbstate_t state{};
          do {
            wchar_t wc;
            const std::size_t n = mbrtowc(&wc, arg + i + m, len - i - m, &state);
            if (n == 0) break;
            if (n == static_cast<std::size_t>(-1)) {
              // m may still be 0 here; the output loop below then takes one byte, so the scan
              // always advances.
              printable = false;
              break;
            }
            if (n == static_cast<std::size_t>(-2)) {
              // The argument ends inside a character, so all the remaining bytes are treated as
              // one unprintable unit.
              printable = false;
              while (i + m < len && arg[i + m] != '\0') ++m;
              break;
            }
            if (n == static_cast<std::size_t>(-3)) continue;  // no bytes used
            // In some encodings a later byte of a character equals a shell metacharacter, which a
            // shell reading bytes would act on, so quotes are needed.
            if (style == quote_shell)
              for (std::size_t k = 1; k < n; ++k)
                if (shell_special_in_multibyte(static_cast<unsigned char>(arg[i + m + k])))
                  return restart_shell_always();
            if (!iswprint(static_cast<wint_t>(wc))) printable = false;
            m += n;
          } while (!mbsinit(&state));
        }

        // Multibyte characters are written whole, so the switch never examines their later bytes
        // alone. A single printable byte goes on to the common tail instead, where the extra set
        // applies.
        if (m >= 2 || (escapes && !printable)) {
          const std::size_t count = m == 0 ? 1 : m;
          for (std::size_t k = 0; k < count; ++k) {
            const unsigned char b = static_cast<unsigned char>(arg[i + k]);
            if (escapes && !printable) {
              out.store('\\');
              // Three octal digits, high to low: byte 233 gives 3, 5 and 1, so \351.
              out.store(static_cast<unsigned char>('0' + (b >> 6)));
              out.store(static_cast<unsigned char>('0' + ((b >> 3) & 7)));
              out.store(static_cast<unsigned char>('0' + (b & 7)));
            } else {
              out.store(b);
            }
          }
          // The loop header adds the remaining 1.
          i += count - 1;
          continue;
        }
        break;
      }
    }

    // The common tail.
    if (escapes && in_extra_set(options, c)) out.store('\\');
    out.store(c);
  }

  // An empty argument written bare would vanish from a command line, so it becomes ''.
  if (style == quote_shell && (len == SIZE_MAX ? arg[0] == '\0' : len == 0))
    return restart_shell_always();

  out.store_text(closing);
  // When the output fills the buffer no NUL is stored, so callers must compare the result with
  // capacity before using buf as a string.
  if (out.count < capacity) buf[out.count] = '\0';
  return out.count;
}

std::size_t quote_into_buffer(char* buf, std::size_t capacity, const char* arg,
                              std::size_t len, const quote_options* options) {
  errno_keeper keep;
  if (options == nullptr) options = &default_quote_options;
  return quote_with_style(buf, capacity, arg, len, options->style, options);
}

const char* quote_in_slot_with_options(int n, const char* arg, std::size_t len,
                                       const quote_options* options) {
  errno_keeper keep;
  // A negative n would turn into a huge index once converted.
  if (n < 0) abort();
  const std::size_t index = static_cast<std::size_t>(n);

  if (index >= quote_slot_count) {
    const std::size_t count = index + 1;
    if (count > SIZE_MAX / sizeof(quote_slot)) die_memory_exhausted();
    // The static array cannot be reallocated, so the first growth allocates a new one and copies
    // slot 0, which still points at first_slot_buffer.
    if (quote_slots == initial_slots) {
      auto* slots = static_cast<quote_slot*>(realloc_or_die(nullptr, count * sizeof(quote_slot)));
      slots[0] = initial_slots[0];
      quote_slots = slots;
    } else {
      quote_slots =
          static_cast<quote_slot*>(realloc_or_die(quote_slots, count * sizeof(quote_slot)));
    }
    // An empty slot has capacity 0, so its first use only measures and then allocates.
    for (std::size_t k = quote_slot_count; k < count; ++k) quote_slots[k] = {0, nullptr};
    quote_slot_count = count;
  }

  quote_slot& slot = quote_slots[index];
  // This pass may already overwrite the slot, so arg must not point into the text of the same
  // slot. Texts needed together, as in one message, must use different slots.
  const std::size_t needed = quote_into_buffer(slot.text, slot.capacity, arg, len, options);
  if (slot.capacity <= needed) {
    // Sized exactly; a slot never shrinks.
    slot.capacity = needed + 1;
    // The old text is not worth copying, since the second pass renders everything again; hence
    // free and a new block.
    if (slot.text != first_slot_buffer) free(slot.text);
    slot.text = static_cast<char*>(alloc_or_die(slot.capacity));
    quote_into_buffer(slot.text, slot.capacity, arg, len, options);
  }
  return slot.text;
}

const char* quote_styled_in_slot(int n, quote_style style, const char* arg) {
  // The extra set starts empty, so characters added to the default options have no effect on these
  // calls.
  quote_options options = {style, {}};
  return quote_in_slot_with_options(n, arg, SIZE_MAX, &options);
}

const char* quote_arg_in_slot(int n, const char* arg) {
  return quote_styled_in_slot(n, quote_locale, arg);
}

const char* quote_arg(const char* arg) { return quote_arg_in_slot(0, arg); }

// Returns the former setting as 0 or 1, so a caller can put it back afterwards.
int set_char_escaped(quote_options* options, char c, bool on) {
  if (options == nullptr) options = &default_quote_options;
  const unsigned char u = static_cast<unsigned char>(c);
  std::uint32_t& word = options->extra_escaped[u / 32];
  const std::uint32_t bit = std::uint32_t{1} << (u % 32);
  const int old = (word & bit) != 0 ? 1 : 0;
  if (on)
    word |= bit;
  else
    word &= ~bit;
  return old;
}

std::size_t quote_slot_capacity(int n) {
  // A slot that does not exist yet reports 0, the same as one created but not used.
  if (n < 0 || static_cast<std::size_t>(n) >= quote_slot_count) return 0;
  return quote_slots[n].capacity;
}
