// FTPListTest.cpp -- the listing model, its date helpers and every line style, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "engine/FTPList.h"

namespace orvanti::engine {
namespace {

// The entry the example lines are built from: owner "user", group "group", rights rwx------.
TFTPListItem& AddExample(TFTPListItems& list, const char* name, TDirItemKind kind, TDateTime when) {
  // Add hands back a reference to the new entry, and these fields are then set in place. The 1234
  // size stays visible in every style except the UNIX line of a directory, which replaces it with
  // 512.
  TFTPListItem& item = list.Add();
  item.Name = name;
  item.Kind = kind;
  item.Size = 1234;
  item.Owner = "user";
  item.Group = "group";
  item.OwnerRights = "rwx";
  item.GroupRights = "---";
  item.OtherRights = "---";
  item.ModifiedAt = when;
  return item;
}

// ---------------------------------------------------------------- dates

TEST(FTPListDates, EpochIsZero) {
  // A TDateTime counts days from 1899-12-30 as a double, with the time as the fraction of a day.
  // 1900-01-01 is two days later, so it is 2.0. 1970-01-01 is 25569.0. Noon adds 0.5, so
  // 2004-01-05 12:00 is 37991.5.
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0), 0.0);
  const TDateParts p = DecodeDateTime(0);
  EXPECT_EQ(p.Year, 1899);
  EXPECT_EQ(p.Month, 12);
  EXPECT_EQ(p.Day, 30);
  EXPECT_EQ(p.Hour, 0);
  EXPECT_EQ(p.Minute, 0);
  EXPECT_EQ(p.Second, 0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1, 0, 0, 0), 2.0);
  EXPECT_EQ(EncodeDateTime(1970, 1, 1, 0, 0, 0), 25569.0);
  EXPECT_EQ(EncodeDateTime(2004, 1, 5, 12, 0, 0), 37991.5);
}

// The chosen days cover both ends of the range (1-1-1 and 9999-12-31), a day in the epoch's month,
// the day just before it, and one before 1900. That is 1440 minutes each.
TEST(FTPListDates, EveryMinuteRoundTripsExactly) {
  // A 14:30 that came back as 14:29:59 would print the wrong minute.
  const int days[][3] = {{2004, 1, 5}, {1899, 12, 30}, {1899, 12, 29}, {1800, 2, 28}, {9999, 12, 31}, {1, 1, 1}};
  for (const auto& ymd : days) {
    for (int minuteOfDay = 0; minuteOfDay < 24 * 60; ++minuteOfDay) {
      const int h = minuteOfDay / 60;
      const int m = minuteOfDay % 60;
      const TDateParts p = DecodeDateTime(EncodeDateTime(ymd[0], ymd[1], ymd[2], h, m, 0));
      // ASSERT stops at the first wrong minute so that one broken day does not flood the log with
      // 1440 failures.
      ASSERT_EQ(p.Year, ymd[0]);
      ASSERT_EQ(p.Month, ymd[1]);
      ASSERT_EQ(p.Day, ymd[2]);
      ASSERT_EQ(p.Hour, h) << ymd[0] << " " << minuteOfDay;
      ASSERT_EQ(p.Minute, m) << ymd[0] << " " << minuteOfDay;
      ASSERT_EQ(p.Second, 0) << ymd[0] << " " << minuteOfDay;
    }
  }
  // Seconds must come back too, even at the last second of a day, where rounding could push into
  // the next day.
  const TDateParts s = DecodeDateTime(EncodeDateTime(2021, 7, 9, 23, 59, 59));
  EXPECT_EQ(s.Day, 9);
  EXPECT_EQ(s.Hour, 23);
  EXPECT_EQ(s.Minute, 59);
  EXPECT_EQ(s.Second, 59);
}

TEST(FTPListDates, BeforeEpochCountsTimeAwayFromZero) {
  // Before the epoch, the whole part counts days back, but the fraction still adds time away from
  // zero. 1899-12-29 is -1, and 06:00 is a quarter day, so the value is -1.25, not -0.75.
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0), -1.25);
  const TDateParts p = DecodeDateTime(-1.25);
  EXPECT_EQ(p.Year, 1899);
  EXPECT_EQ(p.Month, 12);
  EXPECT_EQ(p.Day, 29);
  EXPECT_EQ(p.Hour, 6);
  // 1600 is divisible by 400, so it is a leap year and Feb 29 must exist before the epoch too.
  const TDateParts leap = DecodeDateTime(EncodeDateTime(1600, 2, 29, 8, 15, 0));
  EXPECT_EQ(leap.Year, 1600);
  EXPECT_EQ(leap.Month, 2);
  EXPECT_EQ(leap.Day, 29);
  EXPECT_EQ(leap.Hour, 8);
  EXPECT_EQ(leap.Minute, 15);
}

