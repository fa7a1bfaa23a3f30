// UserAccounts.h -- the FTP account store: accounts, their access rights and the login check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanti::accounts {

// Operations that a user section can deny. A bit set in
// TUserAccount::DeniedRights forbids the operation.
enum class TAccountRight : std::uint32_t {
  CreateDirectory = 1,
  Delete = 2,
  Download = 4,
  Rename = 8,
  Upload = 16,
  List = 32,
};

class TUserAccounts;

// One account. Attributes holds the loader's eight values in order:
// 0 ACCOUNT_DISABLED, 1 HomeDir, 2..7 the ALLOW_* keys as written.
class TUserAccount {
 public:
  std::string UserName;
  std::string Password;
  std::string RealName;
  std::vector<std::string> Attributes;
  // Set by the loader only for keys present with the value "0"; Attributes
  // alone cannot tell a denied key from an absent one (both read "0").
  std::uint32_t DeniedRights = 0;

  TUserAccount() = default;
  // A copy is detached from any collection: it compares passwords exactly.
  TUserAccount(const TUserAccount& other);
  // Assigning copies the values; the account stays in its own collection.
  TUserAccount& operator=(const TUserAccount& other);
  ~TUserAccount() = default;

  bool Allows(TAccountRight r) const noexcept;
  // Compares as the owning collection's CaseSensitivePasswords says; an
  // account outside any collection compares byte for byte.
  bool PasswordMatches(std::string_view password) const noexcept;
  // Entry 0 present and not exactly "0".
  bool Disabled() const noexcept;
  // Entry 1, or empty when the list is shorter.
  std::string HomeDir() const;

 private:
  friend class TUserAccounts;
  const TUserAccounts* owner_ = nullptr;  // the collection that holds this account
};

// The ordered collection of accounts. Filled once before the server starts
// and only read afterwards, so readers on many threads share it unlocked.
class TUserAccounts {
 public:
  bool CaseSensitiveUsernames = false;
  bool CaseSensitivePasswords = false;

  TUserAccounts() = default;
  TUserAccounts(const TUserAccounts& other);
  // Copies the accounts only: the comparison flags belong to the store that
  // owns this collection and stay as they are.
  TUserAccounts& operator=(const TUserAccounts& other);
  TUserAccounts(TUserAccounts&& other) noexcept;
  TUserAccounts& operator=(TUserAccounts&& other) noexcept;
  ~TUserAccounts() = default;

  // Appends a new, empty account; the reference stays valid until Clear()
  // or destruction, however many accounts are added later.
  TUserAccount& Add();
  void Clear() noexcept;
  std::size_t Count() const noexcept { return accounts_.size(); }
  TUserAccount& operator[](std::size_t index) { return *accounts_.at(index); }
  const TUserAccount& operator[](std::size_t index) const { return *accounts_.at(index); }

  // First account whose UserName matches, as CaseSensitiveUsernames says
  // (ASCII folding only, nothing trimmed); nullptr when none does.
  const TUserAccount* FindAccount(std::string_view userName) const noexcept;

  // Change notifications are not observed by anyone; kept so that a loader
  // can bracket a batch of changes.
  void BeginUpdate() noexcept {}
  void EndUpdate() noexcept {}

 private:
  void AdoptAll() noexcept;
  void CopyAccountsFrom(const TUserAccounts& other);

  std::vector<std::unique_ptr<TUserAccount>> accounts_;  // stable addresses for Add()
};

// The account store component: owns the collection and answers the login check.
class TUserManager {
 public:
  using TAfterAuthentication =
      std::function<void(const std::string& user, const std::string& password, bool result)>;

  // Passwords compare case-sensitively unless told otherwise.
  TUserManager();
  // Calls every registered free notification, so that nobody keeps a
  // pointer to a destroyed store.
  ~TUserManager();
  TUserManager(const TUserManager&) = delete;
  TUserManager& operator=(const TUserManager&) = delete;

  TUserAccounts& Accounts() noexcept { return accounts_; }
  const TUserAccounts& Accounts() const noexcept { return accounts_; }

  bool CaseSensitiveUsernames() const noexcept { return accounts_.CaseSensitiveUsernames; }
  void SetCaseSensitiveUsernames(bool value) noexcept { accounts_.CaseSensitiveUsernames = value; }
  bool CaseSensitivePasswords() const noexcept { return accounts_.CaseSensitivePasswords; }
  void SetCaseSensitivePasswords(bool value) noexcept { accounts_.CaseSensitivePasswords = value; }

  // Told the outcome of every check of an existing account (not of unknown names).
  TAfterAuthentication OnAfterAuthentication;

  // True when the name finds an account that is not disabled and whose
  // password matches. Runs on many session threads at once: const, no state.
  bool VerifyLogin(std::string_view user, std::string_view password) const;

  // Registers onDestroy under key (replacing an earlier one with the same key).
  void AddFreeNotification(const void* key, std::function<void()> onDestroy);
  void RemoveFreeNotification(const void* key) noexcept;

 private:
  TUserAccounts accounts_;
  std::vector<std::pair<const void*, std::function<void()>>> freeNotifications_;  // UI thread only
};

}  // namespace orvanti::accounts
