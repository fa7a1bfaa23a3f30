// IniFile.cpp -- the settings file's INI reader and writer.
#include "app/IniFile.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "net/Text.h"

namespace orvanti::app {

namespace {

// Owns one descriptor for the lifetime of a read or a safe write.
class TFd {
 public:
  explicit TFd(int fd) noexcept : fd_(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Close(); }
  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded: on some file systems
  // a deferred write error only shows up here.
  bool Close() noexcept {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > 32) return false;
  return true;
}

// Hexadecimal digits as a 32-bit pattern: "$FFFFFFFF" reads as -1, more
// significant bits than 32 are an overflow.
std::optional<std::int32_t> ParseHex32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  if (ec != std::errc() || p != digits.data() + digits.size() || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

EIniWriteError::EIniWriteError(const std::string& fullPath) : std::runtime_error("Unable to write to " + fullPath) {}

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  // O_NONBLOCK so that a FIFO at the settings path cannot hang the start-up.
  TFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    unreadable_ = errno != ENOENT;
  } else {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      unreadable_ = true;
    } else {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          content_.clear();
          unreadable_ = true;
          break;
        }
        if (n == 0) break;
        content_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  Parse();
}

void TIniFile::Parse() {
  lines_.clear();
  sections_.clear();
  const std::size_t size = content_.size();
  std::size_t pos = 0;
  while (pos < size) {
    TLine line;
    line.begin = pos;
    std::size_t e = content_.find_first_of("\r\n", pos);
    if (e == std::string::npos) {
      line.length = size - pos;
      pos = size;
    } else {
      line.length = e - pos;
      line.eolLength = (content_[e] == '\r' && e + 1 < size && content_[e + 1] == '\n') ? 2 : 1;
      pos = e + line.eolLength;
    }
    std::string_view text(content_.data() + line.begin, line.length);
    std::size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) <= 32) ++first;
    if (first < text.size() && text[first] == '[') {
      std::size_t close = text.find(']', first + 1);
      if (close != std::string_view::npos) {
        line.kind = TLineKind::Section;
        line.name = Trim(text.substr(first + 1, close - first - 1));
      }
    }
    if (line.kind == TLineKind::Other && !(first < text.size() && text[first] == ';')) {
      std::size_t eq = text.find('=');
      if (eq != std::string_view::npos) {
        line.kind = TLineKind::Key;
        line.name = Trim(text.substr(0, eq));
        line.valueBegin = line.begin + eq + 1;
      }
    }
    if (line.kind == TLineKind::Section) {
      if (!sections_.empty()) sections_.back().end = lines_.size();
      sections_.push_back(TSection{line.name, lines_.size(), 0});
    }
    lines_.push_back(std::move(line));
  }
  if (!sections_.empty()) sections_.back().end = lines_.size();
}

// Names in the file are compared trimmed, so the caller's are too.
const TIniFile::TSection* TIniFile::FindSection(std::string_view section) const {
  const std::string name = Trim(section);
  for (const TSection& s : sections_)
    if (SameText(s.name, name)) return &s;
  return nullptr;
}

std::size_t TIniFile::FindKey(const TSection& s, std::string_view key) const {
  const std::string name = Trim(key);
  for (std::size_t i = s.header + 1; i < s.end; ++i)
    if (lines_[i].kind == TLineKind::Key && SameText(lines_[i].name, name)) return i;
  return lines_.size();
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view fallback) const {
  const TSection* s = FindSection(section);
  if (!s) return std::string(fallback);
  std::size_t i = FindKey(*s, key);
  if (i == lines_.size()) return std::string(fallback);
  const TLine& line = lines_[i];
  std::string value = Trim(std::string_view(content_).substr(line.valueBegin, line.begin + line.length - line.valueBegin));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  if (value.size() > kMaxValueLength) value.resize(kMaxValueLength);
  return value;
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, std::int32_t fallback) const {
  const std::string text = ReadString(section, key, "");
  std::optional<std::int32_t> v;
  if (!text.empty() && text[0] == '$')
    v = ParseHex32(std::string_view(text).substr(1));
  else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    v = ParseHex32(std::string_view(text).substr(2));
  else
    v = ParseInt32(text);
  return v.value_or(fallback);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;  // upper-cased, to list a name once
  std::size_t used = 0;
  for (const TSection& s : sections_) {
    // A blank name cannot be told apart from the end of a NUL-separated
    // list, so it is never listed.
    if (s.name.empty()) continue;
    if (!seen.insert(UpperCase(s.name)).second) continue;
    // One byte of the buffer is kept for the list's closing NUL.
    if (used + s.name.size() + 1 > kSectionListSize - 1) break;
    used += s.name.size() + 1;
    names.push_back(s.name);
  }
  return names;
}