TEST(FTPListDates, OverflowingFieldsRollOver) {
  // Out-of-range fields carry into the next field instead of being rejected. Month 13 of 2003 is
  // January 2004, month 0 is the December before, day 32 of January is February 1, hour 24 is the
  // next midnight, and second -1 borrows back to 23:59:59 of the previous day.
  EXPECT_EQ(EncodeDateTime(2003, 13, 1, 0, 0, 0), EncodeDateTime(2004, 1, 1, 0, 0, 0));
  EXPECT_EQ(EncodeDateTime(2004, 0, 1, 0, 0, 0), EncodeDateTime(2003, 12, 1, 0, 0, 0));
  EXPECT_EQ(EncodeDateTime(2004, 1, 32, 0, 0, 0), EncodeDateTime(2004, 2, 1, 0, 0, 0));
  EXPECT_EQ(EncodeDateTime(2004, 1, 1, 24, 0, 0), EncodeDateTime(2004, 1, 2, 0, 0, 0));
  EXPECT_EQ(EncodeDateTime(2004, 1, 1, 0, 0, -1), EncodeDateTime(2003, 12, 31, 23, 59, 59));
}

TEST(FTPListDates, NonsenseValuesAreClampedNotUndefined) {
  // NaN, the infinities and the extreme finite values must each decode to an in-range date instead
  // of reaching an undefined float-to-int conversion.
  const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300, -1e300,
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()};
  for (const double v : values) {
    const TDateParts p = DecodeDateTime(v);
    EXPECT_GE(p.Year, 1);
    EXPECT_LE(p.Year, 9999);
    EXPECT_GE(p.Month, 1);
    EXPECT_LE(p.Month, 12);
    EXPECT_GE(p.Hour, 0);
    EXPECT_LE(p.Hour, 23);
  }
  // Values past either end clamp to the nearest end: huge positive values become year 9999 and
  // huge negative ones become year 1.
  EXPECT_EQ(DecodeDateTime(1e300).Year, 9999);
  EXPECT_EQ(DecodeDateTime(-1e300).Year, 1);
  // Extreme int fields must not overflow while the date is encoded. The result then decodes to a
  // clamped year.
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 1, 0, 0, 0)).Year, 9999);
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(std::numeric_limits<int>::min(), 1, std::numeric_limits<int>::min(), 0, 0, 0)).Year, 1);
}

