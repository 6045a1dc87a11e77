/*
 * Resolves the client id through KYClient, then reads the path from section "Base" for the local
 * client or from "Client:<name>" for another one.
 */
#include "settings/ApplicationTypeFS.h"

#include "settings/KYClient.h"
#include "settings/KYPI_Focus.h"
#include "settings/KySettingsStore.h"

int ApplicationTypeFS::getCeleraCIFSpath(std::string& out) const {
  const KYClient client(m_clientId);
  if (!client.exists()) return KYCLIENT_ERR_NO_CLIENT;
  const bool local = client.getName() == KYPI_Focus::getFocusClientName(true);
  std::string path;
  KySettingsStore::instance().get(local ? "Base" : "Client:" + client.getName(), "sCelerraCIFSPath",
                                  path);
  out = path;
  return 0;
}
