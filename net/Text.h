// Text.h -- byte-string helpers that every layer shares (ASCII case rules, trimming).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanti {

// ASCII-only case folding: command words, user names and settings keys are
// compared this way; bytes above 127 are left as they are in every locale.
constexpr char AsciiUpper(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b) noexcept;
bool StartsWithText(std::string_view s, std::string_view prefix) noexcept;

// Removes characters with codes up to 32 from both ends.
std::string Trim(std::string_view s);

// Signed 32-bit decimal with an optional sign, nothing else: "12", "-3", "+7".
// Anything else, or a value outside the 32-bit range, gives nothing.
std::optional<std::int32_t> ParseInt32(std::string_view s) noexcept;
std::optional<std::int64_t> ParseInt64(std::string_view s) noexcept;

}  // namespace orvanti
