// PathMapping.cpp -- FTP path to disk path mapping and the name conversions of the three code page modes.
#include "bridge/PathMapping.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "net/Text.h"

namespace orvanti::bridge {

namespace {

using namespace std::string_view_literals;

// --- UTF-8 -------------------------------------------------------------------

bool IsContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Decodes the well-formed sequence that starts at s[i]. Gives its length and
// sets cp, or gives 0 when the bytes there are not a well-formed sequence.
std::size_t DecodeOne(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // stray continuation byte, overlong C0/C1 lead, or F5..FF
  }
  if (s.size() - i < len) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (!IsContinuation(byte(i + k))) return 0;
  char32_t value = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) value = (value << 6) | (byte(i + k) & 0x3F);
  cp = value;
  return len;
}

// Keeps every well-formed sequence and puts "?" for each byte that is not part of one.
std::string ReplaceMalformedBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = DecodeOne(s, i, cp);
    if (n == 0) {
      out += '?';
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// --- Best-fit table to US-ASCII ------------------------------------------------

// U+00C0..U+00FF, one letter each; "?" here means "see kBestFit or none".
constexpr std::string_view kLatin1Letters =
    "AAAAAA?CEEEEIIII"
    "DNOOOOOxOUUUUY??"
    "aaaaaa?ceeeeiiii"
    "dnooooo?ouuuuy?y"sv;
static_assert(kLatin1Letters.size() == 0x100 - 0xC0);

// U+0100..U+017F (Latin Extended-A), same convention.
constexpr std::string_view kLatinExtendedA =
    "AaAaAa"
    "CcCcCcCc"
    "DdDd"
    "EeEeEeEeEe"
    "GgGgGgGg"
    "HhHh"
    "IiIiIiIiIi"
    "??"  // IJ ij
    "Jj"
    "Kkk"
    "LlLlLlLlLl"
    "NnNnNn"
    "?"  // 'n
    "Nn"
    "OoOoOo"
    "??"  // OE oe
    "RrRrRr"
    "SsSsSsSs"
    "TtTtTt"
    "UuUuUuUuUuUu"
    "Ww"
    "YyY"
    "ZzZzZz"
    "s"sv;
static_assert(kLatinExtendedA.size() == 0x180 - 0x100);

struct TBestFit {
  char32_t CodePoint;
  std::string_view Ascii;
};

// Everything else that has an ASCII look-alike, sorted by code point. Entries
// here win over the letter strings above (the multi-letter ones live here).
constexpr TBestFit kBestFit[] = {
    // Latin-1 Supplement: spaces, punctuation and signs.
    {0x00A0, " "}, {0x00A1, "!"}, {0x00A2, "c"}, {0x00A5, "Y"}, {0x00A6, "|"}, {0x00A8, "\""},
    {0x00A9, "(C)"}, {0x00AA, "a"}, {0x00AB, "<<"}, {0x00AC, "-"}, {0x00AD, "-"}, {0x00AE, "(R)"},
    {0x00AF, "-"}, {0x00B0, "o"}, {0x00B1, "+-"}, {0x00B2, "2"}, {0x00B3, "3"}, {0x00B4, "'"},
    {0x00B5, "u"}, {0x00B7, "."}, {0x00B8, ","}, {0x00B9, "1"}, {0x00BA, "o"}, {0x00BB, ">>"},
    // Latin-1 letters that take two ASCII letters.
    {0x00C6, "AE"}, {0x00DE, "TH"}, {0x00DF, "ss"}, {0x00E6, "ae"}, {0x00FE, "th"},
    // Latin Extended-A letters that take two ASCII letters.
    {0x0132, "IJ"}, {0x0133, "ij"}, {0x0149, "n"}, {0x0152, "OE"}, {0x0153, "oe"},
    // Latin Extended-B: the letters in everyday use.
    {0x0180, "b"}, {0x0181, "B"}, {0x0182, "B"}, {0x0183, "b"}, {0x0186, "O"}, {0x0187, "C"},
    {0x0188, "c"}, {0x0189, "D"}, {0x018A, "D"}, {0x018B, "D"}, {0x018C, "d"}, {0x018E, "E"},
    {0x0190, "E"}, {0x0191, "F"}, {0x0192, "f"}, {0x0193, "G"}, {0x0197, "I"}, {0x0198, "K"},
    {0x0199, "k"}, {0x019A, "l"}, {0x019D, "N"}, {0x019E, "n"}, {0x019F, "O"}, {0x01A0, "O"},
    {0x01A1, "o"}, {0x01A4, "P"}, {0x01A5, "p"}, {0x01AB, "t"}, {0x01AC, "T"}, {0x01AD, "t"},
    {0x01AE, "T"}, {0x01AF, "U"}, {0x01B0, "u"}, {0x01B2, "V"}, {0x01B3, "Y"}, {0x01B4, "y"},
    {0x01B5, "Z"}, {0x01B6, "z"}, {0x01C4, "DZ"}, {0x01C5, "Dz"}, {0x01C6, "dz"}, {0x01C7, "LJ"},
    {0x01C8, "Lj"}, {0x01C9, "lj"}, {0x01CA, "NJ"}, {0x01CB, "Nj"}, {0x01CC, "nj"}, {0x01CD, "A"},
    {0x01CE, "a"}, {0x01CF, "I"}, {0x01D0, "i"}, {0x01D1, "O"}, {0x01D2, "o"}, {0x01D3, "U"},
    {0x01D4, "u"}, {0x01D5, "U"}, {0x01D6, "u"}, {0x01D7, "U"}, {0x01D8, "u"}, {0x01D9, "U"},
    {0x01DA, "u"}, {0x01DB, "U"}, {0x01DC, "u"}, {0x01DE, "A"}, {0x01DF, "a"}, {0x01E0, "A"},
    {0x01E1, "a"}, {0x01E2, "AE"}, {0x01E3, "ae"}, {0x01E4, "G"}, {0x01E5, "g"}, {0x01E6, "G"},
    {0x01E7, "g"}, {0x01E8, "K"}, {0x01E9, "k"}, {0x01EA, "O"}, {0x01EB, "o"}, {0x01EC, "O"},
    {0x01ED, "o"}, {0x01F0, "j"}, {0x01F1, "DZ"}, {0x01F2, "Dz"}, {0x01F3, "dz"}, {0x01F4, "G"},
    {0x01F5, "g"}, {0x01F8, "N"}, {0x01F9, "n"}, {0x01FA, "A"}, {0x01FB, "a"}, {0x01FC, "AE"},
    {0x01FD, "ae"}, {0x01FE, "O"}, {0x01FF, "o"}, {0x0200, "A"}, {0x0201, "a"}, {0x0202, "A"},
    {0x0203, "a"}, {0x0204, "E"}, {0x0205, "e"}, {0x0206, "E"}, {0x0207, "e"}, {0x0208, "I"},
    {0x0209, "i"}, {0x020A, "I"}, {0x020B, "i"}, {0x020C, "O"}, {0x020D, "o"}, {0x020E, "O"},
    {0x020F, "o"}, {0x0210, "R"}, {0x0211, "r"}, {0x0212, "R"}, {0x0213, "r"}, {0x0214, "U"},
    {0x0215, "u"}, {0x0216, "U"}, {0x0217, "u"}, {0x0218, "S"}, {0x0219, "s"}, {0x021A, "T"},
    {0x021B, "t"}, {0x021E, "H"}, {0x021F, "h"}, {0x0226, "A"}, {0x0227, "a"}, {0x0228, "E"},
    {0x0229, "e"}, {0x022A, "O"}, {0x022B, "o"}, {0x022C, "O"}, {0x022D, "o"}, {0x022E, "O"},
    {0x022F, "o"}, {0x0230, "O"}, {0x0231, "o"}, {0x0232, "Y"}, {0x0233, "y"},
    // Spacing modifier letters that stand in for quotes and accents.
    {0x02B9, "'"}, {0x02BA, "\""}, {0x02BB, "'"}, {0x02BC, "'"}, {0x02C6, "^"}, {0x02C8, "'"},
    {0x02CB, "`"}, {0x02CD, "_"}, {0x02DC, "~"},
    // Typographic spaces, dashes, quotes, dots.
    {0x2000, " "}, {0x2001, " "}, {0x2002, " "}, {0x2003, " "}, {0x2004, " "}, {0x2005, " "},
    {0x2006, " "}, {0x2007, " "}, {0x2008, " "}, {0x2009, " "}, {0x200A, " "}, {0x2010, "-"},
    {0x2011, "-"}, {0x2012, "-"}, {0x2013, "-"}, {0x2014, "-"}, {0x2015, "-"}, {0x2017, "_"},
    {0x2018, "'"}, {0x2019, "'"}, {0x201A, ","}, {0x201B, "'"}, {0x201C, "\""}, {0x201D, "\""},
    {0x201E, "\""}, {0x201F, "\""}, {0x2022, "."}, {0x2024, "."}, {0x2025, ".."}, {0x2026, "..."},
    {0x2027, "."}, {0x202F, " "}, {0x2030, "%"}, {0x2032, "'"}, {0x2033, "\""}, {0x2035, "`"},
    {0x2039, "<"}, {0x203A, ">"}, {0x205F, " "},
    // Signs.
    {0x20AC, "EUR"}, {0x2122, "TM"}, {0x2212, "-"},
    // Ideographic space.
    {0x3000, " "},
};
static_assert(std::ranges::is_sorted(kBestFit, {}, &TBestFit::CodePoint));

// The ASCII text that stands for one character outside ASCII.
std::string_view BestFit(char32_t cp) noexcept {
  const auto* it = std::ranges::lower_bound(kBestFit, cp, {}, &TBestFit::CodePoint);
  if (it != std::end(kBestFit) && it->CodePoint == cp) return it->Ascii;
  if (cp >= 0xC0 && cp <= 0xFF) return kLatin1Letters.substr(cp - 0xC0, 1);
  if (cp >= 0x100 && cp <= 0x17F) return kLatinExtendedA.substr(cp - 0x100, 1);
  // Combining accents add nothing: a decomposed "e" + acute reads as "e",
  // like the precomposed letter.
  if (cp >= 0x300 && cp <= 0x36F) return {};
  // Full-width forms are their ASCII counterparts (U+FF01 is "!", U+FF5E is "~").
  if (cp >= 0xFF01 && cp <= 0xFF5E) {
    static constexpr std::string_view kPrintable =
        "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"sv;
    static_assert(kPrintable.size() == 0xFF5E - 0xFF01 + 1);
    return kPrintable.substr(cp - 0xFF01, 1);
  }
  return "?"sv;
}

// --- Paths ---------------------------------------------------------------------

// Replaces "//" by "/" in one left-to-right pass over non-overlapping
// occurrences, so "///" becomes "//".
std::string CollapseDoubleSlashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') ++i;
  }
  return out;
}

