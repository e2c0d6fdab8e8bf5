// Renders fuzzed arguments in every style, locale (C and C.UTF-8), length
// form and capacity, and checks what each style promises: the returned
// length is the full rendering whatever the capacity, nothing is written
// beyond the capacity, literal and shell output give back the argument,
// and escaping styles emit only printable characters that decode back to
// the argument.
#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "support/quote.h"

namespace {

void use_locale(bool utf8) {
  static int current = -1;
  if (current == static_cast<int>(utf8))
    return;
  FUZZ_CHECK(std::setlocale(LC_ALL, utf8 ? "C.UTF-8" : "C") != nullptr);
  current = utf8;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Inside the single quotes of "shell-always": '\'' stands for one quote.
bool decode_shell_always(const std::string& r, std::string& out) {
  if (r.size() < 2 || r.front() != '\'' || r.back() != '\'')
    return false;
  std::string body = r.substr(1, r.size() - 2);
  for (std::size_t i = 0; i < body.size(); i++) {
    if (body[i] != '\'') {
      out += body[i];
      continue;
    }
    if (body.compare(i, 4, "'\\''") != 0)
      return false;
    out += '\'';
    i += 3;
  }
  return true;
}

// Backslash escapes: three octal digits, a control letter, or the next
// byte itself. The closing mark may appear only escaped.
bool decode_escapes(const std::string& body, const std::string& close, std::string& out) {
  for (std::size_t i = 0; i < body.size(); i++) {
    if (!close.empty() && body.compare(i, close.size(), close) == 0)
      return false;
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    if (++i == body.size())
      return false;
    char c = body[i];
    if (c >= '0' && c <= '7') {
      if (i + 2 >= body.size())
        return false;
      int value = 0;
      for (int k = 0; k < 3; k++, i++) {
        if (body[i] < '0' || body[i] > '7')
          return false;
        value = value * 8 + (body[i] - '0');
      }
      i--;
      out += static_cast<char>(value);
      continue;
    }
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default:
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
          return false;  // no other letter is ever escaped
        out += c;
    }
  }
  return true;
}

bool all_printable(const std::string& r, bool utf8) {
  if (!utf8) {
    for (unsigned char c : r)
      if (c < 0x20 || c > 0x7e)
        return false;
    return true;
  }
  std::mbstate_t state{};
  for (std::size_t i = 0; i < r.size();) {
    wchar_t wc;
    std::size_t n = std::mbrtowc(&wc, r.data() + i, r.size() - i, &state);
    if (n == 0 || n > r.size() - i || !std::iswprint(static_cast<wint_t>(wc)))
      return false;
    i += n;
  }
  return true;
}

bool escapes_on(quote_style style) {
  return style == quote_c || style == quote_escape || style == quote_locale ||
         style == quote_clocale;
}

void check_rendering(quote_style style, const std::string& arg, const std::string& r,
                     bool utf8, bool decodable) {
  std::string decoded;
  switch (style) {
    case quote_literal:
      FUZZ_CHECK(r == arg);
      return;
    case quote_shell:
      if (arg.empty() || starts_with(r, "'")) {
        FUZZ_CHECK(decode_shell_always(r, decoded));
        FUZZ_CHECK(decoded == arg);
      } else {
        FUZZ_CHECK(r == arg);
      }
      return;
    case quote_shell_always:
      FUZZ_CHECK(decode_shell_always(r, decoded));
      FUZZ_CHECK(decoded == arg);
      return;
    default:
      break;
  }

  FUZZ_CHECK(escapes_on(style));
  FUZZ_CHECK(all_printable(r, utf8));
  std::string open;
  std::string close;
  if (style == quote_c) {
    open = close = "\"";
  } else if (style == quote_locale || style == quote_clocale) {
    open = translated_quote_mark("`", style);
    close = translated_quote_mark("'", style);
  }
  FUZZ_CHECK(r.size() >= open.size() + close.size());
  FUZZ_CHECK(starts_with(r, open));
  FUZZ_CHECK(r.compare(r.size() - close.size(), close.size(), close) == 0);
  if (!decodable)
    return;
  FUZZ_CHECK(decode_escapes(r.substr(open.size(), r.size() - open.size() - close.size()),
                            close, decoded));
  FUZZ_CHECK(decoded == arg);
}

}  // namespace

// Input: style, flags (explicit length, UTF-8, count of extra-escaped
// bytes), capacity selector, slot, the extra-escaped bytes, the argument.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4)
    return 0;
  auto style = static_cast<quote_style>(data[0] % 7);
  bool explicit_length = (data[1] & 1) != 0;
  bool utf8 = (data[1] & 2) != 0;
  std::size_t extra_count = (data[1] >> 2) & 7;
  unsigned capacity_selector = data[2];
  int slot = data[3] % 3;
  data += 4;
  size -= 4;
  if (extra_count > size)
    extra_count = size;

  quote_options options{};
  options.style = style;
  // The escapes decode back only when no extra-escaped byte is a letter,
  // a digit or a closing quotation mark: those already mean something
  // after a backslash.
  bool decodable = true;
  for (std::size_t i = 0; i < extra_count; i++) {
    char c = static_cast<char>(data[i]);
    FUZZ_CHECK(set_char_escaped(&options, c, true) == 0 || std::memchr(data, c, i) != nullptr);
    unsigned char u = data[i];
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
        u == '\'' || u == '"')
      decodable = false;
  }
  data += extra_count;
  size -= extra_count;

  use_locale(utf8);
  std::string stored(reinterpret_cast<const char*>(data), size);
  std::string arg = explicit_length ? stored : std::string(stored.c_str());
  std::size_t len = explicit_length ? stored.size() : SIZE_MAX;
  const char* text = stored.c_str();

  errno = 4242;
  std::size_t full = quote_into_buffer(nullptr, 0, text, len, &options);
  FUZZ_CHECK(errno == 4242);

  constexpr char guard = 0x5a;
  constexpr std::size_t guard_size = 16;
  std::vector<char> whole(full + 1 + guard_size, guard);
  FUZZ_CHECK(quote_into_buffer(whole.data(), full + 1, text, len, &options) == full);
  FUZZ_CHECK(whole[full] == '\0');
  for (std::size_t i = full + 1; i < whole.size(); i++)
    FUZZ_CHECK(whole[i] == guard);
  std::string rendering(whole.data(), full);
  check_rendering(style, arg, rendering, utf8, decodable);

  // A capacity of 0 to full + 1, in an allocation of exactly that size
  // (the address checker sees any write past it) and in a guarded one.
  std::size_t capacity = capacity_selector % (full + 2);
  char* exact = capacity == 0 ? nullptr : static_cast<char*>(std::malloc(capacity));
  FUZZ_CHECK(quote_into_buffer(exact, capacity, text, len, &options) == full);
  if (capacity != 0) {
    FUZZ_CHECK(std::memcmp(exact, whole.data(), capacity < full ? capacity : full) == 0);
    if (capacity > full)
      FUZZ_CHECK(exact[full] == '\0');
  }
  std::free(exact);

  std::vector<char> guarded(capacity + guard_size, guard);
  FUZZ_CHECK(quote_into_buffer(guarded.data(), capacity, text, len, &options) == full);
  for (std::size_t i = capacity; i < guarded.size(); i++)
    FUZZ_CHECK(guarded[i] == guard);

  errno = 2424;
  const char* slot_text = quote_in_slot_with_options(slot, text, len, &options);
  FUZZ_CHECK(errno == 2424);
  FUZZ_CHECK(std::memcmp(slot_text, whole.data(), full + 1) == 0);
  return 0;
}
