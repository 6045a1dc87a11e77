// Waiting on another thread's work in a test: poll the condition until a deadline instead of
// sleeping a guessed time, so a slow machine only makes the test slower, never wrong.
#ifndef KY_TESTS_SUPPORT_KYWAIT_H
#define KY_TESTS_SUPPORT_KYWAIT_H

#include <chrono>
#include <thread>

// Waits until `condition` holds, checking it every millisecond; false at the deadline.
template <class Condition>
bool kyEventually(Condition condition, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

#endif  // KY_TESTS_SUPPORT_KYWAIT_H
