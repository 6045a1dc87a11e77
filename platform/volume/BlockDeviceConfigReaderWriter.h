// The block-device configuration file of a volume backup ("BlockDeviceConfig.kyf"): one device
// per line, the fields of BackupDeviceInfo in order, separated by tabs. In texts a tab, a line
// break and a backslash are written as "\t", "\n" and "\\". docs/volume.md gives the layout.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "foundation/CZuError.h"

// One device of the backup.
class BackupDeviceInfo {
 public:
  static constexpr int kNumbers = 11;  // numeric fields after the mount options

  // True when the record was filled by the reader and the device entry is enabled.
  bool IsValid() const { return m_filled && m_enabled; }
  // The fields of a filled record; the empty text for a record that is not filled.
  const std::string& GetSourceVolName() const { return m_filled ? m_sourceVolName : m_empty; }
  const std::string& GetFSType() const { return m_filled ? m_fsType : m_empty; }
  const std::string& GetMountOpts() const { return m_filled ? m_mountOpts : m_empty; }

  unsigned char m_enabled = 1;        // the device entry is usable
  std::string m_sourceVolName;        // name of the backed-up volume
  std::string m_secondName;           // device name at backup time
  std::string m_fsType;               // file-system type
  std::string m_mountOpts;            // mount options
  uint64_t m_numbers[kNumbers] = {};  // sizes and counts of the backup (not read on restore)
  uint64_t m_lastNumber = 1;          // format revision of the entry
  unsigned char m_filled = 0;         // the reader stored a device here
  std::string m_empty;                // what the getters give for a record not filled
};

class BlockDeviceConfigReaderWriter {
 public:
  // Opens `path` for reading. Success, or an errno-style error.
  CZuError InitRead(const std::string& path);
  // Reads the next device into `info` (filled set). Success; an error at the end of the file
  // ("end of device configuration file") or on a line that is not a device entry.
  CZuError ReadNextBackupDevice(BackupDeviceInfo& info);

  // Creates or truncates `path` (mode 0600) for writing. Success, or an errno-style error.
  CZuError InitWrite(const std::string& path);
  // Appends one device line. Success, or an error when the file cannot be written.
  CZuError WriteBackupDevice(const BackupDeviceInfo& info);
  // Flushes and closes the file being written. Success, or an error when the flush failed.
  CZuError Close();

 private:
  std::ifstream m_in;   // file being read
  std::ofstream m_out;  // file being written
  std::string m_path;   // its path, for error texts
  int m_line = 0;       // lines read so far
};
