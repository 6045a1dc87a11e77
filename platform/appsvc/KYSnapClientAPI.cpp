#include "appsvc/KYSnapClientAPI.h"

#include <mutex>

namespace {
std::mutex g_serviceLock;                  // guards g_service
std::shared_ptr<KYSnapService> g_service;  // the installed service, null when none

std::shared_ptr<KYSnapService> service() {
  std::lock_guard<std::mutex> hold(g_serviceLock);
  return g_service;
}
}  // namespace

int KYSnapClientAPI::getVolumeSnaps(SMVolSnapInfo& info) {
  const std::shared_ptr<KYSnapService> s = service();
  return s ? s->getVolumeSnaps(info) : 0;
}

int KYSnapClientAPI::revertVolumeSnaps(SMVolSnapInfo& info) {
  const std::shared_ptr<KYSnapService> s = service();
  return s ? s->revertVolumeSnaps(info) : 0;
}

void KYSnapClientAPI::installService(std::shared_ptr<KYSnapService> s) {
  std::lock_guard<std::mutex> hold(g_serviceLock);
  g_service = std::move(s);
}