TEST(FTPListDates, UnixSecondsBecomeLocalWallClock) {
  // The stamps include the epoch, the last second of its first day, a later instant, and a date
  // 365 days before 1970. Comparing against localtime_r makes the test pass in any time zone.
  const std::int64_t stamps[] = {0, 86399, 1073313000 /* 2004-01-05 14:30 UTC */, 1719792000, -86400 * 365LL};
  for (const std::int64_t s : stamps) {
    const std::time_t t = static_cast<std::time_t>(s);
    std::tm local{};
    // If localtime_r fails there is no reference to compare against, so the loop stops here.
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    const TDateParts p = DecodeDateTime(UnixToLocalDateTime(s));
    EXPECT_EQ(p.Year, local.tm_year + 1900) << s;
    EXPECT_EQ(p.Month, local.tm_mon + 1) << s;
    EXPECT_EQ(p.Day, local.tm_mday) << s;
    EXPECT_EQ(p.Hour, local.tm_hour) << s;
    EXPECT_EQ(p.Minute, local.tm_min) << s;
    EXPECT_EQ(p.Second, local.tm_sec) << s;
  }
  // Beyond what the C library converts: still a clamped, valid date.
  const TDateParts far = DecodeDateTime(UnixToLocalDateTime(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(far.Year, 9999);
}

// ---------------------------------------------------------------- model

TEST(FTPListModel, NewEntryHasDefaults) {
  // A fresh list uses the UNIX style, has no folder and no hook. A fresh entry shows question
  // marks: eight for owner and group and three for each rights field. It has size 0 and time 0.0,
  // which is 1899-12-30 00:00.
  TFTPListItems list;
  EXPECT_EQ(list.LineStyle, lsUnix);
  EXPECT_TRUE(list.FolderName.empty());
  EXPECT_FALSE(list.CustomLineHook);
  const TFTPListItem& item = list.Add();
  EXPECT_EQ(item.Size, 0);
  EXPECT_EQ(item.ChildCount, 0);
  EXPECT_EQ(item.RawText, "");
  EXPECT_EQ(item.Name, "");
  EXPECT_EQ(item.GroupRights, "???");
  EXPECT_EQ(item.Group, "????????");
  EXPECT_EQ(item.OwnerRights, "???");
  EXPECT_EQ(item.Owner, "????????");
  EXPECT_EQ(item.OtherRights, "???");
  EXPECT_EQ(item.ModifiedAt, 0.0);
  EXPECT_EQ(item.LinkTarget, "");
  EXPECT_EQ(item.Kind, ekFile);
}

TEST(FTPListModel, EntriesKeepOrderAndReferencesStayValid) {
  TFTPListItems list;
  TFTPListItem& first = list.Add();
  first.Name = "first";
  // After 5000 appends, the reference taken by the first Add must still reach entry 0, so Add must
  // never move entries it already holds.
  for (int i = 1; i < 5000; ++i) list.Add().Name = std::to_string(i);
  first.Size = 77;  // still the first entry after thousands of appends
  ASSERT_EQ(list.Count(), 5000u);
  EXPECT_EQ(list[0].Name, "first");
  EXPECT_EQ(list[0].Size, 77);
  EXPECT_EQ(list[1].Name, "1");
  // Indexing also works through a const view.
  const TFTPListItems& view = list;
  EXPECT_EQ(view[4999].Name, "4999");
}

TEST(FTPListModel, SetFolderNameClearsOnlyOnADifferentName) {
  TFTPListItems list;
  list.SetFolderName("/pub");
  list.Add().Name = "a";
  list.Add().Name = "b";
  // Names are compared without regard to case. "/PUB" counts as the same folder as "/pub", so
  // neither the name nor the entries change.
  list.SetFolderName("/PUB");  // same name, other case: nothing happens
  EXPECT_EQ(list.FolderName, "/pub");
  EXPECT_EQ(list.Count(), 2u);
  // A different name replaces the old one and clears every entry. So does an empty name.
  list.SetFolderName("/pub/x");
  EXPECT_EQ(list.FolderName, "/pub/x");
  EXPECT_EQ(list.Count(), 0u);
  list.Add();
  list.SetFolderName("");
  EXPECT_EQ(list.FolderName, "");
  EXPECT_EQ(list.Count(), 0u);
}

// ---------------------------------------------------------------- UNIX lines

TEST(FTPListUnix, ExampleLines) {
  TFTPListItems list;
  const TDateTime jan5 = EncodeDateTime(2025, 1, 5, 14, 30, 0);
  // UNIX layout: a type letter and nine rights characters, then the link count 1 right-aligned in
  // 4, then owner, group and size each right-aligned in 8, with single spaces between. Next come
  // the month, a two-digit day, the time, and the name. Directories take 'd' and show 512, and
  // symbolic links take 'l'.
  EXPECT_EQ(list.ListingLine(AddExample(list, "a.txt", ekFile, jan5), 2025),
            "-rwx------   1     user    group     1234 Jan 05 14:30 a.txt");
  EXPECT_EQ(list.ListingLine(AddExample(list, "pub", ekDirectory, jan5), 2025),
            "drwx------   1     user    group      512 Jan 05 14:30 pub");
  // A year other than the current one replaces the time. A trailing space keeps that field five
  // characters wide, as "14:30" is.
  EXPECT_EQ(list.ListingLine(AddExample(list, "old", ekDirectory, EncodeDateTime(2003, 1, 5, 14, 30, 0)), 2025),
            "drwx------   1     user    group      512 Jan 05 2003  old");
  EXPECT_EQ(list.ListingLine(AddExample(list, "ln", ekSymLink, jan5), 2025),
            "lrwx------   1     user    group     1234 Jan 05 14:30 ln");
}

TEST(FTPListUnix, VaxStyleIsTheUnixLine) {
  // Both lists get the same entry, so the VAX style is proven to print the exact UNIX text.
  TFTPListItems unix, vax;
  vax.LineStyle = lsVax;
  const TDateTime when = EncodeDateTime(2010, 11, 23, 8, 7, 0);
  EXPECT_EQ(vax.ListingLine(AddExample(vax, "f", ekFile, when), 2011),
            unix.ListingLine(AddExample(unix, "f", ekFile, when), 2011));
  EXPECT_EQ(vax.ListingLine(AddExample(vax, "f", ekFile, when), 2011),
            "-rwx------   1     user    group     1234 Nov 23 2010  f");
}

// Only the last two digits of the years decide between time and year. 1904 in 2004, and 2000 in
// 2100, both show the time. Any date from last year shows the year, and a future date in this year
// shows the time. Years below 1000 are zero-padded to four digits.
TEST(FTPListUnix, YearOrTimeByTwoDigitYear) {
  struct TCase {
    int Year, Month, Day, Hour, Minute, CurrentYear;
    const char* DatePart;
  } const cases[] = {
      {2024, 12, 31, 23, 59, 2025, "Dec 31 2024 "},  // last year, however recent
      {2025, 12, 31, 23, 59, 2025, "Dec 31 23:59"},  // this year, even in the future
      {1904, 2, 29, 9, 5, 2004, "Feb 29 09:05"},    // only two digits are compared
      {2004, 3, 1, 0, 0, 1904, "Mar 01 00:00"},
      {2004, 3, 1, 0, 0, 2005, "Mar 01 2004 "},
      {2000, 6, 15, 12, 0, 2100, "Jun 15 12:00"},
      {999, 7, 4, 1, 2, 2025, "Jul 04 0999 "},
  };
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Each of the twelve month names is checked in its position on the line.
  for (int m = 1; m <= 12; ++m) {
    TFTPListItems list;
    TFTPListItem& item = list.Add();
    item.ModifiedAt = EncodeDateTime(2020, m, 9, 1, 1, 0);
    EXPECT_NE(list.ListingLine(item, 2020).find(std::string(" ") + kMonths[m - 1] + " 09 01:01 "), std::string::npos);
  }
  for (const auto& c : cases) {
    TFTPListItems list;
    TFTPListItem& item = list.Add();
    item.Name = "n";
    item.ModifiedAt = EncodeDateTime(c.Year, c.Month, c.Day, c.Hour, c.Minute, 0);
    // An entry with only a name and time prints the default placeholders and size 0.
    EXPECT_EQ(list.ListingLine(item, c.CurrentYear),
              std::string("-?????????   1 ???????? ????????        0 ") + c.DatePart + " n")
        << c.Year << " in " << c.CurrentYear;
  }
}

TEST(FTPListUnix, UntouchedEntryShowsDefaults) {
  TFTPListItems list;
  TFTPListItem& item = list.Add();
  item.Name = "x";
  // Time 0.0 is Dec 30 1899. 2025 ends in 25, not 99, so the year is printed. With 2099 the two
  // digits match, so 00:00 is printed.
  EXPECT_EQ(list.ListingLine(item, 2025), "-?????????   1 ???????? ????????        0 Dec 30 1899  x");
  // A year whose two digits are 99 shows the time instead.
  EXPECT_EQ(list.ListingLine(item, 2099), "-?????????   1 ???????? ????????        0 Dec 30 00:00 x");
}

TEST(FTPListUnix, DirectorySizeIsOverwrittenWith512) {
  TFTPListItems list;
  const TDateTime when = EncodeDateTime(2025, 1, 5, 14, 30, 0);
  // The size is irrelevant: zero, negative or twelve digits all print as 512. ListingLine also
  // writes 512 back into the entry.
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{123456789012}}) {
    TFTPListItem& dir = AddExample(list, "d", ekDirectory, when);
    dir.Size = size;
    EXPECT_EQ(list.ListingLine(dir, 2025), "drwx------   1     user    group      512 Jan 05 14:30 d");
    EXPECT_EQ(dir.Size, 512);
  }
  // Files keep their stored size after a UNIX line is built.
  TFTPListItem& file = AddExample(list, "f", ekFile, when);
  list.ListingLine(file, 2025);
  EXPECT_EQ(file.Size, 1234);  // only directories are touched
}

