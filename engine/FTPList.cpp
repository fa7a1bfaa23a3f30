// FTPList.cpp -- date arithmetic for listing entries and the DOS, UNIX and other line formats.
#include "engine/FTPList.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "net/Text.h"

namespace orvanti::engine {

namespace {

constexpr std::int64_t kSecsPerDay = 86400;
constexpr std::int64_t kMsPerDay = kSecsPerDay * 1000;

constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// Days from 1970-01-01 in the proleptic Gregorian calendar; month is 1..12.
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct TCivil {
  std::int64_t Year;
  int Month;
  int Day;
};

constexpr TCivil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// TDateTime day numbers are counted from 1899-12-30.
constexpr std::int64_t kEpochShift = -DaysFromCivil(1899, 12, 30);
constexpr std::int64_t kMinDay = DaysFromCivil(1, 1, 1) + kEpochShift;
constexpr std::int64_t kMaxDay = DaysFromCivil(9999, 12, 31) + kEpochShift;
static_assert(kEpochShift == 25569);

// Joins a day number and a time of day (seconds, 0..86399) the way the date
// type stores it: the fraction counts away from zero for negative days.
TDateTime Compose(std::int64_t day, std::int64_t secs) {
  if (day < kMinDay) {
    day = kMinDay;
    secs = 0;
  } else if (day > kMaxDay) {
    day = kMaxDay;
    secs = kSecsPerDay - 1;
  }
  const double fraction = static_cast<double>(secs) / static_cast<double>(kSecsPerDay);
  const double whole = static_cast<double>(day);
  return day < 0 ? whole - fraction : whole + fraction;
}

constexpr const char* kMonthAbbreviations[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Right-aligns text in width blanks; longer text is never cut.
void AppendRight(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

void AppendRight(std::string& out, std::int64_t value, std::size_t width) {
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, value);
  AppendRight(out, std::string_view(digits, static_cast<std::size_t>(res.ptr - digits)), width);
}

// value is 0..99 here.
void AppendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// Dates are clamped to 1..9999, so four digits always suffice.
void AppendFourDigits(std::string& out, int value) {
  AppendTwoDigits(out, value / 100);
  AppendTwoDigits(out, value % 100);
}

int CurrentLocalYear() { return DecodeDateTime(UnixToLocalDateTime(std::time(nullptr))).Year; }

}  // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
  const std::int64_t monthIndex = static_cast<std::int64_t>(month) - 1;
  std::int64_t y = static_cast<std::int64_t>(year) + FloorDiv(monthIndex, 12);
  // Keep the year far enough inside int64 that the day arithmetic cannot overflow;
  // anything this far out is clamped by Compose anyway.
  if (y < -1000000) y = -1000000;
  if (y > 1000000) y = 1000000;
  const int m = static_cast<int>(FloorMod(monthIndex, 12)) + 1;
  std::int64_t days = DaysFromCivil(y, m, 1) + kEpochShift + (static_cast<std::int64_t>(day) - 1);
  const std::int64_t secs = static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 + second;
  days += FloorDiv(secs, kSecsPerDay);
  return Compose(days, FloorMod(secs, kSecsPerDay));
}

TDateParts DecodeDateTime(TDateTime value) {
  // Clamp before any conversion to an integer: NaN and huge values would be UB.
  if (std::isnan(value)) value = 0;
  const double low = static_cast<double>(kMinDay) - 0.999999;
  const double high = static_cast<double>(kMaxDay) + 0.999999;
  if (value < low) value = low;
  if (value > high) value = high;

  const double whole = std::trunc(value);
  std::int64_t day = static_cast<std::int64_t>(whole);
  std::int64_t ms = std::llround(std::fabs(value - whole) * static_cast<double>(kMsPerDay));
  if (ms >= kMsPerDay) {  // rounding reached midnight of the next day
    ms -= kMsPerDay;
    ++day;
  }
  if (day > kMaxDay) {
    day = kMaxDay;
    ms = kMsPerDay - 1;
  }
  const TCivil civil = CivilFromDays(day - kEpochShift);
  const std::int64_t secs = ms / 1000;
  return TDateParts{static_cast<int>(civil.Year), civil.Month, civil.Day, static_cast<int>(secs / 3600),
                    static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60)};
}

