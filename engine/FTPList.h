// FTPList.h -- the directory-listing model that event handlers fill, and its text line formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace orvanti::engine {

// Days since 1899-12-30 with the time of day as the fraction, local time.
// Days before 1899-12-30 are negative and carry the time of day as the
// absolute value of the fraction (-1.25 is 1899-12-29 06:00).
using TDateTime = double;

struct TDateParts {
  int Year;
  int Month;
  int Day;
  int Hour;
  int Minute;
  int Second;
};

// Out-of-range months, days and times roll over into the next unit (month 13
// is January of the next year). The result is clamped to the years 1..9999.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second);
// Rounds to the nearest millisecond first, so an encoded 14:30:00 never comes
// back as 14:29:59. Values outside the years 1..9999 (and NaN) are clamped.
TDateParts DecodeDateTime(TDateTime value);
// The local wall-clock time of a Unix timestamp; falls back to UTC when the
// C library cannot convert it.
TDateTime UnixToLocalDateTime(std::int64_t unixSeconds);

enum TDirItemKind : std::uint8_t { ekDirectory = 0, ekFile = 1, ekSymLink = 2 };

enum TListStyle : std::uint8_t { lsRaw = 0, lsDos, lsUnix, lsVax, lsNameOnly, lsUnknown, lsCustom };

// One directory entry. Fields a handler leaves alone print as these defaults.
struct TFTPListItem {
  std::int64_t Size = 0;
  std::int32_t ChildCount = 0;
  std::string RawText;
  std::string Name;
  std::string GroupRights = "???";
  std::string Group = "????????";
  std::string OwnerRights = "???";
  std::string Owner = "????????";
  std::string OtherRights = "???";
  TDateTime ModifiedAt = 0;
  std::string LinkTarget;
  TDirItemKind Kind = ekFile;
};

// The entries of one listing, in the order they were added. Owned by the
// thread that builds the listing; not shared between threads.
class TFTPListItems {
 public:
  // Appends an entry with the defaults. A deque keeps earlier references
  // valid, so a handler may hold on to an entry while adding more.
  TFTPListItem& Add() { return items_.emplace_back(); }
  std::size_t Count() const { return items_.size(); }
  TFTPListItem& operator[](std::size_t index) { return items_[index]; }
  const TFTPListItem& operator[](std::size_t index) const { return items_[index]; }
  void Clear() { items_.clear(); }

  // A name that differs (ignoring ASCII case) replaces FolderName and drops
  // every entry; the same name leaves everything as it is.
  void SetFolderName(std::string_view name);

  // The entry's line in LineStyle, dated against the current local year. The
  // UNIX and VAX styles set a directory's Size to 512 first, hence non-const.
  std::string ListingLine(TFTPListItem& item) const;
  // The same with the "current" year given, so tests need not follow the clock.
  std::string ListingLine(TFTPListItem& item, int currentYear) const;
  // Appends the line to out instead: a large listing is built in one buffer.
  void AppendListingLine(std::string& out, TFTPListItem& item, int currentYear) const;

  std::string FolderName;
  // Supplies lsCustom lines: gets the entry and an empty text to fill.
  std::function<void(TFTPListItem&, std::string&)> CustomLineHook;
  TListStyle LineStyle = lsUnix;

 private:
  std::deque<TFTPListItem> items_;
};

}  // namespace orvanti::engine
