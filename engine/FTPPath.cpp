// FTPPath.cpp -- the character walk that resolves a path argument against a base directory.
#include "engine/FTPPath.h"

namespace orvanti::engine {

std::string CombinePath(std::string_view base, std::string_view argument, char separator) {
  const char sep = separator;
  if (!argument.empty() && argument.front() == sep) return std::string(argument);

  // A trailing separator (or no argument at all) survives the final trim, so
  // "CWD" alone in /pub gives "/pub/".
  const bool keepTrailing = argument.empty() || argument.back() == sep;

  std::string work;
  work.reserve(base.size() + 1 + argument.size());
  work.append(base);
  if (!base.empty() && base.back() != sep) work.push_back(sep);
  work.append(argument);

  std::string result;
  result.reserve(work.size());
  const std::size_t n = work.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = work[i];
    if (c == sep) {
      if (i == 0) {
        result.assign(1, sep);
      } else if (result.empty() || result.back() != sep) {
        result.push_back(sep);  // runs of separators collapse into one
      }
      ++i;
    } else if (c == '.' && !result.empty() && result.back() == sep && i + 1 < n && work[i + 1] == '.') {
      // Only two characters are looked at: "..x" drops a level and then
      // contributes "x", "..." drops a level and contributes ".".
      result.pop_back();
      while (!result.empty() && result.back() != sep) result.pop_back();
      i += 2;
    } else {
      result.push_back(c);
      ++i;
    }
  }

  if (result.size() > 1 && result.back() == sep && !keepTrailing) result.pop_back();
  return result;
}

}  // namespace orvanti::engine
