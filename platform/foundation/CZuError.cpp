/*
 * Carries an error code with its kind, the native code behind it, a message and the chain of
 * places it passed through. The FXErrorUtil builders fold an errno, Win32 or event code into one
 * 32-bit code and keep the native value beside it; Push() then adds a frame at each level on the
 * way up. GetMessage() and AsString() turn the chain back into text.
 */
#include "foundation/CZuError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

CZuError::CZuError(int32_t code, const FXCodeLocation& where, const std::string& message)
    : CZuError(code, KIND_CODE, code, where, message) {}

CZuError::CZuError(int32_t code, Kind kind, int64_t native, const FXCodeLocation& where,
                   const std::string& message)
    : m_code(code) {
  // A success without a message allocates nothing and leaves m_details null, which is why the
  // getters test it first.
  if (code >= 0 && message.empty()) return;
  m_details = std::make_shared<Details>();
  m_details->kind = kind;
  m_details->native = native;
  m_details->message = message;
  m_details->frames.push_back(
      Frame{where.GetFile(), where.GetFunction(), where.GetLine(), std::string()});
}

CZuError::Kind CZuError::GetKind() const { return m_details ? m_details->kind : KIND_NONE; }

int64_t CZuError::GetNativeCode() const { return m_details ? m_details->native : 0; }

std::string CZuError::GetMessage() const {
  if (!m_details) return std::string();
  std::string out;
  // Runs from the newest frame to the oldest, so the outer context comes first: the message "open
  // failed", pushed with "reading header" and then "loading file", gives "loading file: reading
  // header: open failed".
  for (size_t i = m_details->frames.size(); i-- > 0;) {
    const std::string& text = m_details->frames[i].text;
    if (text.empty()) continue;
    out += text;
    out += ": ";
  }
  out += m_details->message;
  return out;
}

size_t CZuError::GetLocationCount() const { return m_details ? m_details->frames.size() : 0; }

std::string CZuError::GetLocationText(size_t index) const {
  if (!m_details || index >= m_details->frames.size()) return std::string();
  const Frame& f = m_details->frames[index];
  return f.function + " (" + f.file + ":" + std::to_string(f.line) + ")";
}

// Copy on write: Details that others hold too are cloned before a frame is added, so the others
// keep their chain as it was.
void CZuError::ownDetails() {
  if (m_details && m_details.use_count() > 1) m_details = std::make_shared<Details>(*m_details);
}

CZuError& CZuError::Push(const FXCodeLocation& where) {
  if (!IsError() || !m_details) return *this;
  ownDetails();
  m_details->frames.push_back(
      Frame{where.GetFile(), where.GetFunction(), where.GetLine(), std::string()});
  return *this;
}

CZuError& CZuError::Push(const FXCodeLocation& where, const char* format, ...) {
  if (!IsError() || !m_details) return *this;
  va_list args;
  va_start(args, format);
  std::string text = FXString::FormatV(format, args);
  va_end(args);
  ownDetails();
  m_details->frames.push_back(
      Frame{where.GetFile(), where.GetFunction(), where.GetLine(), std::move(text)});
  return *this;
}

// Format 0 gives the message alone, 1 adds the code, 2 adds the native code instead, and 3 or more
// also adds the locations. A success gives "Success" even when it holds a message.
CZuString CZuError::AsString(int format) const {
  if (!IsError()) return CZuString("Success");
  std::string out = GetMessage();
  if (format == 1) {
    char code[32];
    std::snprintf(code, sizeof code, " (code 0x%08X)", static_cast<unsigned>(m_code));
    out += code;
  } else if (format >= 2) {
    char native[320];
    switch (GetKind()) {
      case KIND_ERRNO:
        std::snprintf(native, sizeof native, " [errno %lld: %s]",
                      static_cast<long long>(GetNativeCode()),
                      std::strerror(static_cast<int>(GetNativeCode())));
        break;
      case KIND_WIN32:
        std::snprintf(native, sizeof native, " [Win32 error %lld]",
                      static_cast<long long>(GetNativeCode()));
        break;
      case KIND_EVENT_MESSAGE:
        std::snprintf(native, sizeof native, " [event message 0x%08llX]",
                      static_cast<unsigned long long>(GetNativeCode()));
        break;
      default:
        std::snprintf(native, sizeof native, " [code 0x%08X]", static_cast<unsigned>(m_code));
        break;
    }
    out += native;
    if (format >= 3 && m_details) {
      out += " at ";
      // Oldest frame first, the reverse of GetMessage(): "Read (io.cpp:10) <- Load (app.cpp:20)"
      // names the origin, then the place that pushed.
      for (size_t i = 0; i < m_details->frames.size(); ++i) {
        if (i) out += " <- ";
        out += GetLocationText(i);
      }
    }
  }
  return CZuString(out);
}

CZuError FXErrorUtil::ErrorErrNo(const FXCodeLocation& where, int errnum, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FXString::FormatV(format, args);
  va_end(args);
  // An errnum of 2 gives 0xE0000002. The top bits make the code negative, and the mask keeps
  // errnum from altering them; the unmasked value goes into the native code.
  const int32_t code =
      static_cast<int32_t>(0xE0000000u | (static_cast<uint32_t>(errnum) & 0x0FFFFFFFu));
  return CZuError(code, CZuError::KIND_ERRNO, errnum, where, text);
}

CZuError FXErrorUtil::ErrorWin32(const FXCodeLocation& where, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FXString::FormatV(format, args);
  va_end(args);
  // HRESULT layout of a Win32 error: 5 gives 0x80070005. Only the low 16 bits fit, so the native
  // code keeps the full value.
  const int32_t hr = static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu));
  return CZuError(hr, CZuError::KIND_WIN32, code, where, text);
}

CZuError FXErrorUtil::ErrorEventMessage(const FXCodeLocation& where, uint32_t eventMessageId,
                                        const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FXString::FormatV(format, args);
  va_end(args);
  // Replaces the id's top four bits: 0x17000012 gives 0xC7000012. Ids that differ only in those
  // bits share a code, so the full id has to come from GetEventMessage().
  const int32_t code = static_cast<int32_t>(0xC0000000u | (eventMessageId & 0x0FFFFFFFu));
  return CZuError(code, CZuError::KIND_EVENT_MESSAGE, eventMessageId, where, text);
}

bool FXErrorUtil::IsErrNo(const CZuError& error, int errnum) {
  // The kind is compared too, because errno 5 and Win32 error 5 are different errors with the same
  // native number.
  return error.IsError() && error.GetKind() == CZuError::KIND_ERRNO &&
         error.GetNativeCode() == errnum;
}

bool FXErrorUtil::IsWin32(const CZuError& error, int code) {
  return error.IsError() && error.GetKind() == CZuError::KIND_WIN32 &&
         error.GetNativeCode() == code;
}

uint32_t FXErrorUtil::GetEventMessage(const CZuError& error) {
  if (!error.IsError() || error.GetKind() != CZuError::KIND_EVENT_MESSAGE) return 0;
  return static_cast<uint32_t>(error.GetNativeCode());
}