bool HasNul(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

// Converts a text coming from the wire or the settings into the disk's
// encoding. False when a mode that decodes UTF-8 meets malformed bytes.
bool ConvertForDisk(std::string_view text, TCodePageMode mode, std::string& out) {
  if (mode == cpUtf8) {
    out.assign(text);
    return true;
  }
  if (!IsValidUtf8(text)) return false;
  // The disk takes UTF-8, so "win32" has nothing left to do.
  if (mode == cpWin32)
    out.assign(text);
  else
    out = ToUsAscii(text);
  return true;
}

}  // namespace

const char* CodePageModeName(TCodePageMode mode) noexcept {
  switch (mode) {
    case cpWin32:
      return "win32";
    case cpUtf8:
      return "utf-8";
    case cpNoAccent:
      break;
  }
  return "no_accent";
}

std::string ResolveFtpPath(std::string_view ftpPath) {
  // Kept parts as views into ftpPath; ".." can only drop what is kept, so
  // nothing climbs above the root. The backslash is an ordinary character here.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= ftpPath.size()) {
    std::size_t end = ftpPath.find('/', start);
    if (end == std::string_view::npos) end = ftpPath.size();
    const std::string_view part = ftpPath.substr(start, end - start);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = end + 1;
  }
  if (kept.empty()) return "/";
  std::string out;
  out.reserve(ftpPath.size() + 1);
  for (const auto part : kept) {
    out += '/';
    out.append(part);
  }
  return out;
}