std::string TIniFile::LineEnding() const {
  for (const TLine& line : lines_)
    if (line.eolLength > 0) return content_.substr(line.begin + line.length, line.eolLength);
  return "\n";
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // SECURITY: a line break in any part would start a line of its own, so a
  // value could forge sections or keys (another user's password); names that
  // would read back as something else are refused too.
  auto hasBreak = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  const std::string trimmedKey = Trim(key);
  const std::string trimmedSection = Trim(section);
  if (hasBreak(section) || hasBreak(key) || hasBreak(value) || trimmedSection.empty() ||
      section.find(']') != std::string_view::npos || trimmedKey.empty() || key.find('=') != std::string_view::npos ||
      trimmedKey[0] == '[' || trimmedKey[0] == ';')
    throw EIniWriteError(AbsolutePath(path_));
  // Never replace a file that exists but could not be read: its content would be lost.
  if (unreadable_) throw EIniWriteError(AbsolutePath(path_));

  const std::string eol = LineEnding();
  std::string out;
  const TSection* s = FindSection(section);
  if (s) {
    std::size_t k = FindKey(*s, key);
    if (k < lines_.size()) {
      const TLine& line = lines_[k];
      out.reserve(content_.size() + value.size());
      out.append(content_, 0, line.begin);
      out.append(line.name).append("=").append(value);
      out.append(content_, line.begin + line.length, std::string::npos);
    } else {
      std::size_t last = s->header;
      for (std::size_t i = s->header + 1; i < s->end; ++i)
        if (!IsBlank(std::string_view(content_).substr(lines_[i].begin, lines_[i].length))) last = i;
      const TLine& after = lines_[last];
      const std::size_t at = after.begin + after.length + after.eolLength;
      out.append(content_, 0, at);
      // The file's last line may lack an ending; the new line needs one before it.
      if (after.eolLength == 0) out.append(eol);
      // A lone CR ending followed by a line that starts with its LF would
      // read back as one CR LF, and that blank line would be lost.
      const bool joinsNext = eol == "\r" && at < content_.size() && content_[at] == '\n';
      out.append(trimmedKey).append("=").append(value).append(joinsNext ? "\r\n" : eol);
      out.append(content_, at, std::string::npos);
    }
  } else {
    out = content_;
    if (!lines_.empty() && lines_.back().eolLength == 0) out.append(eol);
    out.append("[").append(trimmedSection).append("]").append(eol);
    out.append(trimmedKey).append("=").append(value).append(eol);
  }
  Store(std::move(out));
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFile::Store(std::string newContent) {
  if (ReplaceFileContents(path_, newContent) != TReplaceResult::Ok) throw EIniWriteError(AbsolutePath(path_));
  content_ = std::move(newContent);
  Parse();
}

TReplaceResult ReplaceFileContents(const std::string& path, std::string_view data) {
  namespace fs = std::filesystem;
  // Write through a symbolic link to its target instead of replacing the link.
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec) target = path;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string base = target.filename().string();

  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;

  // The temporary file is created with 0666 so that open() applies the umask
  // for a new file; an existing file's bits are copied below.
  std::random_device rd;
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = (dir / ("." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd()))).string();
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (raw < 0 && errno != EEXIST) return TReplaceResult::CannotCreate;
  }
  if (raw < 0) return TReplaceResult::CannotCreate;
  TFd fd(raw);

  bool ok = WriteAll(fd.Get(), data);
  if (ok && existed) {
    ok = ::fchmod(fd.Get(), old.st_mode & 07777) == 0;
    // Only root can hand the file back to another owner; otherwise the
    // writer owns it, as with any rewrite, so a failure is swallowed here.
    if (ok && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
      (void)!::fchown(fd.Get(), old.st_uid, old.st_gid);
  }
  ok = ok && ::fsync(fd.Get()) == 0;
  ok = fd.Close() && ok;
  ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return TReplaceResult::WriteFailed;
  }
  // Make the rename itself durable. The new content is already in place
  // whole, so a failure to sync the folder is swallowed on purpose.
  TFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) (void)::fsync(dirFd.Get());
  return TReplaceResult::Ok;
}

}  // namespace orvanti::app
