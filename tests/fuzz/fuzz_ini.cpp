// fuzz_ini.cpp -- fuzzes the settings file reader and writer: a write changes its own key's line and nothing else.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "app/IniFile.h"
#include "net/Text.h"

namespace {

using orvanti::SameText;
using orvanti::Trim;
using orvanti::UpperCase;
using orvanti::app::EIniWriteError;
using orvanti::app::TIniFile;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_ini: %s\n  %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A folder of our own for the settings file, below TMPDIR or else in memory
// where the machine has that (every write syncs the file); removed when the
// process exits normally.
const std::string& WorkDir() {
  // Never freed: the exit handler that removes the folder still reads it.
  static const std::string* dir = [] {
    std::string base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t && *t)
      base = t;
    else if (::access("/dev/shm", W_OK) == 0)
      base = "/dev/shm";
    auto* made = new std::string(base + "/orvanti-fuzz-ini-XXXXXX");
    if (!::mkdtemp(made->data())) Fail("cannot make a temporary folder", base);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(WorkDir(), ec);
    });
    return made;
  }();
  return *dir;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Fail("cannot write the test file", path);
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) Fail("short write", path);
  std::fclose(f);
}

std::string ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) Fail("cannot read the test file back", path);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// One line of the file and the bytes that end it (LF, CR, CR LF or none).
struct TLine {
  std::string text;
  std::string eol;
};

std::vector<TLine> SplitLines(std::string_view s) {
  std::vector<TLine> lines;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t e = s.find_first_of("\r\n", pos);
    if (e == std::string_view::npos) {
      lines.push_back({std::string(s.substr(pos)), ""});
      break;
    }
    std::size_t eolLen = (s[e] == '\r' && e + 1 < s.size() && s[e + 1] == '\n') ? 2 : 1;
    lines.push_back({std::string(s.substr(pos, e - pos)), std::string(s.substr(e, eolLen))});
    pos = e + eolLen;
  }
  return lines;
}

// Key names as a reader would guess them: the trimmed text before an "=".
std::vector<std::string> CandidateKeys(const std::vector<TLine>& lines) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const TLine& l : lines) {
    std::size_t eq = l.text.find('=');
    if (eq == std::string::npos) continue;
    std::string k = Trim(std::string_view(l.text).substr(0, eq));
    if (seen.insert(UpperCase(k)).second) keys.push_back(std::move(k));
    if (keys.size() >= 32) break;
  }
  return keys;
}

void CheckSections(const std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  std::size_t used = 0;
  for (const std::string& n : names) {
    if (Trim(n).empty() || n != Trim(n)) Fail("section list holds an untrimmed or blank name", n);
    if (!seen.insert(UpperCase(n)).second) Fail("section list holds a name twice", n);
    used += n.size() + 1;
  }
  if (used + 1 > TIniFile::kSectionListSize) Fail("section list overflows its buffer");
}

// Every read of every section and key: no crash, and the value limits hold.
void ReadEverything(const TIniFile& ini, const std::vector<std::string>& sections, const std::vector<std::string>& keys) {
  std::size_t budget = 512;
  for (const std::string& s : sections) {
    for (const std::string& k : keys) {
      if (budget-- == 0) return;
      const std::string v = ini.ReadString(s, k, "\x01");
      if (v.size() > TIniFile::kMaxValueLength) Fail("value longer than the limit", v);
      if (v.find_first_of("\r\n") != std::string::npos) Fail("value holds a line break", v);
      (void)ini.ReadInteger(s, k, -7);
      (void)ini.ReadBool(s, k, true);
    }
  }
}

// What WriteString must refuse: line breaks anywhere, and names that would
// read back as something else.
bool WriteRefused(std::string_view section, std::string_view key, std::string_view value) {
  const auto hasBreak = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  const std::string k = Trim(key);
  return hasBreak(section) || hasBreak(key) || hasBreak(value) || Trim(section).empty() ||
         section.find(']') != std::string_view::npos || k.empty() || key.find('=') != std::string_view::npos ||
         k[0] == '[' || k[0] == ';';
}

bool IsKeyLine(std::string_view text, std::string_view key) {
  std::size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) <= 32) ++first;
  if (first < text.size() && (text[first] == ';' ||
                              (text[first] == '[' && text.find(']', first + 1) != std::string_view::npos)))
    return false;
  const std::size_t eq = text.find('=');
  return eq != std::string_view::npos && SameText(Trim(text.substr(0, eq)), key);
}

