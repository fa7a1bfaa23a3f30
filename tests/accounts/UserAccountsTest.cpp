// UserAccountsTest.cpp -- tests of the account store: look-up, password rules, disabled accounts, rights, lifetime.
#include "accounts/UserAccounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvanti::accounts {
namespace {

// Adds an account the way the settings loader does: eight attribute entries.
TUserAccount& AddUser(TUserAccounts& accounts, const std::string& name, const std::string& password,
                      const std::string& disabled = "0", const std::string& home = "/srv/ftp/x") {
  // Entry 0 is the flag that Disabled reads and entry 1 the home directory that HomeDir reads; the
  // other six entries are filled with "0".
  TUserAccount& a = accounts.Add();
  a.UserName = name;
  a.Password = password;
  a.Attributes = {disabled, home, "0", "0", "0", "0", "0", "0"};
  return a;
}

// --- Finding accounts -----------------------------------------------------------

TEST(TestAccountLookup, UserNameMatchingFollowsTheCaseFlag) {
  struct Row {
    bool caseSensitive;
    const char* given;
    bool found;
  };
  // Surrounding spaces, a tab, a shorter or longer name and the empty name never match, whichever
  // way the case flag is set.
  const Row rows[] = {
      {false, "alice", true},    {false, "ALICE", true},   {false, "aLiCe", true},
      {true, "alice", true},     {true, "ALICE", false},   {true, "Alice", false},
      {false, " alice", false},  {false, "alice ", false}, {false, "alice\t", false},
      {false, "alic", false},    {false, "alicee", false}, {false, "", false},
      {true, " alice", false},
  };
  for (const Row& r : rows) {
    // A fresh store per row keeps one row's flag and account from affecting the next.
    TUserAccounts accounts;
    accounts.CaseSensitiveUsernames = r.caseSensitive;
    AddUser(accounts, "alice", "pw");
    const TUserAccount* found = accounts.FindAccount(r.given);
    EXPECT_EQ(found != nullptr, r.found) << "given '" << r.given << "' caseSensitive=" << r.caseSensitive;
    if (found != nullptr) {
      // The match must be the stored element itself, not a copy of it.
      EXPECT_EQ(found, &accounts[0]);
    }
  }
}

TEST(TestAccountLookup, FoldingIsAsciiOnly) {
  TUserAccounts accounts;
  AddUser(accounts, "Jos\xC3\xA9", "pw");  // "José" in UTF-8
  // Only the ASCII letters differ in case here; the two bytes above 127 are identical in both
  // spellings.
  EXPECT_NE(accounts.FindAccount("JOS\xC3\xA9"), nullptr);
  // The bytes of "É" are not folded to those of "é".
  EXPECT_EQ(accounts.FindAccount("JOS\xC3\x89"), nullptr);
}

TEST(TestAccountLookup, FirstOfTwoCaseTwinsWins) {
  TUserManager users;
  AddUser(users.Accounts(), "bob", "first");
  AddUser(users.Accounts(), "BOB", "second");
  // With names folding case, the lookup returns the account added first.
  EXPECT_EQ(users.Accounts().FindAccount("BOB"), &users.Accounts()[0]);
  // Only the first can ever log in while names fold case.
  EXPECT_TRUE(users.VerifyLogin("BOB", "first"));
  EXPECT_FALSE(users.VerifyLogin("BOB", "second"));
  // The second twin's password is refused for either spelling, because the lookup never reaches
  // that account.
  EXPECT_FALSE(users.VerifyLogin("bob", "second"));
  // With case-sensitive names each twin is reachable.
  users.SetCaseSensitiveUsernames(true);
  // With exact names, "BOB" now reaches only the second account, so its password works and the
  // first one's fails.
  EXPECT_TRUE(users.VerifyLogin("BOB", "second"));
  EXPECT_FALSE(users.VerifyLogin("BOB", "first"));
}

TEST(TestAccountLookup, EmptyStoreFindsNothing) {
  TUserManager users;
  EXPECT_EQ(users.Accounts().FindAccount(""), nullptr);
  // An empty name and password give no login on an empty store.
  EXPECT_FALSE(users.VerifyLogin("", ""));
}

// --- Passwords ------------------------------------------------------------------

TEST(TestAccountPasswords, MatchingFollowsTheCaseFlag) {
  struct Row {
    bool caseSensitive;
    const char* stored;
    const char* given;
    bool matches;
  };
  // Passwords are never trimmed, an empty stored password matches only an empty one, and the bytes
  // above 127 are not folded even when the flag is off.
  const Row rows[] = {
      {true, "Secret", "Secret", true},   {true, "Secret", "secret", false},  {true, "Secret", "SECRET", false},
      {false, "Secret", "secret", true},  {false, "Secret", "SECRET", true},  {false, "Secret", "Secre", false},
      {true, "Secret", " Secret", false}, {true, "Secret", "Secret ", false}, {false, "Secret", "Secret ", false},
      {true, " pad ", " pad ", true},     {true, " pad ", "pad", false},      {true, "", "", true},
      {true, "", " ", false},             {false, "", "x", false},            {true, "x", "", false},
      {false, "p\xC3\xA9", "P\xC3\xA9", true}, {false, "p\xC3\xA9", "p\xC3\x89", false},
  };
  for (const Row& r : rows) {
    TUserAccounts accounts;
    accounts.CaseSensitivePasswords = r.caseSensitive;
    const TUserAccount& a = AddUser(accounts, "u", r.stored);
    // Each row builds its own collection, so the flag the account answers to is the one set for
    // that row.
    EXPECT_EQ(a.PasswordMatches(r.given), r.matches)
        << "stored '" << r.stored << "' given '" << r.given << "' caseSensitive=" << r.caseSensitive;
  }
}

// The account reads the flag from its collection at each check, so changing the flag after Add
// changes the result.
TEST(TestAccountPasswords, FlagIsReadAtCheckTimeFromTheOwningCollection) {
  TUserAccounts accounts;
  const TUserAccount& a = AddUser(accounts, "u", "Secret");
  accounts.CaseSensitivePasswords = false;
  EXPECT_TRUE(a.PasswordMatches("SECRET"));
  accounts.CaseSensitivePasswords = true;
  EXPECT_FALSE(a.PasswordMatches("SECRET"));
}

TEST(TestAccountPasswords, DetachedCopyComparesExactly) {
  TUserAccounts accounts;
  accounts.CaseSensitivePasswords = false;
  // Taken by value, the copy belongs to no collection and compares exactly, even though the
  // collection it came from folds case.
  const TUserAccount copy = AddUser(accounts, "u", "Secret");
  EXPECT_TRUE(copy.PasswordMatches("Secret"));
  EXPECT_FALSE(copy.PasswordMatches("SECRET"));
}

TEST(TestAccountPasswords, EmbeddedNulIsSignificant) {
  TUserAccounts accounts;
  accounts.CaseSensitivePasswords = true;
  // Explicit lengths keep the NUL inside both strings; a given value that ends at the NUL is
  // shorter and fails.
  const TUserAccount& a = AddUser(accounts, "u", std::string("ab\0cd", 5));
  EXPECT_TRUE(a.PasswordMatches(std::string_view("ab\0cd", 5)));
  EXPECT_FALSE(a.PasswordMatches("ab"));
}

// --- Disabled accounts and the home directory entry -----------------------------

TEST(TestAccountAttributes, DisabledUnlessEntryZeroIsExactlyZero) {
  struct Row {
    std::vector<std::string> attributes;
    bool disabled;
  };
  // Only a missing entry 0 or one that is exactly "0" leaves the account enabled; an empty string,
  // "00", " 0", "-1" and "no" all disable it.
  const Row rows[] = {
      {{}, false},
      {{"0"}, false},
      {{"0", "/home"}, false},
      {{"1"}, true},
      {{""}, true},
      {{"00"}, true},
      {{" 0"}, true},
      {{"-1"}, true},
      {{"no"}, true},
  };
  for (const Row& r : rows) {
    TUserAccount a;
    a.Attributes = r.attributes;
    EXPECT_EQ(a.Disabled(), r.disabled) << "entry 0: '" << (r.attributes.empty() ? "<none>" : r.attributes[0]) << "'";
  }
}

TEST(TestAccountAttributes, DisabledAccountIsFoundButRefused) {
  TUserManager users;
  // A disabled account can still be looked up, but the login check refuses it.
  AddUser(users.Accounts(), "carol", "pw", "1");
  EXPECT_NE(users.Accounts().FindAccount("carol"), nullptr);
  EXPECT_FALSE(users.VerifyLogin("carol", "pw"));
  // Changing entry 0 in place takes effect at the next login check.
  users.Accounts()[0].Attributes[0] = "0";
  EXPECT_TRUE(users.VerifyLogin("carol", "pw"));
}

TEST(TestAccountAttributes, HomeDirIsEntryOne) {
  TUserAccount a;
  // With fewer than two attribute entries the home directory is empty; otherwise entry 1 is
  // returned as stored, "-" included.
  EXPECT_EQ(a.HomeDir(), "");
  a.Attributes = {"0"};
  EXPECT_EQ(a.HomeDir(), "");
  a.Attributes = {"0", "/srv/ftp/alice/"};
  EXPECT_EQ(a.HomeDir(), "/srv/ftp/alice/");
  a.Attributes = {"0", "-", "0", "0", "0", "0", "0", "0"};
  EXPECT_EQ(a.HomeDir(), "-");
}

// --- Access rights ---------------------------------------------------------------

TEST(TestAccountRights, EachDeniedBitForbidsOnlyItsOperation) {
  const TAccountRight all[] = {TAccountRight::CreateDirectory, TAccountRight::Delete, TAccountRight::Download,
                               TAccountRight::Rename,          TAccountRight::Upload, TAccountRight::List};
  TUserAccount fresh;
  for (TAccountRight r : all) EXPECT_TRUE(fresh.Allows(r));
  for (TAccountRight denied : all) {
    TUserAccount a;
    // Each right's enum value serves on its own as the denied mask, so a fresh account, whose mask
    // allows all six, differs in just that bit.
    a.DeniedRights = static_cast<std::uint32_t>(denied);
    for (TAccountRight r : all)
      EXPECT_EQ(a.Allows(r), r != denied) << "denied bit " << a.DeniedRights << " checked " << static_cast<int>(r);
  }
  TUserAccount none;
  // 63 sets the six low bits, and the test expects that to deny every right.
  none.DeniedRights = 63;
  for (TAccountRight r : all) EXPECT_FALSE(none.Allows(r));
}

// --- The login check ---------------------------------------------------------------

struct TAuthRecord {
  std::string user, password;
  bool result;
};

TEST(TestAuthentication, VerifyLoginAndTheAfterAuthenticationEvent) {
  TUserManager users;
  users.SetCaseSensitivePasswords(true);
  AddUser(users.Accounts(), "alice", "Wonder");
  AddUser(users.Accounts(), "dave", "pw", "1");
  AddUser(users.Accounts(), "erin", "");
  std::vector<TAuthRecord> seen;
  // The event records what it is handed, so each row can check both how often it fired and with
  // which values.
  users.OnAfterAuthentication = [&](const std::string& u, const std::string& p, bool r) {
    seen.push_back({u, p, r});
  };

  struct Row {
    const char* user;
    const char* password;
    bool result;
    bool eventFires;
  };
  // The event fires once whenever the name finds an account, even a disabled one or one given a
  // wrong password; an unknown name, or one with a leading space, fires nothing.
  const Row rows[] = {
      {"alice", "Wonder", true, true},  {"ALICE", "Wonder", true, true},  {"alice", "wonder", false, true},
      {"alice", "", false, true},       {"mallory", "x", false, false},   {" alice", "Wonder", false, false},
      {"dave", "pw", false, true},      {"erin", "", true, true},         {"erin", " ", false, true},
  };
  for (const Row& r : rows) {
    // Cleared per row, so a count of one belongs to this row's check alone.
    seen.clear();
    EXPECT_EQ(users.VerifyLogin(r.user, r.password), r.result) << r.user << " / " << r.password;
    if (r.eventFires) {
      ASSERT_EQ(seen.size(), 1u) << r.user;
      // The event sees the name as typed, not the account's spelling.
      EXPECT_EQ(seen[0].user, r.user);
      EXPECT_EQ(seen[0].password, r.password);
      EXPECT_EQ(seen[0].result, r.result);
    } else {
      EXPECT_TRUE(seen.empty()) << r.user;
    }
  }
}

TEST(TestAuthentication, ManagerFlagsAreTheCollectionFlags) {
  TUserManager users;
  // Passwords are case-sensitive out of the box; names fold case.
  EXPECT_TRUE(users.CaseSensitivePasswords());
  EXPECT_FALSE(users.CaseSensitiveUsernames());
  users.SetCaseSensitivePasswords(false);
  users.SetCaseSensitiveUsernames(true);
  // The manager's setters write the collection's own flags, and a flag set on the collection shows
  // through the manager's getters.
  EXPECT_FALSE(users.Accounts().CaseSensitivePasswords);
  EXPECT_TRUE(users.Accounts().CaseSensitiveUsernames);
  users.Accounts().CaseSensitivePasswords = true;
  EXPECT_TRUE(users.CaseSensitivePasswords());

  AddUser(users.Accounts(), "frank", "Pw");
  users.SetCaseSensitivePasswords(false);
  EXPECT_TRUE(users.VerifyLogin("frank", "PW"));
  users.SetCaseSensitivePasswords(true);
  EXPECT_FALSE(users.VerifyLogin("frank", "PW"));
}

TEST(TestAuthentication, ConcurrentChecksAgree) {
  TUserManager users;
  // Fifty accounts named "user0" to "user49", each with the password "pw" plus the same number.
  for (int i = 0; i < 50; ++i) AddUser(users.Accounts(), "user" + std::to_string(i), "pw" + std::to_string(i));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&users, &wrong, t] {
      for (int k = 0; k < 2000; ++k) {
        // Adding the thread number spreads the four threads over different accounts at the same
        // moment.
        const int i = (k + t) % 50;
        const bool ok = users.VerifyLogin("USER" + std::to_string(i), "pw" + std::to_string(i));
        const bool bad = users.VerifyLogin("user" + std::to_string(i), "PW" + std::to_string(i));
        // The upper-case name must log in because names fold case, and the upper-case password
        // must fail because passwords are exact by default.
        if (!ok || bad) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- Collection lifetime -------------------------------------------------------------

TEST(TestAccountCollection, AddKeepsReferencesValidAndClearEmpties) {
  TUserAccounts accounts;
  TUserAccount& first = accounts.Add();
  EXPECT_TRUE(first.UserName.empty());
  EXPECT_TRUE(first.Attributes.empty());
  first.UserName = "first";
  // After a thousand more adds, the first reference still points at the same account, so Add never
  // moves existing accounts.
  for (int i = 0; i < 1000; ++i) accounts.Add().UserName = "n" + std::to_string(i);
  EXPECT_EQ(first.UserName, "first");
  EXPECT_EQ(&accounts[0], &first);
  EXPECT_EQ(accounts.Count(), 1001u);
  EXPECT_EQ(accounts[1000].UserName, "n999");
  // Index 1001 is one past the last account and throws rather than reading outside the store.
  EXPECT_THROW(accounts[1001], std::out_of_range);

  accounts.BeginUpdate();
  // Clear inside the update bracket drops every earlier account, so only "g" remains and "first"
  // is no longer found.
  accounts.Clear();
  AddUser(accounts, "g", "pw");
  accounts.EndUpdate();
  EXPECT_EQ(accounts.Count(), 1u);
  EXPECT_EQ(accounts.FindAccount("first"), nullptr);
}

TEST(TestAccountCollection, AssignmentCopiesAccountsAndKeepsTheTargetFlags) {
  TUserAccounts source;
  source.CaseSensitivePasswords = false;
  AddUser(source, "alice", "Pw");
  AddUser(source, "bob", "x", "1");
  source[1].DeniedRights = 4;

  TUserManager users;  // case-sensitive passwords
  // Assignment copies the accounts and their fields, but the target keeps its own case-sensitive
  // password flag.
  users.Accounts() = source;
  ASSERT_EQ(users.Accounts().Count(), 2u);
  EXPECT_TRUE(users.CaseSensitivePasswords());
  EXPECT_EQ(users.Accounts()[1].DeniedRights, 4u);
  EXPECT_TRUE(users.Accounts()[1].Disabled());
  // The copies answer to the store's flags, not to the source's.
  EXPECT_FALSE(users.VerifyLogin("alice", "PW"));
  EXPECT_TRUE(users.VerifyLogin("alice", "Pw"));
  // The copy is deep.
  source[0].Password = "changed";
  // Changing the source afterwards leaves the copied password untouched.
  EXPECT_TRUE(users.VerifyLogin("alice", "Pw"));
  EXPECT_NE(&users.Accounts()[0], &source[0]);
}

TEST(TestAccountCollection, CopiedAndMovedCollectionsOwnTheirAccounts) {
  auto source = std::make_unique<TUserAccounts>();
  source->CaseSensitivePasswords = false;
  AddUser(*source, "alice", "Pw");

  TUserAccounts copy(*source);
  TUserAccounts moved(std::move(*source));
  // Both the copy and the moved-to collection must keep working after the source object is
  // destroyed.
  source.reset();  // the original collection is gone
  EXPECT_TRUE(copy[0].PasswordMatches("PW"));
  EXPECT_TRUE(moved[0].PasswordMatches("PW"));
  moved.CaseSensitivePasswords = true;
  // Each collection's flag governs only its own accounts: the moved store turns exact while the
  // copy still folds.
  EXPECT_FALSE(moved[0].PasswordMatches("PW"));
  EXPECT_TRUE(copy[0].PasswordMatches("PW"));

  TUserAccounts target;
  target = std::move(moved);
  target.CaseSensitivePasswords = false;
  // After move assignment the accounts answer to the target's flag.
  EXPECT_TRUE(target[0].PasswordMatches("PW"));
}

TEST(TestAccountCollection, AssigningAnAccountKeepsItInItsCollection) {
  TUserAccounts accounts;
  accounts.CaseSensitivePasswords = false;
  TUserAccount& slot = accounts.Add();
  TUserAccount detached;
  detached.UserName = "henry";
  detached.Password = "Pw";
  // Assigning a detached account copies its name and password into the slot, but the slot stays in
  // its collection and keeps that collection's folding.
  slot = detached;
  EXPECT_EQ(accounts.FindAccount("HENRY"), &slot);
  EXPECT_TRUE(slot.PasswordMatches("pW"));
}

// --- Free notification ----------------------------------------------------------------

TEST(TestFreeNotification, DestructionTellsEveryRegisteredListenerOnce) {
  int a = 0, b = 0, c = 0, replaced = 0;
  // The keys are the addresses of three distinct locals; their values do not matter.
  const int keyA = 0, keyB = 0, keyC = 0;
  {
    TUserManager users;
    users.AddFreeNotification(&keyA, [&] { ++replaced; });
    // Registering again under the same key replaces the earlier listener, so the first one never
    // runs.
    users.AddFreeNotification(&keyA, [&] { ++a; });  // same key: replaces
    users.AddFreeNotification(&keyB, [&] { ++b; });
    users.AddFreeNotification(&keyC, [&] { ++c; });
    users.RemoveFreeNotification(&keyC);
    // The address of c was never registered as a key, so this removal changes nothing.
    users.RemoveFreeNotification(&c);  // unknown key: nothing happens
  }
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(replaced, 0);
}

TEST(TestFreeNotification, ListenerMayUnregisterOrThrowDuringDestruction) {
  int after = 0;
  const int key1 = 0, key2 = 0, key3 = 0;
  {
    auto users = std::make_unique<TUserManager>();
    TUserManager* raw = users.get();
    // This listener removes itself while the manager is being destroyed.
    users->AddFreeNotification(&key1, [raw, &key1] { raw->RemoveFreeNotification(&key1); });
    users->AddFreeNotification(&key2, [] { throw std::runtime_error("listener failed"); });
    users->AddFreeNotification(&key3, [&] { ++after; });
    users.reset();
  }
  // The third listener still runs once even though one listener unregistered itself and another
  // threw, and the test only completes if that failure does not escape the destructor.
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace orvanti::accounts
