// FsRestoreSpecial: the restore object of FIFOs, sockets and character and block devices. The
// open reuses a device node at the destination or makes the node (only where the settings allow
// it); data that comes with a device item (a raw device's contents) is written into the device
// in whole blocks through a buffer of the object. Used by one thread at a time.
#pragma once

#include <memory>

#include "FsRestoreUnixObject.h"

class FsRestoreSpecial : public FsRestoreUnixObject {
 public:
  static constexpr int defaultBufSize = 65536;

  FsRestoreSpecial(QXFileHeader* header, RestoreObjectHost* factory);
  FsRestoreSpecial(const FsRestoreSpecial& other);
  ~FsRestoreSpecial() override;

  int openObject() override;
  int writeData(void* buffer, int length) override;
  int closeObject() override;

  // Bytes taken into the buffer, or -1 when it cannot be allocated.
  int addDataToBuffer(const char* data, int length);
  // Writes the whole blocks buffered (everything when final): the Unix object's writeData
  // result, 1 when there was nothing to write, 0 without a buffer.
  int writeDataBuffer(bool final);
  int dataInBuffer() const { return _bytesInBuffer; }

 private:
  bool _createRawDevice;            // the settings allow mknod of device and FIFO nodes
  std::unique_ptr<char[]> _buffer;  // staging area of device data
  int _bufferSize = 0;              // bytes allocated; -1 after an allocation failure
  int _bytesInBuffer = 0;           // fill count
  int _blockSize = 4096;            // write unit
};