TEST(FTPListUnix, WideFieldsAreNeverCut) {
  TFTPListItems list;
  TFTPListItem& item = AddExample(list, "big.iso", ekFile, EncodeDateTime(2025, 1, 5, 14, 30, 0));
  // Values wider than their field widen the line instead of being truncated. The 13-character
  // owner, for example, simply pushes the rest right.
  item.Owner = "administrator";
  item.Group = "domainusers";
  item.Size = 123456789012;
  EXPECT_EQ(list.ListingLine(item, 2025),
            "-rwx------   1 administrator domainusers 123456789012 Jan 05 14:30 big.iso");
  // Eight digits fill the size field exactly. An empty group becomes eight blanks.
  item.Size = 12345678;  // exactly eight digits: no padding, no cut
  item.Owner = "ab";
  item.Group = "";
  EXPECT_EQ(list.ListingLine(item, 2025), "-rwx------   1       ab          12345678 Jan 05 14:30 big.iso");
}

TEST(FTPListUnix, RightsArePaddedToThreeButNotCut) {
  TFTPListItems list;
  TFTPListItem& item = AddExample(list, "f", ekFile, EncodeDateTime(2025, 1, 5, 14, 30, 0));
  // Each rights field is right-aligned in three characters, and a longer one is kept whole. A
  // negative size prints with its minus sign inside the width of 8.
  item.OwnerRights = "r";
  item.GroupRights = "";
  item.OtherRights = "rwxt";
  item.Size = -5;
  EXPECT_EQ(list.ListingLine(item, 2025), "-  r   rwxt   1     user    group       -5 Jan 05 14:30 f");
}

