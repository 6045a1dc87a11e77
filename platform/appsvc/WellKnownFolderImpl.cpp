/*
 * Lists the accounts that have an existing home folder and maps folder monikers to paths below it.
 * Both queries walk the account database afresh, so they follow its current content.
 */
#include "appsvc/WellKnownFolderImpl.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "foundation/KyThreadAnnotations.h"

const std::vector<std::string>& WellKnownFolderImpl::monikers() {
  static const std::vector<std::string> known = {"%Desktop%", "%Documents%", "%Downloads%",
                                                 "%Music%",   "%Pictures%",  "%Videos%"};
  return known;
}

bool WellKnownFolderImpl::isMoniker(const std::string& moniker) const {
  const std::vector<std::string>& known = monikers();
  return std::find(known.begin(), known.end(), moniker) != known.end();
}

namespace {
// The account database is walked with getpwent, whose position is process-wide.
KyAnnotatedMutex g_accountWalk;

struct Account {
  std::string name;  // user name
  std::string home;  // home folder
};

std::vector<Account> accountsWithHome() {
  std::vector<Account> out;
  // Held from setpwent to endpwent, since a second walk in between would move the shared position
  // and lose or repeat accounts.
  KyMutexHold hold(g_accountWalk);
  setpwent();
  while (struct passwd* entry = getpwent()) {
    struct stat st;
    if (entry->pw_dir && ::stat(entry->pw_dir, &st) == 0 && S_ISDIR(st.st_mode)) {
      // The strings are copied because the next getpwent call may overwrite the entry.
      out.push_back({entry->pw_name, entry->pw_dir});
    }
  }
  endpwent();
  return out;
}
}  // namespace

CZuError WellKnownFolderImpl::getUserList(std::vector<std::string>& users) const {
  users.clear();
  for (const Account& a : accountsWithHome()) users.push_back(a.name);
  return CZuError::Success();
}

CZuError WellKnownFolderImpl::GenerateUserMonikerToActualMapping(
    std::vector<std::string>& entries) const {
  entries.clear();
  for (const Account& a : accountsWithHome()) {
    for (const std::string& moniker : monikers()) {
      // Strips the two '%' signs: for user "ann" with home "/home/ann", "%Music%" yields the entry
      // "/ann/%Music%|/home/ann/Music" plus CR LF. Whether the folder exists is not checked.
      const std::string folder = a.home + "/" + moniker.substr(1, moniker.size() - 2);
      entries.push_back("/" + a.name + "/" + moniker + "|" + folder + "\r\n");
    }
  }
  return CZuError::Success();
}
