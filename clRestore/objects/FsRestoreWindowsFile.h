// FsRestoreWindowsFile: a file backed up on Windows, whose data is the Windows backup stream (a
// sequence of stream headers, names and contents). The stream goes through a parser that writes
// only the main data stream into the file and collects the HSM stub data from the stream that
// carries it; the other streams (security, alternate data, extended attributes and the rest) are
// read past and dropped. The owner and mode of the Windows header are not used: the file belongs
// to root with mode 0700 (0777 on a personal workstation client) unless the owner step gives it
// another owner (sync, laptop and impersonated restores). Used by one thread at a time (the
// session's reader thread).
#pragma once

#include "FsRestoreFile.h"
#include "WinStreamParser.h"

class FsRestoreWindowsFile : public FsRestoreFile {
 public:
  FsRestoreWindowsFile(QXFileHeader* header, RestoreObjectHost* factory);
  ~FsRestoreWindowsFile() override;

  // The regular file's open; the parser then writes to its descriptor.
  int openObject() override;
  // Hands one chunk of the backup stream to the parser (extent items bypass it). 0 when the
  // stream is malformed or the data stream cannot be written, and for every chunk after that.
  int writeData(void* data, int length) override;
  // Hands the collected stub data over and runs the regular file's close. 0 as well when the
  // backup stream ended inside a stream: the file would lack data.
  int closeObject() override;

  // Windows file attribute of a reparse point (the stub is then in the reparse-data stream).
  static constexpr uint32_t kAttributeReparsePoint = 0x400;

 private:
  WinStreamRestore _parser;    // the item's backup stream, from its first byte to its last
  bool _streamFailed = false;  // the parser refused the stream: later chunks are not parsed
};