TEST(FTPListUnix, NameBytesPassThrough) {
  TFTPListItems list;
  TFTPListItem& item = AddExample(list, "", ekFile, EncodeDateTime(2025, 1, 5, 14, 30, 0));
  // Explicit lengths keep every byte, including the control byte. The 65 is the 55-character
  // prefix plus the 10-byte name, so nothing may be escaped or dropped.
  item.Name = std::string("sp ace \xc3\xa9\x01", 10);
  EXPECT_EQ(list.ListingLine(item, 2025),
            std::string("-rwx------   1     user    group     1234 Jan 05 14:30 sp ace \xc3\xa9\x01", 65));
}

// ---------------------------------------------------------------- DOS lines

TEST(FTPListDos, ExampleLines) {
  TFTPListItems list;
  list.LineStyle = lsDos;
  const TDateTime when = EncodeDateTime(2004, 1, 5, 14, 30, 0);
  // DOS layout: MM-DD-YY, two blanks, a 12-hour time with a or p, the size right-aligned in 20
  // after one blank, then two blanks and the name. A symbolic link prints like a file.
  EXPECT_EQ(list.ListingLine(AddExample(list, "a.txt", ekFile, when), 2025),
            "01-05-04  02:30p                 1234  a.txt");
  TFTPListItem& dir = AddExample(list, "pub", ekDirectory, when);
  // A directory shows <DIR> in place of its size.
  EXPECT_EQ(list.ListingLine(dir, 2025), "01-05-04  02:30p       <DIR>           pub");
  EXPECT_EQ(dir.Size, 1234);  // the DOS style leaves a directory's size alone
  EXPECT_EQ(list.ListingLine(AddExample(list, "ln", ekSymLink, when), 2025),
            "01-05-04  02:30p                 1234  ln");
}

// Hour 0 is 12a, hour 12 is 12p, and hour 13 is 01p.
TEST(FTPListDos, TwelveHourClock) {
  struct TCase {
    int Hour, Minute;
    const char* Time;
  } const cases[] = {
      {0, 0, "12:00a"},  {0, 5, "12:05a"},  {1, 0, "01:00a"},  {11, 59, "11:59a"},
      {12, 0, "12:00p"}, {12, 30, "12:30p"}, {13, 0, "01:00p"}, {23, 59, "11:59p"},
  };
  TFTPListItems list;
  list.LineStyle = lsDos;
  TFTPListItem& item = list.Add();
  item.Name = "f";
  for (const auto& c : cases) {
    item.ModifiedAt = EncodeDateTime(1999, 12, 31, c.Hour, c.Minute, 0);
    EXPECT_EQ(list.ListingLine(item, 2025), std::string("12-31-99  ") + c.Time + "                    0  f")
        << c.Hour << ":" << c.Minute;
  }
}

