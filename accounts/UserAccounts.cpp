// UserAccounts.cpp -- the FTP account store and its login check.
#include "accounts/UserAccounts.h"

#include <algorithm>

#include "net/Text.h"

namespace orvanti::accounts {

// --- TUserAccount -----------------------------------------------------------

TUserAccount::TUserAccount(const TUserAccount& other)
    : UserName(other.UserName),
      Password(other.Password),
      RealName(other.RealName),
      Attributes(other.Attributes),
      DeniedRights(other.DeniedRights) {}

TUserAccount& TUserAccount::operator=(const TUserAccount& other) {
  if (this != &other) {
    UserName = other.UserName;
    Password = other.Password;
    RealName = other.RealName;
    Attributes = other.Attributes;
    DeniedRights = other.DeniedRights;
  }
  return *this;
}

bool TUserAccount::Allows(TAccountRight r) const noexcept {
  return (DeniedRights & static_cast<std::uint32_t>(r)) == 0;
}

bool TUserAccount::PasswordMatches(std::string_view password) const noexcept {
  // SECURITY: a detached account has no flag to consult, so it takes the strict rule.
  const bool caseSensitive = owner_ == nullptr || owner_->CaseSensitivePasswords;
  // Blanks count: nothing is trimmed on either side.
  return caseSensitive ? password == Password : SameText(password, Password);
}

bool TUserAccount::Disabled() const noexcept { return !Attributes.empty() && Attributes[0] != "0"; }

std::string TUserAccount::HomeDir() const { return Attributes.size() > 1 ? Attributes[1] : std::string(); }

// --- TUserAccounts ----------------------------------------------------------

TUserAccounts::TUserAccounts(const TUserAccounts& other)
    : CaseSensitiveUsernames(other.CaseSensitiveUsernames), CaseSensitivePasswords(other.CaseSensitivePasswords) {
  CopyAccountsFrom(other);
}

TUserAccounts& TUserAccounts::operator=(const TUserAccounts& other) {
  if (this != &other) CopyAccountsFrom(other);
  return *this;
}

TUserAccounts::TUserAccounts(TUserAccounts&& other) noexcept
    : CaseSensitiveUsernames(other.CaseSensitiveUsernames),
      CaseSensitivePasswords(other.CaseSensitivePasswords),
      accounts_(std::move(other.accounts_)) {
  other.accounts_.clear();
  AdoptAll();
}

TUserAccounts& TUserAccounts::operator=(TUserAccounts&& other) noexcept {
  if (this != &other) {
    CaseSensitiveUsernames = other.CaseSensitiveUsernames;
    CaseSensitivePasswords = other.CaseSensitivePasswords;
    accounts_ = std::move(other.accounts_);
    other.accounts_.clear();
    AdoptAll();
  }
  return *this;
}

void TUserAccounts::CopyAccountsFrom(const TUserAccounts& other) {
  // Build the copy first so that a failed allocation leaves this collection as it was.
  std::vector<std::unique_ptr<TUserAccount>> copy;
  copy.reserve(other.accounts_.size());
  for (const auto& a : other.accounts_) copy.push_back(std::make_unique<TUserAccount>(*a));
  accounts_ = std::move(copy);
  AdoptAll();
}

void TUserAccounts::AdoptAll() noexcept {
  for (auto& a : accounts_) a->owner_ = this;
}

TUserAccount& TUserAccounts::Add() {
  auto account = std::make_unique<TUserAccount>();
  account->owner_ = this;
  accounts_.push_back(std::move(account));
  return *accounts_.back();
}

void TUserAccounts::Clear() noexcept { accounts_.clear(); }

const TUserAccount* TUserAccounts::FindAccount(std::string_view userName) const noexcept {
  for (const auto& a : accounts_) {
    const bool match = CaseSensitiveUsernames ? a->UserName == userName : SameText(a->UserName, userName);
    if (match) return a.get();
  }
  return nullptr;
}

// --- TUserManager -----------------------------------------------------------

TUserManager::TUserManager() { accounts_.CaseSensitivePasswords = true; }

TUserManager::~TUserManager() {
  // Take the list first: a callback may unregister itself while we walk it.
  auto pending = std::move(freeNotifications_);
  freeNotifications_.clear();
  for (auto& [key, onDestroy] : pending) {
    if (!onDestroy) continue;
    try {
      onDestroy();
    } catch (...) {
      // Swallowed on purpose: a destructor must not throw, and the other
      // listeners still have to hear that the store is gone.
    }
  }
}

bool TUserManager::VerifyLogin(std::string_view user, std::string_view password) const {
  const TUserAccount* account = accounts_.FindAccount(user);
  if (account == nullptr) return false;  // unknown names are not reported
  const bool result = account->PasswordMatches(password) && !account->Disabled();
  if (OnAfterAuthentication) OnAfterAuthentication(std::string(user), std::string(password), result);
  return result;
}

void TUserManager::AddFreeNotification(const void* key, std::function<void()> onDestroy) {
  for (auto& entry : freeNotifications_) {
    if (entry.first == key) {
      entry.second = std::move(onDestroy);
      return;
    }
  }
  freeNotifications_.emplace_back(key, std::move(onDestroy));
}

void TUserManager::RemoveFreeNotification(const void* key) noexcept {
  std::erase_if(freeNotifications_, [key](const auto& entry) { return entry.first == key; });
}

}  // namespace orvanti::accounts
