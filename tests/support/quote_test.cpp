#include "support/quote.h"

#include <gtest/gtest.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using namespace std::string_literals;

// Renders with a null-terminated argument, or with an explicit length
// when the argument holds a NUL.
std::string render(quote_style style, const std::string& arg, bool explicit_length) {
  quote_options options = {style, {}};
  const std::size_t len = explicit_length ? arg.size() : SIZE_MAX;
  const std::size_t needed = quote_into_buffer(nullptr, 0, arg.c_str(), len, &options);
  std::string out(needed + 1, '#');
  const std::size_t written = quote_into_buffer(out.data(), out.size(), arg.c_str(), len, &options);
  EXPECT_EQ(written, needed) << "measuring and rendering disagree";
  EXPECT_EQ(out[needed], '\0') << "no terminating NUL";
  out.resize(needed);
  return out;
}

struct style_case {
  std::string arg;
  // literal, shell, shell-always, c, escape, locale, clocale
  std::string expected[7];
};

void check_table(const std::vector<style_case>& cases) {
  for (const auto& tc : cases) {
    const bool has_nul = tc.arg.find('\0') != std::string::npos;
    for (int style = 0; style < 7; ++style) {
      EXPECT_EQ(render(static_cast<quote_style>(style), tc.arg, true), tc.expected[style])
          << "style " << style << ", argument \"" << tc.arg << "\", explicit length";
      if (!has_nul) {
        EXPECT_EQ(render(static_cast<quote_style>(style), tc.arg, false), tc.expected[style])
            << "style " << style << ", argument \"" << tc.arg << "\", NUL-terminated";
      }
    }
  }
}

// The programs run with no catalog installed, so the marks are the
// untranslated ones: ` and ' for "locale", " for "clocale".
TEST(quote_styles, render_each_style_in_the_c_locale) {
  check_table({
      {"foo", {"foo", "foo", "'foo'", "\"foo\"", "foo", "`foo'", "\"foo\""}},
      {"", {"", "''", "''", "\"\"", "", "`'", "\"\""}},
      // The closing mark of the style is escaped; the opening one is not.
      {"it's", {"it's", "'it'\\''s'", "'it'\\''s'", "\"it's\"", "it's", "`it\\'s'", "\"it's\""}},
      {"a`b\"c", {"a`b\"c", "'a`b\"c'", "'a`b\"c'", "\"a`b\\\"c\"", "a`b\"c", "`a`b\"c'",
                  "\"a`b\\\"c\""}},
      {"a\tb", {"a\tb", "'a\tb'", "'a\tb'", "\"a\\tb\"", "a\\tb", "`a\\tb'", "\"a\\tb\""}},
      {"\n\r\\", {"\n\r\\", "'\n\r\\'", "'\n\r\\'", "\"\\n\\r\\\\\"", "\\n\\r\\\\",
                  "`\\n\\r\\\\'", "\"\\n\\r\\\\\""}},
      // These control characters never make style "shell" quote.
      {"\a\b\v\f", {"\a\b\v\f", "\a\b\v\f", "'\a\b\v\f'", "\"\\a\\b\\v\\f\"", "\\a\\b\\v\\f",
                    "`\\a\\b\\v\\f'", "\"\\a\\b\\v\\f\""}},
      {"\x01", {"\x01", "\x01", "'\x01'", "\"\\001\"", "\\001", "`\\001'", "\"\\001\""}},
      {"\xc8", {"\xc8", "\xc8", "'\xc8'", "\"\\310\"", "\\310", "`\\310'", "\"\\310\""}},
      {"\x7f@", {"\x7f@", "\x7f@", "'\x7f@'", "\"\\177@\"", "\\177@", "`\\177@'", "\"\\177@\""}},
      {"a\0b"s, {"a\0b"s, "a\0b"s, "'a\0b'"s, "\"a\\000b\"", "a\\000b", "`a\\000b'",
                 "\"a\\000b\""}},
      // Trigraphs are broken up in "c" only.
      {"?\?=", {"?\?=", "'?\?='", "'?\?='", "\"?\\?=\"", "?\?=", "`?\?='", "\"?\?=\""}},
      {"x?\?(y", {"x?\?(y", "'x?\?(y'", "'x?\?(y'", "\"x?\\?(y\"", "x?\?(y", "`x?\?(y'",
                 "\"x?\?(y\""}},
      {"?\?\?>", {"?\?\?>", "'?\?\?>'", "'?\?\?>'", "\"?\?\\?>\"", "?\?\?>", "`?\?\?>'", "\"?\?\?>\""}},
      {"?\?a", {"?\?a", "'?\?a'", "'?\?a'", "\"?\?a\"", "?\?a", "`?\?a'", "\"?\?a\""}},
  });
}