std::string ParentPath(std::string_view ftpPath) {
  std::string path = Trim(CollapseDoubleSlashes(ftpPath));
  path = StripTrailing(path, "/");
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsBlank(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

std::string StripTrailing(std::string_view text, std::string_view sub) {
  if (!sub.empty())
    while (text.ends_with(sub)) text.remove_suffix(sub.size());
  return std::string(text);
}

std::int64_t GetFileSize64(const std::string& diskPath) {
  // SECURITY: a name with a NUL byte would be cut short by the C call.
  if (diskPath.empty() || HasNul(diskPath)) return -1;
  struct stat st {};
  if (::stat(diskPath.c_str(), &st) != 0) return -1;
  static_assert(sizeof(st.st_size) >= 8, "sizes above 4 GiB need a 64-bit off_t");
  return static_cast<std::int64_t>(st.st_size);
}

bool IsValidUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = DecodeOne(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToUsAscii(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp;
    const std::size_t n = DecodeOne(utf8, i, cp);
    if (n == 0) {
      out += '?';  // one "?" per byte that belongs to no well-formed sequence
      ++i;
      continue;
    }
    if (cp < 0x80)
      out += static_cast<char>(cp);
    else
      out.append(BestFit(cp));
    i += n;
  }
  return out;
}

std::string ToWireName(std::string_view diskName, TCodePageMode mode) {
  switch (mode) {
    case cpUtf8:
      return std::string(diskName);
    case cpWin32:
      return ReplaceMalformedBytes(diskName);
    case cpNoAccent:
      break;
  }
  return ToUsAscii(diskName);
}

std::string UserHomeDir(const accounts::TUserManager& users, std::string_view loginName) {
  // SECURITY: the same rule as the login check, so that a store that compares
  // names case-sensitively never hands ALICE the home directory of alice.
  const accounts::TUserAccount* account = users.Accounts().FindAccount(loginName);
  if (account == nullptr) return {};
  const std::string home = account->HomeDir();
  if (home.empty()) return {};
  std::string stripped = StripTrailing(home, "/");
  // A home of "/" is the administrator's explicit choice of the root.
  if (stripped.empty()) return "/";
  return stripped;
}

std::string MapPath(const accounts::TUserManager& users, std::string_view loginName, TCodePageMode mode,
                    std::string_view ftpPath) {
  // SECURITY: no account or no home directory gives no disk path at all,
  // rather than a path relative to the working directory or the root.
  const std::string home = UserHomeDir(users, loginName);
  if (home.empty()) return {};
  // SECURITY: a NUL byte would cut the name short at open(); refuse it.
  if (HasNul(home) || HasNul(ftpPath)) return {};

  std::string diskHome, diskPath;
  if (!ConvertForDisk(home, mode, diskHome) || !ConvertForDisk(ftpPath, mode, diskPath)) return {};
  if (diskHome.empty()) return {};

  // SECURITY: resolve after the conversion, so that dots and slashes that the
  // best-fit table produces (full-width "．．／") cannot climb out either.
  return CollapseDoubleSlashes(diskHome + ResolveFtpPath(diskPath));
}

}  // namespace orvanti::bridge
