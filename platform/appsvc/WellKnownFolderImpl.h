// Well-known folders of the users of this machine, named by monikers such as "%Documents%".
//
// The users are the accounts of the account database whose home folder exists; the folder of a
// moniker is the user's home joined with the moniker's name ("%Documents%" ->
// "<home>/Documents"). Any thread; one object per caller.
#pragma once

#include <string>
#include <vector>

#include "foundation/CZuError.h"

class WellKnownFolderImpl {
 public:
  virtual ~WellKnownFolderImpl() = default;

  // Whether `moniker` is one of the known monikers (exact spelling, the '%' signs included).
  virtual bool isMoniker(const std::string& moniker) const;
  // The user names of this machine whose home folder exists, in account-database order.
  virtual CZuError getUserList(std::vector<std::string>& users) const;
  // For every user of getUserList and every known moniker, one entry
  // "/<user>/<moniker>|<absolute folder>\r\n".
  virtual CZuError GenerateUserMonikerToActualMapping(std::vector<std::string>& entries) const;
  // The known monikers.
  static const std::vector<std::string>& monikers();
};
