// IniFile.h -- the settings file's INI reader and writer: edits keep every other line byte for byte and reach disk whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvanti::app {

// A settings write failed; the file on disk is as it was before the call.
class EIniWriteError : public std::runtime_error {
 public:
  // `fullPath` is the settings file's path made absolute.
  explicit EIniWriteError(const std::string& fullPath);
};

// One INI file, read once at construction and written through on every Write*.
// Not thread-safe: the program reads and writes its settings on the
// user-interface thread only.
class TIniFile {
 public:
  // Only this many characters of a value are ever returned.
  static constexpr std::size_t kMaxValueLength = 2047;
  // The section list is sized as one buffer of NUL-terminated names plus a
  // final NUL; names past the end of it are not listed.
  static constexpr std::size_t kSectionListSize = 16384;

  // A missing or unreadable file reads as empty.
  explicit TIniFile(std::string path);

  const std::string& FileName() const { return path_; }

  std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback) const;
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t fallback) const;
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;
  std::vector<std::string> ReadSections() const;

  // Each call rewrites the file at once; raises EIniWriteError on failure.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

 private:
  enum class TLineKind { Other, Section, Key };
  struct TLine {
    std::size_t begin = 0;      // offset of the line's first byte in content_
    std::size_t length = 0;     // bytes before the line ending
    std::size_t eolLength = 0;  // 0 (last line without ending), 1 (LF or CR) or 2 (CR LF)
    TLineKind kind = TLineKind::Other;
    std::string name;            // section or key name, trimmed
    std::size_t valueBegin = 0;  // for keys: offset just past the '='
  };
  struct TSection {
    std::string name;
    std::size_t header = 0;  // index of the [name] line in lines_
    std::size_t end = 0;     // index one past the section's last line
  };

  void Parse();
  const TSection* FindSection(std::string_view section) const;
  // Index into lines_ of the first matching key in `s`, or lines_.size().
  std::size_t FindKey(const TSection& s, std::string_view key) const;
  std::string LineEnding() const;
  void Store(std::string newContent);

  std::string path_;
  std::string content_;  // the file's bytes as last read or written
  bool unreadable_ = false;  // the file exists but could not be read
  std::vector<TLine> lines_;
  std::vector<TSection> sections_;  // in file order, duplicates included
};

// Outcome of ReplaceFileContents, so that a caller can tell a folder it may
// not write into from a write that broke off part-way.
enum class TReplaceResult { Ok, CannotCreate, WriteFailed };

// Replaces the file at `path` (or the file a symbolic link there points to)
// with `data`: written to a temporary file beside it, flushed and renamed over
// it, keeping its permission bits and owner. A new file gets 0666 less the
// umask. On failure the old file is left untouched and no temporary remains.
TReplaceResult ReplaceFileContents(const std::string& path, std::string_view data);

}  // namespace orvanti::app
