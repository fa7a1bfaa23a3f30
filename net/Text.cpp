// Text.cpp -- byte-string helpers that every layer shares.
#include "net/Text.h"

#include <charconv>
#include <limits>

namespace orvanti {

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

// Sizes are compared first, so a shorter view never matches a longer one; then each byte pair is
// compared after ASCII upper-casing, e.g. "Abc" and "aBC" match, "ab" and "abc" do not.
bool SameText(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// The size check runs before substr, so a prefix longer than s gives false instead of being
// compared against a shortened piece.
bool StartsWithText(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// Every byte up to 32 counts as space, so tab, CR, LF and NUL are trimmed as well as the blank; an
// input of only such bytes ends with b equal to e and gives an empty string.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

template <typename T>
static std::optional<T> ParseSigned(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign, a second sign as in "--5", or a space after the sign is refused here.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  // Parse the magnitude one wider than T so that the minimum value fits.
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // from_chars must consume every byte, so "12a" is refused, and a magnitude too large for
  // unsigned long long gives an error code and nothing.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  using U = unsigned long long;
  const U maxPos = static_cast<U>(std::numeric_limits<T>::max());
  if (neg) {
    // For 32 bits maxPos is 2147483647: "-2147483648" gives mag 2147483648, which equals maxPos +
    // 1 and returns the minimum without negating a value T cannot hold; "-2147483649" is refused.
    if (mag > maxPos + 1) return std::nullopt;
    if (mag == maxPos + 1) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<long long>(mag));
  }
  if (mag > maxPos) return std::nullopt;
  return static_cast<T>(mag);
}

std::optional<std::int32_t> ParseInt32(std::string_view s) noexcept { return ParseSigned<std::int32_t>(s); }
std::optional<std::int64_t> ParseInt64(std::string_view s) noexcept { return ParseSigned<std::int64_t>(s); }

}  // namespace orvanti
