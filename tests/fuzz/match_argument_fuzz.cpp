// Matches a fuzzed argument against the backup-method words and against a
// fuzzed word list, and checks the result against what it must mean.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "support/argmatch.h"
#include "support/backup.h"

namespace {

// The result must be: the first exact match; else -1 without any word
// that arg abbreviates; else the first such word when it is the only one
// or all of them carry its value; else -2.
void check_match(const char* arg, const char* const* words, const void* values,
                 std::size_t value_size) {
  long result = match_argument(arg, words, values, value_size);
  std::size_t len = std::strlen(arg);
  auto value_of = [&](std::size_t i) {
    return static_cast<const unsigned char*>(values) + i * value_size;
  };

  std::vector<std::size_t> prefixed;
  for (std::size_t i = 0; words[i] != nullptr; i++) {
    if (std::strcmp(words[i], arg) == 0) {
      FUZZ_CHECK(result == static_cast<long>(i));
      return;
    }
    if (std::strncmp(words[i], arg, len) == 0)
      prefixed.push_back(i);
  }
  if (prefixed.empty()) {
    FUZZ_CHECK(result == -1);
    return;
  }
  bool same = true;
  for (std::size_t i : prefixed)
    same = same && (i == prefixed[0] ||
                    (values != nullptr &&
                     std::memcmp(value_of(i), value_of(prefixed[0]), value_size) == 0));
  FUZZ_CHECK(result == (same ? static_cast<long>(prefixed[0]) : -2));
}

}  // namespace

// Input: one selector byte, then lines: the argument, then up to 32 words.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  unsigned selector = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  rest.resize(std::strlen(rest.c_str()));

  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t newline = rest.find('\n', start);
    lines.push_back(rest.substr(start, newline - start));
    if (newline == std::string::npos || lines.size() > 32)
      break;
    start = newline + 1;
  }
  const char* arg = lines[0].c_str();

  check_match(arg, backup_words, backup_word_kinds, sizeof(backup_kind));
  check_match(arg, backup_words, nullptr, 0);

  std::vector<const char*> words;
  std::vector<std::uint16_t> values;
  for (std::size_t i = 1; i < lines.size(); i++) {
    words.push_back(lines[i].c_str());
    values.push_back(static_cast<std::uint16_t>((selector >> (i % 8)) & 1));
  }
  words.push_back(nullptr);
  check_match(arg, words.data(), nullptr, 0);
  check_match(arg, words.data(), values.data(), sizeof(std::uint16_t));
  return 0;
}
