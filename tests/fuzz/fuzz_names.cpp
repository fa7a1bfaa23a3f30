// fuzz_names.cpp -- fuzzes the wire-name conversions of the three code page modes against their promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/PathMapping.h"

namespace {

using namespace orvanti::bridge;

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz_names: %s (input %zu bytes)\n", what, input.size());
  std::abort();
}

// A second, independent reading of well-formed UTF-8: decode greedily by the
// lead byte, then reject overlong forms, surrogates and values past U+10FFFF.
bool ReferenceValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

bool AllAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const bool valid = IsValidUtf8(input);
  if (valid != ReferenceValidUtf8(input)) Fail("IsValidUtf8 disagrees with the reference decoder", input);

  const std::string ascii = ToUsAscii(input);
  if (!AllAscii(ascii)) Fail("ToUsAscii produced a byte above 0x7F", input);
  // No character has a look-alike longer than three letters, and none of
  // them is shorter than two bytes in UTF-8.
  if (ascii.size() > input.size() * 3 / 2 + 1) Fail("ToUsAscii output grew beyond its bound", input);
  if (AllAscii(input) && ascii != input) Fail("ToUsAscii changed plain ASCII", input);

  const std::string win32 = ToWireName(input, cpWin32);
  if (valid && win32 != input) Fail("win32 wire name of valid UTF-8 is not the identity", input);
  if (!IsValidUtf8(win32)) Fail("win32 wire name is not valid UTF-8", input);
  // Each malformed byte becomes one "?": the name keeps its length.
  if (win32.size() != input.size()) Fail("win32 wire name changed length", input);

  if (ToWireName(input, cpUtf8) != input) Fail("utf-8 wire name is not the identity", input);
  if (ToWireName(input, cpNoAccent) != ascii) Fail("no_accent wire name differs from ToUsAscii", input);
  // A mode value outside the enum reads as no_accent.
  if (ToWireName(input, static_cast<TCodePageMode>(7)) != ascii) Fail("unknown mode is not no_accent", input);
  return 0;
}
