// The numbered-backup scan over a fuzzed directory: the first line of the
// input is the file's name, every further line a name that exists beside
// it. The files are made in a scratch directory for each input, and the
// backup name must be the next number after the highest numbered backup
// present (".~1~" when there is none) and must not name an existing entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "support/backup.h"

namespace {

constexpr std::size_t name_limit = 255;
constexpr std::size_t most_names = 64;

std::string scratch;

bool usable_name(const std::string& name) {
  return !name.empty() && name.size() <= name_limit && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Longer digit texts without leading zeros are the larger numbers.
bool number_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string plus_one(std::string digits) {
  std::size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i == 0) return "1" + digits;
  ++digits[i - 1];
  return digits;
}

std::string backup_name(const std::string& file, backup_kind kind) {
  char* name = make_backup_name(file.c_str(), kind);
  std::string result = name;
  std::free(name);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // TMPDIR may name a memory file system, where the names are made faster.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/backup-scan-fuzz.XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  scratch = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines;
  std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start < input.size() && lines.size() <= most_names;) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty() || !usable_name(lines[0])) return 0;
  const std::string base = lines[0];
  // Room for a backup suffix without the name-length limit cutting it.
  if (base.size() > 200) return 0;

  const std::string dir = scratch + "/d";
  FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0);
  std::set<std::string> present;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!usable_name(lines[i]) || !present.insert(lines[i]).second) continue;
    int fd = open((dir + "/" + lines[i]).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    FUZZ_CHECK(fd >= 0);
    close(fd);
  }

  // The highest number among the names that are numbered backups of base.
  std::string highest;
  const std::string prefix = base + ".~";
  for (const std::string& name : present) {
    if (name.size() < prefix.size() + 2 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.back() != '~')
      continue;
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 1);
    if (!all_digits(digits) || digits[0] == '0') continue;
    if (highest.empty() || number_less(highest, digits)) highest = digits;
  }
  const std::string expected_numbered =
      dir + "/" + prefix + (highest.empty() ? "1" : plus_one(highest)) + "~";
  const std::string numbered = backup_name(dir + "/" + base, backup_numbered);
  const std::string if_any = backup_name(dir + "/" + base, backup_numbered_if_any);

  // A name too long for the directory is cut; only whole names are checked.
  if (expected_numbered.size() - dir.size() - 1 <= name_limit) {
    FUZZ_CHECK(numbered == expected_numbered);
    FUZZ_CHECK(present.count(numbered.substr(dir.size() + 1)) == 0);
  }
  if (highest.empty())
    FUZZ_CHECK(if_any == dir + "/" + base + "~");
  else
    FUZZ_CHECK(if_any == numbered);

  for (const std::string& name : present) FUZZ_CHECK(unlink((dir + "/" + name).c_str()) == 0);
  FUZZ_CHECK(rmdir(dir.c_str()) == 0);
  return 0;
}