// The round-trip property: dropping the lines of the written key (and of a
// section header the write added) from both files leaves the same lines, byte
// for byte, in the same order. Only a last line without an ending may gain one.
void CheckUnrelatedLinesKept(const std::vector<TLine>& before, const std::vector<TLine>& after,
                             std::string_view section, std::string_view key, std::string_view value) {
  const std::string keyName = Trim(key);
  const std::string header = "[" + Trim(section) + "]";
  std::size_t i = 0, j = 0;
  bool keyWritten = false, headerWritten = false;
  while (i < before.size() || j < after.size()) {
    if (i < before.size() && j < after.size() && before[i].text == after[j].text &&
        (before[i].eol == after[j].eol || (before[i].eol.empty() && i + 1 == before.size()))) {
      ++i, ++j;
      continue;
    }
    // An old line of the key rewritten in place: same name, new value, same ending.
    if (!keyWritten && !headerWritten && i < before.size() && j < after.size() &&
        IsKeyLine(before[i].text, keyName) && IsKeyLine(after[j].text, keyName) &&
        after[j].text.ends_with("=" + std::string(value)) && before[i].eol == after[j].eol) {
      ++i, ++j;
      keyWritten = true;
      continue;
    }
    // A line the write added: the key, after the header of a new section if it made one.
    if (!keyWritten && j < after.size() && after[j].text == keyName + "=" + std::string(value)) {
      ++j;
      keyWritten = true;
      continue;
    }
    if (!keyWritten && !headerWritten && j < after.size() && after[j].text == header) {
      ++j;
      headerWritten = true;
      continue;
    }
    Fail("an unrelated line changed, moved or vanished",
         i < before.size() ? std::string_view(before[i].text) : std::string_view("<end of old file>"));
  }
  if (headerWritten && !keyWritten) Fail("a section header was added without its key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string section = in.ConsumeRandomLengthString(48);
  const std::string key = in.ConsumeRandomLengthString(48);
  std::string value = Trim(in.ConsumeRandomLengthString(160));
  // Reading trims and strips one pair of enclosing quotes; such a value could
  // not read back as written.
  while (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = Trim(std::string_view(value).substr(0, value.size() - 1));
  const std::string content = in.ConsumeRemainingBytesAsString();

  const std::string path = WorkDir() + "/orvanti-ftp.ini";
  WriteFile(path, content);
  const std::vector<TLine> before = SplitLines(content);

  TIniFile ini(path);
  const std::vector<std::string> sectionsBefore = ini.ReadSections();
  CheckSections(sectionsBefore);
  const std::vector<std::string> keys = CandidateKeys(before);
  ReadEverything(ini, sectionsBefore, keys);
  // No key name holds an "=": this one is never there and gives the fallback.
  if (ini.ReadString(section, "no=key", "fb") != "fb") Fail("missing key did not give the fallback");

  try {
    ini.WriteString(section, key, value);
  } catch (const EIniWriteError&) {
    if (!WriteRefused(section, key, value)) Fail("a valid write was refused", key);
    if (ReadFile(path) != content) Fail("a refused write changed the file");
    return 0;
  }
  if (WriteRefused(section, key, value)) Fail("a write that must be refused went through", key);

  const std::string written = ReadFile(path);
  CheckUnrelatedLinesKept(before, SplitLines(written), section, key, value);

  std::string expected = value.substr(0, TIniFile::kMaxValueLength);
  if (ini.ReadString(section, key, "\x01") != expected) Fail("the written key does not read back", value);
  TIniFile reread(path);
  if (reread.ReadString(section, key, "\x01") != expected) Fail("the written key does not read back from disk", value);

  // The section list only ever gains the new section, at its end.
  const std::vector<std::string> sectionsAfter = reread.ReadSections();
  CheckSections(sectionsAfter);
  bool existed = false;
  for (const std::string& s : sectionsBefore) existed = existed || SameText(s, Trim(section));
  if (sectionsAfter.size() < sectionsBefore.size()) Fail("a section vanished");
  for (std::size_t n = 0; n < sectionsBefore.size(); ++n)
    if (sectionsAfter[n] != sectionsBefore[n]) Fail("a section was renamed or moved", sectionsBefore[n]);
  if (sectionsAfter.size() > sectionsBefore.size() + (existed ? 0 : 1)) Fail("sections appeared from nowhere");
  ReadEverything(reread, sectionsAfter, keys);
  return 0;
}
