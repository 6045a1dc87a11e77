#include "foundation/KyThread.h"

#include <cerrno>
#include <system_error>

#include "foundation/KyClock.h"

KyThread::KyThread() = default;

KyThread::~KyThread() {
  if (m_thread.joinable()) m_thread.join();
}

void KyThread::run(KyThreadEntry entry, void* argument) {
  int result = -1;
  try {
    result = entry(argument);
  } catch (...) {
    // Nothing may leave a thread entry; the body counts as failed.
    result = -1;
  }
  std::lock_guard<std::mutex> hold(m_state);
  m_exitCode = result;
  m_done = true;
  m_ended.notify_all();
}

int KyThread::start(KyThreadEntry entry, void* argument) {
  std::lock_guard<std::mutex> hold(m_state);
  if (m_started || entry == nullptr) {
    m_lastError = m_started ? "thread already started" : "no thread entry";
    return EINVAL;
  }
  try {
    m_thread = std::thread(&KyThread::run, this, entry, argument);
  } catch (const std::system_error& e) {
    m_lastError = std::string("thread creation failed: ") + e.what();
    return e.code().value() ? e.code().value() : EAGAIN;
  }
  m_started = true;
  return 0;
}

bool KyThread::wait(unsigned long milliseconds) {
  std::unique_lock<std::mutex> hold(m_state);
  if (!m_started) return true;
  return KyClock::instance().waitFor(static_cast<int64_t>(milliseconds), [&](int64_t realMs) {
    return m_ended.wait_for(hold, std::chrono::milliseconds(realMs), [this] { return m_done; });
  });
}

bool KyThread::isRunning() {
  std::lock_guard<std::mutex> hold(m_state);
  return m_started && !m_done;
}

int KyThread::exitCode() {
  std::lock_guard<std::mutex> hold(m_state);
  return m_exitCode;
}

bool KyThread::join() {
  {
    std::lock_guard<std::mutex> hold(m_state);
    if (!m_started) return true;
    if (!m_done) return false;
  }
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
  return true;
}

int KyThread::suspendThread() {
  std::lock_guard<std::mutex> hold(m_state);
  m_lastError = "threads are not suspended; the body stops on its terminate flag";
  return ENOTSUP;
}

int KyThread::resumeThread() {
  std::lock_guard<std::mutex> hold(m_state);
  m_lastError = "threads are not suspended; nothing to resume";
  return ENOTSUP;
}

int KyThread::terminateThread() {
  if (wait(1000) && join()) return 0;
  std::lock_guard<std::mutex> hold(m_state);
  m_lastError = "thread still running; threads are never killed";
  return ETIMEDOUT;
}

const char* KyThread::getLastError() {
  std::lock_guard<std::mutex> hold(m_state);
  return m_lastError.c_str();
}
