// PathMapping.h -- turns a user's FTP paths into disk paths inside his home directory, and disk names into wire names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/UserAccounts.h"

namespace orvanti::bridge {

// How names are converted between the wire and the disk. The disk's own
// encoding is UTF-8 on this host, whatever the process locale says.
enum TCodePageMode : int {
  cpNoAccent = 0,  // wire names are plain ASCII; accents are dropped
  cpWin32 = 1,     // wire names are UTF-8, checked for well-formedness
  cpUtf8 = 2,      // bytes pass unchanged both ways
};

// "no_accent", "win32" or "utf-8"; a value outside the enum reads as no_accent.
const char* CodePageModeName(TCodePageMode mode) noexcept;

// "." and ".." resolved against "/"; the result never climbs above "/".
std::string ResolveFtpPath(std::string_view ftpPath);
// The parent of an FTP path: "/" for the root, one-level paths and names without a slash.
std::string ParentPath(std::string_view ftpPath);
// True when nothing but characters with codes up to 32 is there.
bool IsBlank(std::string_view text) noexcept;
// The text without any number of trailing occurrences of sub.
std::string StripTrailing(std::string_view text, std::string_view sub);
// Size of the entry (symlinks followed), or -1 when there is none.
std::int64_t GetFileSize64(const std::string& diskPath);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) noexcept;
// UTF-8 to US-ASCII by a built-in best-fit table (é -> e, Æ -> AE, ß -> ss,
// full-width forms -> ASCII); "?" for a character without one and for each
// byte that is not part of a well-formed sequence. Locale-independent.
std::string ToUsAscii(std::string_view utf8);
// A disk entry name as a listing sends it. A byte that is not well-formed
// UTF-8 becomes "?" instead of dropping the name: the entry must still show.
std::string ToWireName(std::string_view diskName, TCodePageMode mode);

// Home directory of the first account that loginName finds (ASCII case
// folded unless the store compares names case-sensitively), trailing "/"
// removed; "/" stays "/". Empty when no account matches or it has none.
std::string UserHomeDir(const accounts::TUserManager& users, std::string_view loginName);
// The disk path for ftpPath inside the user's home directory, or empty text
// when there is no home directory, a conversion fails or a NUL byte is found.
std::string MapPath(const accounts::TUserManager& users, std::string_view loginName, TCodePageMode mode,
                    std::string_view ftpPath);

}  // namespace orvanti::bridge
