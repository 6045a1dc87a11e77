/*
 * Forwards snapshot calls to the installed service and answers 0 without one. Each call works on
 * its own shared_ptr copy, so the lock is not held during the service's work and a service
 * replaced meanwhile lives until the call returns.
 */
#include "appsvc/KYSnapClientAPI.h"

#include <mutex>

#include "foundation/KyThreadAnnotations.h"

namespace {
KyAnnotatedMutex g_serviceLock;  // guards g_service
// the installed service, null when none
std::shared_ptr<KYSnapService> g_service GUARDED_BY(g_serviceLock);

std::shared_ptr<KYSnapService> service() {
  KyMutexHold hold(g_serviceLock);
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
  KyMutexHold hold(g_serviceLock);
  g_service = std::move(s);
}
