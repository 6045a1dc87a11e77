// The file session's payload sink: the archive reader receives the data of a small file that the
// session's file threads will write straight into the file's entry (KyItemEntry::dataRoom), so
// that the bytes are never copied on the reader thread. Every call comes on the reader thread,
// inside the archive's read.
#pragma once

#include <cstddef>

#include "FclRestore.h"
#include "archive/KYArchive.h"

class FclDataRoomSink : public KYPayloadSink {
 public:
  explicit FclDataRoomSink(FclRestore& session) : m_session(session) {}
  void* payloadSpan(std::size_t length) override {
    kyReaderThread.assertOnThread();
    return m_session.dataRoomFor(length);
  }
  bool payloadInPlace(const void* data, std::size_t length,
                      const std::shared_ptr<const void>& keep) override {
    kyReaderThread.assertOnThread();
    return m_session.dataInPlaceFor(data, length, keep);
  }
  void payloadReceived(void*, void*, std::size_t) override {
    kyReaderThread.assertOnThread();
    m_session.dataRoomDone();
  }
  void payloadLost(void*, std::size_t) override {
    kyReaderThread.assertOnThread();
    m_session.dataRoomDone();
  }
  void streamIdle() override {
    kyReaderThread.assertOnThread();
    m_session.readerIdle();
  }

 private:
  FclRestore& m_session;
};