TEST(FTPListDos, DefaultsAndWideSizes) {
  TFTPListItems list;
  list.LineStyle = lsDos;
  TFTPListItem& item = list.Add();
  // An untouched entry is 1899-12-30 00:00, which prints as 12-30-99 12:00a. An empty name leaves
  // the two trailing blanks.
  EXPECT_EQ(list.ListingLine(item, 2025), "12-30-99  12:00a                    0  ");
  item.Name = "huge";
  item.Size = std::numeric_limits<std::int64_t>::max();
  // The 19 digits of the int64 maximum fit the width of 20. The 20 characters of the minimum fill
  // it completely, leaving only the single leading blank.
  EXPECT_EQ(list.ListingLine(item, 2025), "12-30-99  12:00a  9223372036854775807  huge");
  item.Size = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(list.ListingLine(item, 2025), "12-30-99  12:00a -9223372036854775808  huge");
  item.ModifiedAt = EncodeDateTime(2100, 10, 9, 7, 8, 0);
  item.Size = 1;
  // Only the year's last two digits are printed, so 2100 shows as 00.
  EXPECT_EQ(list.ListingLine(item, 2025), "10-09-00  07:08a                    1  huge");
}

// ---------------------------------------------------------------- other styles

TEST(FTPListOtherStyles, RawNameOnlyAndUnknown) {
  TFTPListItems list;
  TFTPListItem& item = AddExample(list, "a.txt", ekDirectory, EncodeDateTime(2025, 1, 5, 14, 30, 0));
  item.RawText = "anything the handler wrote";
  list.LineStyle = lsRaw;
  // Raw returns RawText whatever the entry's kind. Name-only returns just the name, and the
  // unknown style returns an empty line.
  EXPECT_EQ(list.ListingLine(item, 2025), "anything the handler wrote");
  list.LineStyle = lsNameOnly;
  EXPECT_EQ(list.ListingLine(item, 2025), "a.txt");
  list.LineStyle = lsUnknown;
  EXPECT_EQ(list.ListingLine(item, 2025), "");
  EXPECT_EQ(item.Size, 1234);  // none of these touch a directory's size
}

TEST(FTPListOtherStyles, CustomUsesTheHook) {
  TFTPListItems list;
  list.LineStyle = lsCustom;
  TFTPListItem& item = list.Add();
  item.Name = "f";
  // In the custom style without a hook, the line is empty. Omitting the year argument is allowed
  // here.
  EXPECT_EQ(list.ListingLine(item), "");  // no hook: an empty line

  int calls = 0;
  // The hook gets the listed entry itself by non-const reference, plus an empty string to fill.
  // Changes it makes to the entry remain after the call.
  list.CustomLineHook = [&](TFTPListItem& entry, std::string& text) {
    ++calls;
    EXPECT_EQ(&entry, &item);
    EXPECT_TRUE(text.empty());  // the text always arrives empty
    text = "custom " + entry.Name;
    entry.ChildCount = 3;
  };
  EXPECT_EQ(list.ListingLine(item), "custom f");
  EXPECT_EQ(list.ListingLine(item, 1999), "custom f");
  // The hook runs once for each ListingLine call, whether or not a year is given.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(item.ChildCount, 3);

  // Whatever the hook leaves in the text becomes the line, here nothing.
  list.CustomLineHook = [](TFTPListItem&, std::string&) {};  // a hook that leaves it alone
  EXPECT_EQ(list.ListingLine(item), "");
}

TEST(FTPListOtherStyles, CurrentYearComesFromTheLocalClock) {
  // Without a year argument, ListingLine compares against the current local year. A date in this
  // year shows the time; last year's date shows the year and two blanks.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  TFTPListItems list;
  TFTPListItem& item = list.Add();
  item.ModifiedAt = EncodeDateTime(local.tm_year + 1900, 6, 1, 10, 20, 0);
  const std::string line = list.ListingLine(item);
  // Could only fail if the year turned between the two clock reads.
  EXPECT_NE(line.find("Jun 01 10:20 "), std::string::npos) << line;
  item.ModifiedAt = EncodeDateTime(local.tm_year + 1900 - 1, 6, 1, 10, 20, 0);
  EXPECT_NE(list.ListingLine(item).find("Jun 01 " + std::to_string(local.tm_year + 1900 - 1) + "  "),
            std::string::npos);
}

}  // namespace
}  // namespace orvanti::engine
