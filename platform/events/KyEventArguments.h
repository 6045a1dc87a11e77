// Typed arguments of an event or a pending cause, collected with operator<< before the call that
// raises the event or sets the cause, which takes them and leaves the list empty.
//
// Kinds and encodings: int is kind 5 (4 bytes, little-endian); unsigned long is kind 10 (8 bytes,
// little-endian); text (const char*, std::string) is kind 11 (the bytes of the text). The other
// integer types are widened to kind 10 (their two's-complement bits).
//
// Threads: each thread collects its own list. Arguments a thread adds belong to the next event or
// cause that the same thread raises through the same object, so adding the arguments and raising
// is one step for the caller even while other threads raise through the object at the same time.
#ifndef KY_PLATFORM_EVENTS_KYEVENTARGUMENTS_H
#define KY_PLATFORM_EVENTS_KYEVENTARGUMENTS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KyThreadAnnotations.h"

constexpr int KY_ARG_INT = 5;
constexpr int KY_ARG_ULONG = 10;
constexpr int KY_ARG_TEXT = 11;

struct KyEventArgument {
  int kind;          // KY_ARG_INT, KY_ARG_ULONG or KY_ARG_TEXT
  std::string data;  // the encoded bytes

  // The number of a kind 5 or kind 10 argument (kind 5 sign-extended); 0 for text.
  long long asNumber() const;
  // The argument as it appears in a message text: the decimal number or the text.
  std::string asText() const;
  bool operator==(const KyEventArgument& other) const {
    return kind == other.kind && data == other.data;
  }
};

// Builders for comparisons in tests and for the journals.
KyEventArgument kyIntArgument(int value);
KyEventArgument kyULongArgument(unsigned long value);
KyEventArgument kyTextArgument(const std::string& text);

class KyEventArguments {
 public:
  virtual ~KyEventArguments() = default;

  // Appends one argument of a kind; `data` is already encoded.
  void addArgument(const std::string& data, int kind);

  KyEventArguments& operator<<(int value);
  KyEventArguments& operator<<(unsigned int value);
  KyEventArguments& operator<<(long value);
  KyEventArguments& operator<<(unsigned long value);
  KyEventArguments& operator<<(long long value);
  KyEventArguments& operator<<(unsigned long long value);
  KyEventArguments& operator<<(const char* text);  // null is added as an empty text
  KyEventArguments& operator<<(const std::string& text);

  // The arguments the calling thread collected so far.
  std::vector<KyEventArgument> arguments() const;
  // Hands the calling thread's arguments over and empties its list.
  std::vector<KyEventArgument> takeArguments();
  // Drops the calling thread's arguments.
  void clearArguments();

 private:
  void append(KyEventArgument argument);

  mutable KyAnnotatedMutex m_lock;  // guards m_arguments
  // Arguments for the next event or cause, by the thread that added them.
  std::map<std::thread::id, std::vector<KyEventArgument>> m_arguments GUARDED_BY(m_lock);
};

#endif  // KY_PLATFORM_EVENTS_KYEVENTARGUMENTS_H