TEST(quote_styles, trigraph_needs_both_following_bytes_within_the_length) {
  quote_options c = {quote_c, {}};
  char buf[32];
  // "??" at the end of an explicit length: the "=" after it is not part
  // of the argument.
  quote_into_buffer(buf, sizeof buf, "a?\?=", 3, &c);
  EXPECT_STREQ(buf, "\"a?\?\"");
}

TEST(quote_styles, shell_quotes_only_for_bytes_the_shell_would_act_on) {
  for (char c : std::string(" !\"$&()*;=<>[^`|?\t\n\r\\")) {
    const std::string arg = "a"s + c + "b";
    EXPECT_EQ(render(quote_shell, arg, false), "'" + arg + "'") << "byte " << int(c);
  }
  const std::string plain =
      "%+,-./0123456789:ABCDEFGHIJKLMNOPQRSTUVWXYZ]_abcdefghijklmnopqrstuvwxyz@#~{}";
  EXPECT_EQ(render(quote_shell, plain, false), plain);

  // # and ~ only at the start, { and } only as the whole argument.
  struct {
    const char* arg;
    const char* expected;
  } const cases[] = {
      {"#x", "'#x'"}, {"x#", "x#"}, {"~u", "'~u'"}, {"u~", "u~"}, {"{", "'{'"},
      {"}", "'}'"},   {"{}", "{}"}, {"a{", "a{"},   {"}a", "}a"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(render(quote_shell, tc.arg, false), tc.expected) << tc.arg;
    EXPECT_EQ(render(quote_shell, tc.arg, true), tc.expected) << tc.arg;
  }
  // With an explicit length, "{" followed by more bytes is not alone.
  quote_options shell = {quote_shell, {}};
  char buf[16];
  quote_into_buffer(buf, sizeof buf, "{x", 1, &shell);
  EXPECT_STREQ(buf, "'{'");
  quote_into_buffer(buf, sizeof buf, "{x", 2, &shell);
  EXPECT_STREQ(buf, "{x");
}

TEST(quote_styles, shell_restart_discards_what_was_stored_before) {
  // The restart renders from the start again, so nothing of the first
  // attempt may remain, even with a capacity that cuts the rendering.
  EXPECT_EQ(render(quote_shell, "abcdef ghi", false), "'abcdef ghi'");
  quote_options shell = {quote_shell, {}};
  char buf[4];
  EXPECT_EQ(quote_into_buffer(buf, sizeof buf, "abc d", SIZE_MAX, &shell), 7u);
  EXPECT_EQ(std::string(buf, 4), "'abc");
}

TEST(quote_styles, extra_escaped_bytes_get_a_backslash_in_escaping_styles_only) {
  quote_options options = {quote_c, {}};
  EXPECT_EQ(set_char_escaped(&options, 'a', true), 0);
  EXPECT_EQ(set_char_escaped(&options, 'a', true), 1);
  EXPECT_EQ(set_char_escaped(&options, '0', true), 0);
  EXPECT_EQ(set_char_escaped(&options, '\t', true), 0);
  EXPECT_EQ(set_char_escaped(&options, '\xc8', true), 0);
  char buf[64];
  // The NUL's last "0" passes through the set; control and octal escapes
  // do not.
  quote_into_buffer(buf, sizeof buf, "ba\0\t\xc8", 5, &options);
  EXPECT_STREQ(buf, "\"b\\a\\00\\0\\t\\310\"");
  options.style = quote_literal;
  quote_into_buffer(buf, sizeof buf, "ba", SIZE_MAX, &options);
  EXPECT_STREQ(buf, "ba");

  EXPECT_EQ(set_char_escaped(&options, 'a', false), 1);
  EXPECT_EQ(set_char_escaped(&options, 'a', false), 0);
  options.style = quote_escape;
  quote_into_buffer(buf, sizeof buf, "ba", SIZE_MAX, &options);
  EXPECT_STREQ(buf, "ba");

  // Null options are the default record; leave it as it was.
  EXPECT_EQ(set_char_escaped(nullptr, 'q', true), 0);
  EXPECT_EQ((default_quote_options.extra_escaped['q' / 32] >> ('q' % 32)) & 1, 1u);
  EXPECT_EQ(set_char_escaped(nullptr, 'q', false), 1);
}

TEST(quote_into_buffer, null_options_mean_the_default_literal_style) {
  char buf[16];
  EXPECT_EQ(quote_into_buffer(buf, sizeof buf, "a b'", SIZE_MAX, nullptr), 4u);
  EXPECT_STREQ(buf, "a b'");
}

TEST(quote_into_buffer, short_capacity_writes_a_prefix_and_returns_the_full_length) {
  quote_options locale = {quote_locale, {}};
  for (std::size_t capacity : {0u, 1u, 3u, 5u, 6u}) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(quote_into_buffer(buf, capacity, "foo", SIZE_MAX, &locale), 5u);
    const std::string full = "`foo'";
    EXPECT_EQ(std::string(buf, std::min<std::size_t>(capacity, 5)), full.substr(0, capacity));
    // The NUL only when the rendering is shorter than the capacity.
    EXPECT_EQ(buf[std::min<std::size_t>(capacity, 5)], capacity > 5 ? '\0' : '#')
        << "capacity " << capacity;
  }
  EXPECT_EQ(quote_into_buffer(nullptr, 0, "a\tb", SIZE_MAX, &locale), 6u);
}

