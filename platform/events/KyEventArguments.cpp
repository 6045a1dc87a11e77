/*
 * Encodes event arguments as a kind plus bytes, decodes them for messages and journals, and keeps
 * a separate pending list for each thread. The operator<< overloads build an argument and pass it
 * to append(); takeArguments() later hands the list over. One mutex guards the map of lists, and
 * each access touches only the calling thread's entry, so threads sharing an object do not mix
 * arguments.
 */
#include "events/KyEventArguments.h"

namespace {

std::string littleEndian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

long long KyEventArgument::asNumber() const {
  if (kind == KY_ARG_TEXT) return 0;
  std::uint64_t value = 0;
  // Bytes that data lacks count as zero and bytes after the eighth are ignored, so data of other
  // lengths from addArgument() can still be read.
  for (std::size_t i = 0; i < data.size() && i < 8; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  }
  // Restores the sign through 32 bits: -1 is stored as FF FF FF FF, read as 4294967295 and turned
  // back into -1.
  if (kind == KY_ARG_INT) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return static_cast<long long>(value);
}

std::string KyEventArgument::asText() const {
  if (kind == KY_ARG_TEXT) return data;
  // asNumber() returns a signed value, so it is cast back; 18446744073709551615 would otherwise
  // print as -1.
  if (kind == KY_ARG_ULONG) return std::to_string(static_cast<unsigned long long>(asNumber()));
  return std::to_string(asNumber());
}

KyEventArgument kyIntArgument(int value) {
  return KyEventArgument{KY_ARG_INT, littleEndian(static_cast<std::uint32_t>(value), 4)};
}

KyEventArgument kyULongArgument(unsigned long value) {
  return KyEventArgument{KY_ARG_ULONG, littleEndian(value, 8)};
}

KyEventArgument kyTextArgument(const std::string& text) {
  return KyEventArgument{KY_ARG_TEXT, text};
}

void KyEventArguments::append(KyEventArgument argument) {
  KyMutexHold hold(m_lock);
  m_arguments[std::this_thread::get_id()].push_back(std::move(argument));
}

void KyEventArguments::addArgument(const std::string& data, int kind) {
  append(KyEventArgument{kind, data});
}

KyEventArguments& KyEventArguments::operator<<(int value) {
  append(kyIntArgument(value));
  return *this;
}

KyEventArguments& KyEventArguments::operator<<(unsigned int value) {
  append(kyULongArgument(value));
  return *this;
}

// A long -1 becomes eight FF bytes and prints as 18446744073709551615; an int keeps its sign.
KyEventArguments& KyEventArguments::operator<<(long value) {
  append(kyULongArgument(static_cast<unsigned long>(value)));
  return *this;
}

KyEventArguments& KyEventArguments::operator<<(unsigned long value) {
  append(kyULongArgument(value));
  return *this;
}

KyEventArguments& KyEventArguments::operator<<(long long value) {
  append(kyULongArgument(static_cast<unsigned long>(value)));
  return *this;
}

KyEventArguments& KyEventArguments::operator<<(unsigned long long value) {
  append(kyULongArgument(static_cast<unsigned long>(value)));
  return *this;
}

KyEventArguments& KyEventArguments::operator<<(const char* text) {
  append(kyTextArgument(text != nullptr ? text : ""));
  return *this;
}

KyEventArguments& KyEventArguments::operator<<(const std::string& text) {
  append(kyTextArgument(text));
  return *this;
}

std::vector<KyEventArgument> KyEventArguments::takeArguments() {
  std::vector<KyEventArgument> out;
  KyMutexHold hold(m_lock);
  auto mine = m_arguments.find(std::this_thread::get_id());
  if (mine != m_arguments.end()) {
    // Erasing the entry, not just emptying it, keeps the map from growing with threads that have
    // ended.
    out.swap(mine->second);
    m_arguments.erase(mine);
  }
  return out;
}

std::vector<KyEventArgument> KyEventArguments::arguments() const {
  KyMutexHold hold(m_lock);
  auto mine = m_arguments.find(std::this_thread::get_id());
  return mine == m_arguments.end() ? std::vector<KyEventArgument>() : mine->second;
}

void KyEventArguments::clearArguments() {
  KyMutexHold hold(m_lock);
  m_arguments.erase(std::this_thread::get_id());
}
