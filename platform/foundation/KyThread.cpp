/*
 * Runs one function on a std::thread and lets others wait for its end with a time limit. The end
 * flag and exit code live in a state shared by the object and the body, so a body that outlives
 * its object can still report. Two locks divide the work: m_state covers the start flag and error
 * text, the shared state's lock the result.
 */
#include "foundation/KyThread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "foundation/KyClock.h"

namespace {
// Process-wide switches, set through the two test setters below; null and 0 turn them off.
std::atomic<KyThread::StartedHook> g_startedHook{nullptr};
std::atomic<int> g_startFailure{0};
}  // namespace

KyThread::KyThread() : m_shared(std::make_shared<State>()) {}

KyThread::~KyThread() {
  // Not joinable means never started or already joined. Destroying a joinable std::thread ends the
  // process, so each path below joins or detaches.
  if (!m_thread.joinable()) return;
  if (m_thread.get_id() == std::this_thread::get_id()) {
    // A body that frees its own thread object cannot join itself.
    m_thread.detach();
    return;
  }
  // The flag is set in the body's last steps, so the join that follows is short.
  if (wait(kDestroyWaitMs)) {
    m_thread.join();
    return;
  }
  // The body is stuck in a call that does not return (a write to a hung mount): it is neither
  // killed nor waited for without end. It keeps its own bookkeeping and ends by itself.
  std::fprintf(stderr, "KyThread: a thread still runs after %lu ms; it is left to end by itself\n",
               kDestroyWaitMs);
  m_thread.detach();
}

void KyThread::run(std::shared_ptr<State> state, KyThreadEntry entry, void* argument) {
  int result = -1;
  try {
    result = entry(argument);
  } catch (...) {
    // Nothing may leave a thread entry; the body counts as failed.
    result = -1;
  }
  KyMutexHold hold(state->lock);
  // Code and flag change under one lock, so a waiter that sees the end also sees its code.
  state->exitCode = result;
  state->done = true;
  state->ended.notify_all();
}

int KyThread::start(KyThreadEntry entry, void* argument) {
  {
    KyMutexHold hold(m_state);
    if (m_started || entry == nullptr) {
      m_lastError = m_started ? "thread already started" : "no thread entry";
      return EINVAL;
    }
    if (const int failure = g_startFailure.load()) {
      m_lastError = std::string("thread creation failed: ") + std::strerror(failure);
      return failure;
    }
    try {
      m_thread = std::thread(&KyThread::run, m_shared, entry, argument);
    } catch (const std::system_error& e) {
      m_lastError = std::string("thread creation failed: ") + e.what();
      // A system error with code 0 becomes EAGAIN, since 0 would read as success.
      return e.code().value() ? e.code().value() : EAGAIN;
    }
    m_started = true;
  }
  // Called after m_state is released, so the hook may use methods that take it; the body may
  // already be running or finished.
  if (StartedHook hook = g_startedHook.load()) hook(*this);
  return 0;
}

bool KyThread::wait(unsigned long milliseconds) {
  {
    KyMutexHold hold(m_state);
    // A thread that was not started counts as ended, so waiting for it succeeds at once.
    if (!m_started) return true;
  }
  State& s = *m_shared;
  KyMutexLock hold(s.lock);
  return KyClock::instance().waitFor(
      static_cast<int64_t>(milliseconds), [&](int64_t realMs) REQUIRES(s.lock) {
        return hold.waitFor(s.ended, std::chrono::milliseconds(realMs),
                            [&s]() REQUIRES(s.lock) { return s.done; });
      });
}

bool KyThread::isRunning() {
  {
    KyMutexHold hold(m_state);
    if (!m_started) return false;
  }
  KyMutexHold hold(m_shared->lock);
  return !m_shared->done;
}

int KyThread::exitCode() {
  KyMutexHold hold(m_shared->lock);
  return m_shared->exitCode;
}

bool KyThread::join(unsigned long milliseconds) {
  // wait() takes m_state itself, so the lock is taken only after it returns.
  if (!wait(milliseconds)) {
    KyMutexHold hold(m_state);
    m_lastError = "thread still running after the join's time limit";
    return false;
  }
  KyMutexHold hold(m_state);
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
  return true;
}

int KyThread::suspendThread() {
  KyMutexHold hold(m_state);
  m_lastError = "threads are not suspended; the body stops on its terminate flag";
  return ENOTSUP;
}

int KyThread::resumeThread() {
  KyMutexHold hold(m_state);
  m_lastError = "threads are not suspended; nothing to resume";
  return ENOTSUP;
}

int KyThread::terminateThread() {
  // Gives the body one second to end by itself; on failure the text below replaces the one from
  // join().
  if (join(1000)) return 0;
  KyMutexHold hold(m_state);
  m_lastError = "thread still running; threads are never killed";
  return ETIMEDOUT;
}

const char* KyThread::getLastError() {
  KyMutexHold hold(m_state);
  return m_lastError.c_str();
}

void KyThread::setStartedHookForTest(StartedHook hook) { g_startedHook.store(hook); }

void KyThread::setStartFailureForTest(int error) { g_startFailure.store(error); }