// Switches to a UTF-8 locale for the test and back afterwards.
class utf8_quoting : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = setlocale(LC_ALL, nullptr);
    if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    ASSERT_GT(MB_CUR_MAX, 1u);
  }
  void TearDown() override { setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(utf8_quoting, multibyte_characters_are_kept_or_escaped_byte_by_byte) {
  check_table({
      // A printable two-byte character is copied in every style.
      {"\xc3\xa9", {"\xc3\xa9", "\xc3\xa9", "'\xc3\xa9'", "\"\xc3\xa9\"", "\xc3\xa9",
                    "`\xc3\xa9'", "\"\xc3\xa9\""}},
      // Invalid sequence: one byte at a time.
      {"a\xff" "b", {"a\xff" "b", "a\xff" "b", "'a\xff" "b'", "\"a\\377b\"", "a\\377b",
                     "`a\\377b'", "\"a\\377b\""}},
      // A lead byte followed by a byte that cannot continue it is invalid
      // too, and the byte after it is looked at on its own.
      {"\xc3|", {"\xc3|", "'\xc3|'", "'\xc3|'", "\"\\303|\"", "\\303|", "`\\303|'",
                 "\"\\303|\""}},
      // Incomplete at the end: the rest of the argument as one sequence.
      {"a\xe2\x82", {"a\xe2\x82", "a\xe2\x82", "'a\xe2\x82'", "\"a\\342\\202\"",
                     "a\\342\\202", "`a\\342\\202'", "\"a\\342\\202\""}},
      // A valid character that is not printable (U+0085).
      {"\xc2\x85", {"\xc2\x85", "\xc2\x85", "'\xc2\x85'", "\"\\302\\205\"", "\\302\\205",
                    "`\\302\\205'", "\"\\302\\205\""}},
      {"\x01", {"\x01", "\x01", "'\x01'", "\"\\001\"", "\\001", "`\\001'", "\"\\001\""}},
      {"x\0\xc3\xa9"s, {"x\0\xc3\xa9"s, "x\0\xc3\xa9"s, "'x\0\xc3\xa9'"s, "\"x\\000\xc3\xa9\"",
                        "x\\000\xc3\xa9", "`x\\000\xc3\xa9'", "\"x\\000\xc3\xa9\""}},
  });
}

TEST_F(utf8_quoting, explicit_length_cuts_a_character_into_an_incomplete_one) {
  quote_options c = {quote_c, {}};
  char buf[32];
  quote_into_buffer(buf, sizeof buf, "\xe2\x82\xac", 2, &c);
  EXPECT_STREQ(buf, "\"\\342\\202\"");
  quote_into_buffer(buf, sizeof buf, "\xe2\x82\xac", 3, &c);
  EXPECT_STREQ(buf, "\"\xe2\x82\xac\"");
}

TEST_F(utf8_quoting, errno_survives_a_failed_conversion) {
  quote_options c = {quote_c, {}};
  char buf[32];
  errno = EXDEV;
  quote_into_buffer(buf, sizeof buf, "\xff\xe2", SIZE_MAX, &c);
  EXPECT_STREQ(buf, "\"\\377\\342\"");
  EXPECT_EQ(errno, EXDEV);
  EXPECT_STREQ(quote_arg("\xff"), "`\\377'");
  EXPECT_EQ(errno, EXDEV);
}

// Writes a message catalog holding the given msgid -> msgstr pairs
// (sorted by msgid, as lookups need).
void write_catalog(const std::string& file,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::uint32_t n = static_cast<std::uint32_t>(entries.size());
  std::vector<std::uint32_t> words = {0x950412de, 0, n, 28, 28 + 8 * n, 0, 0};
  std::string strings;
  const std::uint32_t base = 28 + 16 * n;
  std::vector<std::uint32_t> originals, translations;
  for (const auto& e : entries) {
    originals.push_back(static_cast<std::uint32_t>(e.first.size()));
    originals.push_back(base + static_cast<std::uint32_t>(strings.size()));
    strings += e.first + '\0';
  }
  for (const auto& e : entries) {
    translations.push_back(static_cast<std::uint32_t>(e.second.size()));
    translations.push_back(base + static_cast<std::uint32_t>(strings.size()));
    strings += e.second + '\0';
  }
  words.insert(words.end(), originals.begin(), originals.end());
  words.insert(words.end(), translations.begin(), translations.end());
  harness::write_fixture(file, std::string(reinterpret_cast<const char*>(words.data()),
                                           words.size() * 4) +
                                   strings);
}

// A catalog whose quotation marks are the three-byte UTF-8 single quotes.
class translated_marks : public harness::temp_dir_test {
 protected:
  void SetUp() override {
    harness::temp_dir_test::SetUp();
    saved_locale_ = setlocale(LC_ALL, nullptr);
    saved_domain_ = textdomain(nullptr);
    if (const char* language = getenv("LANGUAGE")) saved_language_ = language;
    unsetenv("LANGUAGE");
    if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    const std::string locale_name = setlocale(LC_MESSAGES, nullptr);
    make_dir(locale_name);
    make_dir(locale_name + "/LC_MESSAGES");
    write_catalog(path(locale_name + "/LC_MESSAGES/quote_marks.mo"),
                  {{"", "Content-Type: text/plain; charset=UTF-8\n"},
                   {"'", "\xe2\x80\x99"},
                   {"`", "\xe2\x80\x98"}});
    bindtextdomain("quote_marks", dir().c_str());
    textdomain("quote_marks");
  }
  void TearDown() override {
    textdomain(saved_domain_.c_str());
    if (!saved_language_.empty()) setenv("LANGUAGE", saved_language_.c_str(), 1);
    setlocale(LC_ALL, saved_locale_.c_str());
    harness::temp_dir_test::TearDown();
  }

 private:
  std::string saved_locale_, saved_domain_, saved_language_;
};

TEST_F(translated_marks, marks_come_from_the_catalog_and_the_closing_one_is_escaped) {
  ASSERT_STREQ(translated_quote_mark("`", quote_locale), "\xe2\x80\x98")
      << "the test catalog was not found";
  EXPECT_STREQ(translated_quote_mark("'", quote_clocale), "\xe2\x80\x99");
  EXPECT_STREQ(quote_arg("a\xe2\x80\x99" "b'"), "\xe2\x80\x98" "a\\\xe2\x80\x99" "b'\xe2\x80\x99");
  EXPECT_STREQ(quote_styled_in_slot(0, quote_clocale, "x"), "\xe2\x80\x98x\xe2\x80\x99");
  // A message without a translation is handed back as it is.
  EXPECT_STREQ(translated_quote_mark("\"", quote_clocale), "\"");
}

TEST_F(translated_marks, closing_mark_check_stays_inside_the_argument) {
  // Arguments that end with the first bytes of the closing mark, in heap
  // blocks of exactly their size, so that reading past them is caught by
  // the address sanitizer.
  quote_options locale = {quote_locale, {}};
  std::unique_ptr<char[]> terminated(new char[3]{'a', '\xe2', '\0'});
  char buf[64];
  quote_into_buffer(buf, sizeof buf, terminated.get(), SIZE_MAX, &locale);
  EXPECT_STREQ(buf, "\xe2\x80\x98" "a\\342\xe2\x80\x99");

  std::unique_ptr<char[]> counted(new char[3]{'a', '\xe2', '\x80'});
  quote_into_buffer(buf, sizeof buf, counted.get(), 3, &locale);
  EXPECT_STREQ(buf, "\xe2\x80\x98" "a\\342\\200\xe2\x80\x99");
}

TEST(translated_quote_mark, untranslated_marks) {
  EXPECT_STREQ(translated_quote_mark("`", quote_locale), "`");
  EXPECT_STREQ(translated_quote_mark("'", quote_locale), "'");
  EXPECT_STREQ(translated_quote_mark("`", quote_clocale), "\"");
  EXPECT_STREQ(translated_quote_mark("'", quote_clocale), "\"");
}

TEST(quote_slots, slot_zero_leaves_its_static_buffer_for_an_exactly_sized_one) {
  // Slot 0 starts on a 256-byte buffer; only a fresh process shows that.
  if (quote_slot_capacity(0) != 256) GTEST_SKIP() << "slot 0 was grown by an earlier test";
  const char* first = quote_arg(std::string(253, 'a').c_str());  // 255 bytes rendered
  EXPECT_EQ(quote_slot_capacity(0), 256u);

  const std::string long_arg(300, 'x');
  const char* grown = quote_arg(long_arg.c_str());
  EXPECT_NE(grown, first);
  EXPECT_EQ(std::string(grown), "`" + long_arg + "'");
  EXPECT_EQ(quote_slot_capacity(0), 303u);

  EXPECT_EQ(quote_arg("short"), grown);
  EXPECT_STREQ(grown, "`short'");
  EXPECT_EQ(quote_slot_capacity(0), 303u);
}

TEST(quote_slots, new_slots_are_sized_exactly_and_never_shrink) {
  // Slot 5 creates the slots below it, unused.
  const std::string arg(300, 'y');
  const char* text = quote_arg_in_slot(5, arg.c_str());
  EXPECT_EQ(std::strlen(text), 302u);
  EXPECT_EQ(quote_slot_capacity(5), 303u);
  EXPECT_EQ(quote_slot_capacity(4), 0u);
  EXPECT_EQ(quote_slot_capacity(6), 0u);

  EXPECT_EQ(quote_arg_in_slot(5, "z"), text);
  EXPECT_EQ(quote_slot_capacity(5), 303u);
  // 302 bytes still fit; 303 do not.
  EXPECT_EQ(quote_arg_in_slot(5, arg.c_str()), text);
  EXPECT_EQ(quote_slot_capacity(5), 303u);
  quote_arg_in_slot(5, (arg + "y").c_str());
  EXPECT_EQ(quote_slot_capacity(5), 304u);
}

TEST(quote_slots, two_slots_hold_their_texts_at_once) {
  const char* zero_before = quote_arg("a");
  const char* one = quote_arg_in_slot(1, "x");
  const char* zero = quote_arg("y");
  EXPECT_STREQ(one, "`x'");
  EXPECT_STREQ(zero, "`y'");
  // Moving the slot vector keeps slot 0's buffer.
  EXPECT_EQ(zero, zero_before);
  // A higher slot moves the vector again; the texts stay.
  const char* three = quote_styled_in_slot(3, quote_c, "w");
  EXPECT_STREQ(one, "`x'");
  EXPECT_STREQ(zero, "`y'");
  EXPECT_STREQ(three, "\"w\"");
}

TEST(quote_slots, explicit_length_and_options) {
  quote_options escape = {quote_escape, {}};
  EXPECT_STREQ(quote_in_slot_with_options(2, "a\0b", 3, &escape), "a\\000b");
  EXPECT_STREQ(quote_in_slot_with_options(2, "a b", SIZE_MAX, nullptr), "a b");
}

TEST(quote_slots, errno_is_preserved_even_when_a_buffer_grows) {
  const std::string arg(1000, 'e');
  errno = ENOTDIR;
  quote_arg(arg.c_str());
  EXPECT_EQ(errno, ENOTDIR);
  quote_arg_in_slot(9, (arg + arg).c_str());
  EXPECT_EQ(errno, ENOTDIR);
  char buf[4];
  errno = EPIPE;
  quote_into_buffer(buf, sizeof buf, "a\tb", SIZE_MAX, nullptr);
  EXPECT_EQ(errno, EPIPE);
}

TEST(quote_slotsDeathTest, negative_slot_aborts) {
  EXPECT_EXIT(quote_arg_in_slot(-1, "x"), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
