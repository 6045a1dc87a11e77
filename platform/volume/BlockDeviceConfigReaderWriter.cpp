// Reader and writer of the block-device configuration file.
#include "volume/BlockDeviceConfigReaderWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/FXErrorUtil.h"

namespace {

// Columns of one entry: the enabled flag, four escaped texts, kNumbers numbers and the last
// number. WriteBackupDevice and ReadNextBackupDevice both rely on this order and must change
// together.
constexpr int kFields = 5 + BackupDeviceInfo::kNumbers + 1;

// Tabs separate fields and newlines separate entries, so neither may appear raw in a text. The
// backslash is doubled as well; otherwise a name holding a real backslash followed by 't' would
// come back with a tab.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// Reverses escape(). A backslash before any other character yields that character, and a lone one
// at the end is kept.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::string::size_type i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool parseNumber(const std::string& s, uint64_t& out) {
  // The digit test comes first because strtoull would accept leading blanks and signs, and would
  // turn "-1" into a huge number.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // errno catches overflow: 18446744073709551615 is accepted, one more is refused. `out` changes
  // only on success.
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

CZuError BlockDeviceConfigReaderWriter::InitRead(const std::string& path) {
  m_path = path;
  m_line = 0;
  if (m_in.is_open()) m_in.close();
  // Drops the end-of-file state that an earlier pass may have left on the stream.
  m_in.clear();
  m_in.open(path);
  if (!m_in.is_open()) {
    int err = errno ? errno : ENOENT;
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, err, "cannot open device config file %s",
                                   path.c_str());
  }
  return CZuError::Success();
}

// Returns one entry per call. ENODATA marks the normal end of the file, while EINVAL marks a bad
// line; that line is already consumed, so another call continues after it. `info` is changed only
// on success.
CZuError BlockDeviceConfigReaderWriter::ReadNextBackupDevice(BackupDeviceInfo& info) {
  if (!m_in.is_open()) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EBADF, "device config file not open");
  }
  std::string line;
  while (std::getline(m_in, line)) {
    // Comments and blank lines are counted too, so the number in the error text matches the line
    // in the file.
    ++m_line;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    // Empty fields are kept so that later columns do not shift: "1", tab, tab, "ext4" splits into
    // "1", "" and "ext4".
    for (;;) {
      std::string::size_type tab = line.find('\t', start);
      fields.push_back(
          line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    uint64_t enabled = 0;
    // The field count is tested first; the short-circuit then keeps every index used below within
    // the vector.
    bool ok = fields.size() == static_cast<size_t>(kFields) && parseNumber(fields[0], enabled) &&
              enabled <= 1;
    BackupDeviceInfo parsed;
    for (int i = 0; ok && i < BackupDeviceInfo::kNumbers; ++i) {
      ok = parseNumber(fields[5 + i], parsed.m_numbers[i]);
    }
    if (ok) ok = parseNumber(fields[kFields - 1], parsed.m_lastNumber);
    if (!ok) {
      return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EINVAL,
                                     "line %d of device config file %s is not a device entry",
                                     m_line, m_path.c_str());
    }
    parsed.m_enabled = static_cast<unsigned char>(enabled);
    // Unescaping waits until the line is split, since a tab restored earlier would look like a
    // separator.
    parsed.m_sourceVolName = unescape(fields[1]);
    parsed.m_secondName = unescape(fields[2]);
    parsed.m_fsType = unescape(fields[3]);
    parsed.m_mountOpts = unescape(fields[4]);
    // Not a column of the file; it is set here on each entry that parsed in full.
    parsed.m_filled = 1;
    info = parsed;
    return CZuError::Success();
  }
  return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, ENODATA, "end of device configuration file %s",
                                 m_path.c_str());
}

// Earlier content of the file is gone once this succeeds, even if no entry is written afterwards.
CZuError BlockDeviceConfigReaderWriter::InitWrite(const std::string& path) {
  m_path = path;
  if (m_out.is_open()) m_out.close();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno, "cannot create device config file %s",
                                   path.c_str());
  }
  ::close(fd);
  m_out.clear();
  m_out.open(path, std::ios::out | std::ios::trunc);
  if (!m_out.is_open()) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno ? errno : EIO,
                                   "cannot open device config file %s", path.c_str());
  }
  return CZuError::Success();
}

CZuError BlockDeviceConfigReaderWriter::WriteBackupDevice(const BackupDeviceInfo& info) {
  if (!m_out.is_open()) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EBADF, "device config file not open");
  }
  // Any non-zero flag is written as 1, because the reader refuses values above 1.
  m_out << static_cast<unsigned>(info.m_enabled ? 1 : 0) << '\t' << escape(info.m_sourceVolName)
        << '\t' << escape(info.m_secondName) << '\t' << escape(info.m_fsType) << '\t'
        << escape(info.m_mountOpts);
  for (uint64_t n : info.m_numbers) m_out << '\t' << n;
  m_out << '\t' << info.m_lastNumber << '\n';
  // The stream buffers, so a full disk may show up only in a later call or in Close(). Once the
  // stream has failed, later writes report EIO too.
  if (!m_out) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EIO, "cannot write device config file %s",
                                   m_path.c_str());
  }
  return CZuError::Success();
}

CZuError BlockDeviceConfigReaderWriter::Close() {
  if (m_in.is_open()) m_in.close();
  if (!m_out.is_open()) return CZuError::Success();
  // Flushing pushes out the buffered entries so that their failure is seen in `ok`; a caller that
  // ignores this result may miss lost entries. With no output open, Close() simply succeeds.
  m_out.flush();
  bool ok = static_cast<bool>(m_out);
  m_out.close();
  if (!ok) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EIO, "cannot write device config file %s",
                                   m_path.c_str());
  }
  return CZuError::Success();
}
