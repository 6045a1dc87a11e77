// KYVIRestore: the restore session of a volume-image restore.
//
// It runs the whole life of FclRestore unchanged and replaces seven handlers, so that every item
// of the backup is an extent of a volume: an item header selects the extent's volume (opened
// once, through a KYVIRestoreVolume made by the volume factory, and kept open across items and
// archives) and the extent's offset on it; the data goes through that volume at the offset. One
// item is not an extent but the backup's block-device configuration file; its data is captured
// into a private file that every volume gets when it is closed. Closing an archive closes no
// volume: the volumes are closed by CloseImageRestore or by the destructor, after finalize.
//
// Threads: the buffer handlers run on the reader thread, OnMsgCloseArchive and OnMsgDestPath on
// the process thread, CloseImageRestore and the destructor on the host's thread after finalize.
// The volume list, the current volume, its name and the capture state are used by the reader
// thread while the restore runs and by the host thread after it, never at the same time, so none
// of them is locked.
#ifndef KY_VOLUMEIMAGE_KYVIRESTORE_H
#define KY_VOLUMEIMAGE_KYVIRESTORE_H

#include <string>
#include <vector>

#include "FclRestore.h"

class KYVIRestoreVolume;

// One volume opened by the session.
struct SanClVol {
  char name[256];             // the volume name, NUL-terminated (at most 255 characters)
  KYVIRestoreVolume* volume;  // the open volume writer (owned by the session)
};

class KYVIRestore : public FclRestore {
 public:
  KYVIRestore();
  // Closes every volume and removes the captured configuration file before the base session is
  // destroyed.
  ~KYVIRestore() override;

  // The host's end of the image restore: closes every volume, removes the captured
  // configuration file and forgets the volumes.
  void CloseImageRestore();
  // Sends the close of the archive to the storage side without waiting for anything.
  void doCloseArchive();
  // Whether `name` is an open volume of this session; stores its writer in *volume when it is.
  bool IsExistingVolume(const char* name, void** volume);

  // Reader thread.
  int OnBufferPlFsHdr(void* buffer, QXFileHeader* header, FSRPreHeader* preHeader) override;
  int OnBufferPlFsOptHdr(void* buffer, int length) override;
  int OnBufferPlData(void* buffer, int length) override;
  int OnBufferPlFsEof(void* buffer, QXFileHeader* header) override;
  int OnBufferPlFsReadErr(void* buffer) override;
  // Process thread.
  bool OnMsgCloseArchive() override;
  bool OnMsgDestPath(FSRDestPath* path) override;

  // Read-only views for tests and the host's summary.
  std::size_t openVolumeCount() const { return m_volumes.size(); }
  const std::string& currentVolumeName() const { return m_currentVolume; }
  const std::string& configFilePath() const { return m_configFile; }
  bool isCapturing() const { return m_capture; }
  bool isResultLinePending() const { return m_resultLinePending; }

  // The setting read at every header: non-empty text turns on the per-extent log line.
  static constexpr const char* kExtentLogSection = "FileSystemAgent";
  static constexpr const char* kExtentLogKey = "dEnableIRestoreLog";

 private:
  // Closes every listed volume with the configuration file, removes that file and its folder.
  void closeAllVolumes();
  // Writes one data payload to the captured configuration file; false when it failed.
  bool appendToConfigFile(const char* data, int length);
  // Writes the results line of the current volume (indexed results) and sends progress.
  void writeVolumeResult(unsigned long code);
  // The options word of the restore (the factory's copy once it exists).
  unsigned long long restoreOptions() const;
  // Debug and error lines through the session's event sink (the log writer without one).
  void debugLine(const char* function, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));

  std::vector<SanClVol*> m_volumes;  // every volume opened by this session, in opening order
  bool m_resultLinePending = true;   // the current volume was newly opened: its results line is due
  std::string m_currentVolume;       // name of the volume whose extents are being written
  bool m_capture = false;            // between the configuration file's header and its end
  std::string m_configFile;          // where the configuration file was captured; "" when none
  int m_itemReadErrors = 0;          // read errors since the last item header
};

#endif  // KY_VOLUMEIMAGE_KYVIRESTORE_H