TDateTime UnixToLocalDateTime(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (static_cast<std::int64_t>(t) == unixSeconds && localtime_r(&t, &local) != nullptr) {
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec);
  }
  return Compose(FloorDiv(unixSeconds, kSecsPerDay) + kEpochShift, FloorMod(unixSeconds, kSecsPerDay));
}

void TFTPListItems::SetFolderName(std::string_view name) {
  if (SameText(FolderName, name)) return;
  FolderName.assign(name);
  items_.clear();
}

std::string TFTPListItems::ListingLine(TFTPListItem& item) const { return ListingLine(item, CurrentLocalYear()); }

std::string TFTPListItems::ListingLine(TFTPListItem& item, int currentYear) const {
  std::string line;
  AppendListingLine(line, item, currentYear);
  return line;
}

void TFTPListItems::AppendListingLine(std::string& line, TFTPListItem& item, int currentYear) const {
  switch (LineStyle) {
    case lsRaw:
      line.append(item.RawText);
      return;
    case lsNameOnly:
      line.append(item.Name);
      return;
    case lsUnknown:
      return;
    case lsCustom:
      if (CustomLineHook) {
        // The hook is handed an empty text of its own.
        std::string custom;
        CustomLineHook(item, custom);
        line.append(custom);
      }
      return;

    case lsDos: {
      const TDateParts d = DecodeDateTime(item.ModifiedAt);
      AppendTwoDigits(line, d.Month);
      line.push_back('-');
      AppendTwoDigits(line, d.Day);
      line.push_back('-');
      AppendTwoDigits(line, d.Year % 100);
      line.append("  ");
      AppendTwoDigits(line, d.Hour % 12 == 0 ? 12 : d.Hour % 12);
      line.push_back(':');
      AppendTwoDigits(line, d.Minute);
      line.push_back(d.Hour < 12 ? 'a' : 'p');
      line.push_back(' ');
      if (item.Kind == ekDirectory)
        line.append("      <DIR>         ");
      else
        AppendRight(line, item.Size, 20);
      line.append("  ");
      line.append(item.Name);
      return;
    }

    case lsUnix:
    case lsVax:
      break;
  }

  // UNIX and VAX lines are the same.
  if (item.Kind == ekDirectory) item.Size = 512;
  const TDateParts d = DecodeDateTime(item.ModifiedAt);
  line.push_back(item.Kind == ekDirectory ? 'd' : item.Kind == ekSymLink ? 'l' : '-');
  AppendRight(line, item.OwnerRights, 3);
  AppendRight(line, item.GroupRights, 3);
  AppendRight(line, item.OtherRights, 3);
  line.append("   1 ");
  AppendRight(line, item.Owner, 8);
  line.push_back(' ');
  AppendRight(line, item.Group, 8);
  line.push_back(' ');
  AppendRight(line, item.Size, 8);
  line.push_back(' ');
  line.append(kMonthAbbreviations[d.Month - 1]);
  line.push_back(' ');
  AppendTwoDigits(line, d.Day);
  // Only the last two digits of the years are compared: 1904 counts as
  // "this year" in 2004 and shows the time.
  const int currentTwoDigits = ((currentYear % 100) + 100) % 100;
  line.push_back(' ');
  if (d.Year % 100 == currentTwoDigits) {
    AppendTwoDigits(line, d.Hour);
    line.push_back(':');
    AppendTwoDigits(line, d.Minute);
  } else {
    AppendFourDigits(line, d.Year);
    line.push_back(' ');
  }
  line.push_back(' ');
  line.append(item.Name);
}

}  // namespace orvanti::engine
