// The result value of foundation calls: a 32-bit code (negative = error) and shared details (the
// message, the kind and number of the underlying error, and the chain of code locations it
// passed through). Copies share the details; Push on a shared value copies them first, so it
// never changes another copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CZuString.h"

// A source location: file, function and line. Holds the pointers it is given, so it is made from
// literals (__FILE__, __PRETTY_FUNCTION__); CZuError copies the texts when it keeps one.
class FXCodeLocation {
 public:
  FXCodeLocation(const char* file, const char* function, int line)
      : m_file(file ? file : ""), m_function(function ? function : ""), m_line(line) {}
  ~FXCodeLocation() {}
  const char* GetFile() const { return m_file; }
  const char* GetFunction() const { return m_function; }
  int GetLine() const { return m_line; }

 private:
  const char* m_file;      // source path
  const char* m_function;  // function signature
  int m_line;              // line number
};

// The location of the line it is written on.
#define KY_CODE_LOCATION FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

class CZuError {
 public:
  // What the native number of an error means.
  enum Kind {
    KIND_NONE = 0,
    KIND_ERRNO = 1,
    KIND_WIN32 = 2,
    KIND_EVENT_MESSAGE = 3,
    KIND_CODE = 4
  };

  // Code 0, no details.
  CZuError() = default;
  static CZuError Success() { return CZuError(); }
  // An error (or success when code >= 0) of kind KIND_CODE with the code as native number.
  CZuError(int32_t code, const FXCodeLocation& where, const std::string& message);
  // Used by FXErrorUtil: an error of a given kind and native number.
  CZuError(int32_t code, Kind kind, int64_t native, const FXCodeLocation& where,
           const std::string& message);

  // True exactly when the code is negative.
  bool IsError() const { return m_code < 0; }
  int32_t GetCode() const { return m_code; }
  Kind GetKind() const;
  // errno value, Win32 code, event message id or plain code, by kind; 0 for success.
  int64_t GetNativeCode() const;
  // The message: the texts added by Push (outermost first) joined by ": " with the original text.
  std::string GetMessage() const;
  // Number of locations recorded (first = where the error was made) and one of them.
  size_t GetLocationCount() const;
  std::string GetLocationText(size_t index) const;  // "function (file:line)"

  // Adds the caller's location (and a text) to an error travelling up. Does nothing on success.
  CZuError& Push(const FXCodeLocation& where);
  CZuError& Push(const FXCodeLocation& where, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // Text of the error. 0: the message. 1: the message and " (code 0x%08X)". 2: the message and
  // the native error in brackets, e.g. "open failed [errno 2: No such file or directory]".
  // 3: as 2, then " at " and every location, innermost first, separated by " <- ".
  // Success gives "Success" in every format.
  CZuString AsString(int format = 0) const;

 private:
  struct Frame {
    std::string file;      // source path
    std::string function;  // function signature
    int line;              // line number
    std::string text;      // text added at this frame (may be empty)
  };
  struct Details {
    Kind kind = KIND_NONE;      // meaning of native
    int64_t native = 0;         // underlying error number
    std::string message;        // text given when the error was made
    std::vector<Frame> frames;  // where it was made, then every Push
  };
  void ownDetails();

  int32_t m_code = 0;                  // 0 success, negative error
  std::shared_ptr<Details> m_details;  // empty for success
};
