// fuzz_paths.cpp -- fuzzes path resolution and mapping: no FTP path may map outside its user's home directory.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accounts/UserAccounts.h"
#include "bridge/PathMapping.h"
#include "engine/FTPPath.h"

namespace {

using namespace orvanti;

[[noreturn]] void Fail(const char* what, std::string_view path, std::string_view result) {
  std::fprintf(stderr, "fuzz_paths: %s\n  path:   \"%.*s\"\n  result: \"%.*s\"\n", what, static_cast<int>(path.size()),
               path.data(), static_cast<int>(result.size()), result.data());
  std::abort();
}

// Homes of the kind a settings file holds: plain, with a trailing slash, with
// accents (which no_accent mode turns into ASCII) and the root itself.
constexpr const char* kHomes[] = {"/srv/ftp/home", "/srv/ftp/home/", "/srv/ftp/h\xC3\xB6m\xC3\xA9", "/"};

// One store per home, built once: the account store is the same for every
// input, only the path changes.
accounts::TUserManager& Users(std::size_t home) {
  static accounts::TUserManager* stores = [] {
    auto* s = new accounts::TUserManager[std::size(kHomes)];
    for (std::size_t i = 0; i < std::size(kHomes); ++i) {
      accounts::TUserAccount& a = s[i].Accounts().Add();
      a.UserName = "alice";
      a.Password = "secret";
      a.Attributes = {"0", kHomes[i], "1", "1", "1", "1", "1", "1"};
    }
    return s;
  }();
  return stores[home];
}

// The part of a "/"-separated path between two slashes, in order.
template <typename F>
void ForEachComponent(std::string_view path, F f) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    f(path.substr(start, end - start));
    start = end + 1;
  }
}

void CheckResolved(std::string_view path) {
  const std::string r = bridge::ResolveFtpPath(path);
  if (r.empty() || r[0] != '/') Fail("ResolveFtpPath does not start with /", path, r);
  if (r.size() > 1 && r.back() == '/') Fail("ResolveFtpPath ends with /", path, r);
  if (r.size() > path.size() + 1) Fail("ResolveFtpPath grew", path, r);
  ForEachComponent(std::string_view(r).substr(1), [&](std::string_view part) {
    if (part == "." || part == "..") Fail("ResolveFtpPath kept a dot component", path, r);
    if (part.empty() && r != "/") Fail("ResolveFtpPath kept an empty component", path, r);
  });
  if (bridge::ResolveFtpPath(r) != r) Fail("ResolveFtpPath is not idempotent", path, r);
}

void CheckMapped(std::size_t homeIndex, bridge::TCodePageMode mode, std::string_view path) {
  const std::string mapped = bridge::MapPath(Users(homeIndex), "ALICE", mode, path);
  if (mapped.empty()) return;  // refused: nothing reaches the disk

  // The home as the disk sees it, after the mode's conversion.
  std::string home = bridge::UserHomeDir(Users(homeIndex), "alice");
  if (mode == bridge::cpNoAccent) home = bridge::ToUsAscii(home);
  // SECURITY: the property the whole bridge stands on.
  if (home == "/") {
    if (mapped[0] != '/') Fail("MapPath left the root home", path, mapped);
  } else if (mapped != home && mapped.compare(0, home.size() + 1, home + "/") != 0) {
    Fail("MapPath left the home directory", path, mapped);
  }
  if (mapped.find('\0') != std::string::npos) Fail("MapPath kept a NUL byte", path, mapped);
  if (mapped.find("/../") != std::string::npos) Fail("MapPath kept a /../ component", path, mapped);
  if (mapped.ends_with("/..") || mapped == "..") Fail("MapPath ends with a .. component", path, mapped);
  if (mapped.find("//") != std::string::npos) Fail("MapPath kept a double slash", path, mapped);
  if (path.find('\0') != std::string_view::npos) Fail("MapPath accepted a NUL byte", path, mapped);
  if (mode != bridge::cpUtf8 && !bridge::IsValidUtf8(mapped)) Fail("MapPath made malformed UTF-8", path, mapped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const char separator = in.ConsumeBool() ? '\\' : '/';
  const std::size_t homeIndex = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kHomes) - 1);
  const std::string base = in.ConsumeRandomLengthString(256);
  const std::string argument = in.ConsumeRemainingBytesAsString();

  // The engine's walk: no crash, and the result never outgrows its inputs.
  const std::string combined = engine::CombinePath(base, argument, separator);
  if (combined.size() > base.size() + 1 + argument.size()) Fail("CombinePath grew", argument, combined);
  // An absolute argument is taken as it stands.
  if (!argument.empty() && argument[0] == separator && combined != argument)
    Fail("CombinePath changed an absolute argument", argument, combined);
  const std::string combinedSlash = engine::CombinePath(base, argument, '/');

  for (const std::string_view path : {std::string_view(argument), std::string_view(combined),
                                      std::string_view(combinedSlash), std::string_view(base)}) {
    CheckResolved(path);
    for (int mode = bridge::cpNoAccent; mode <= bridge::cpUtf8; ++mode)
      CheckMapped(homeIndex, static_cast<bridge::TCodePageMode>(mode), path);
  }
  return 0;
}
