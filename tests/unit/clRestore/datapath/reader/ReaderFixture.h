// Shared set-up of the reader tests: a session with a recording objects factory, the controller
// and storage-side peers over socketpairs, and helpers that build pipeline buffers in memory and
// hand them to the handlers the way the reader loop does.
#ifndef KY_TESTS_READER_READERFIXTURE_H
#define KY_TESTS_READER_READERFIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveWriter.h"
#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObject.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "KySessionHarness.h"
#include "KyTestEnv.h"
#include "KyWait.h"
#include "PipelineBuffer.h"
#include "QXFileHeader.h"
#include "messaging/CKyNetwork.h"

// What a recording object was asked to do, and how it answers.
struct ObjectScript {
  std::string translated;       // translated path it reports
  bool failOpen = false;        // openObject answers 0
  unsigned long openCode = 0;   // factory code left by a failed open
  unsigned long closeCode = 0;  // factory code left by the close (an item result)
  bool failWrite = false;       // writeData answers 0 and leaves no code
};

// One item as the factory and its object saw it.
struct ObjectRecord {
  std::string name;           // h_filename at creation
  unsigned long version = 0;  // version argument
  int opens = 0;              // openObject calls
  int closes = 0;             // closeObject calls
  std::string data;           // bytes written
  bool deleted = false;       // the session deleted the object
  int setters = 0;            // setArchFileAppType and setDocRestore calls
};

class RecordingFactory;

class RecordingObject : public FsRestoreObject {
 public:
  RecordingObject(RecordingFactory* factory, ObjectRecord* record, ObjectScript script)
      : m_factory(factory), m_record(record), m_script(std::move(script)) {}
  ~RecordingObject() override;
  int openObject() override;
  int writeData(void* buffer, int length) override {
    if (m_script.failWrite) return 0;
    m_record->data.append(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
    return 1;
  }
  int closeObject() override;
  std::string getTranslatedPathname() override { return m_script.translated; }
  void setArchFileAppType(unsigned long) override { ++m_record->setters; }
  void setDocRestore(bool) override { ++m_record->setters; }

 private:
  RecordingFactory* m_factory;  // the factory that made the object
  ObjectRecord* m_record;       // where the calls are recorded (owned by the factory)
  ObjectScript m_script;        // how the object answers
};

// A factory that makes recording objects from a script by item name; items not in the script
// get an object restoring to "/dest" + name. Counts the thread hooks.
class RecordingFactory : public FsRestoreObjectsFactory {
 public:
  RecordingFactory() : FsRestoreObjectsFactory(nullptr, 0, const_cast<char*>(""), 0) {}
  FsRestoreObject* createRestoreObject(QXFileHeader* hdr, unsigned long version) override {
    records.push_back(std::make_unique<ObjectRecord>());
    ObjectRecord* record = records.back().get();
    record->name = hdr->h_filename;
    record->version = version;
    if (declineCode != 0) {
      setErrCode(declineCode);
      return nullptr;
    }
    ObjectScript script;
    auto found = scripts.find(hdr->h_filename);
    if (found != scripts.end()) {
      script = found->second;
    } else {
      script.translated = std::string("/dest") + hdr->h_filename;
    }
    return new RecordingObject(this, record, script);
  }
  int isReboot() const override { return 0; }
  int initializeThread() override {
    ++threadStarts;
    return 1;
  }
  void terminateThread() override { ++threadEnds; }

  std::map<std::string, ObjectScript> scripts;         // answers by item name
  std::vector<std::unique_ptr<ObjectRecord>> records;  // one per createRestoreObject
  unsigned long declineCode = 0;                       // non-zero: decline every item with it
  std::atomic<int> threadStarts{0};                    // initializeThread calls
  std::atomic<int> threadEnds{0};                      // terminateThread calls
};

inline RecordingObject::~RecordingObject() { m_record->deleted = true; }

inline int RecordingObject::openObject() {
  ++m_record->opens;
  if (m_script.failOpen) {
    m_factory->setErrCode(m_script.openCode);
    return 0;
  }
  return 1;
}

inline int RecordingObject::closeObject() {
  ++m_record->closes;
  if (m_script.closeCode) m_factory->setErrCode(m_script.closeCode);
  return 1;
}

// A pipeline buffer in memory: the 96-byte header, then the payload.
struct MemBuffer {
  uint32_t type = 0;
  std::vector<char> bytes;
  int length() const { return static_cast<int>(bytes.size() - PL_BUFFER_HEADER_SIZE); }
};

inline MemBuffer makeBuffer(uint32_t type, const void* payload, std::size_t length) {
  MemBuffer b;
  b.type = type;
  b.bytes.resize(PL_BUFFER_HEADER_SIZE + length);
  EncodePipelineBufferHeader(type, 0, payload, static_cast<uint32_t>(length), b.bytes.data());
  if (length) std::memcpy(b.bytes.data() + PL_BUFFER_HEADER_SIZE, payload, length);
  return b;
}

inline MemBuffer makeBuffer(uint32_t type, const std::vector<uint8_t>& payload) {
  return makeBuffer(type, payload.data(), payload.size());
}

inline MemBuffer makeBuffer(uint32_t type, const std::string& payload) {
  return makeBuffer(type, payload.data(), payload.size());
}

// A host-order header for a regular file.
inline QXFileHeader fileHeader(const std::string& name, uint64_t size = 0) {
  QXFileHeader h;
  std::memset(static_cast<void*>(&h), 0, sizeof h);
  h.h_version = 1;
  h.h_mode = 0100644;
  h.h_size = size;
  std::snprintf(h.h_filename, sizeof h.h_filename, "%s", name.c_str());
  h.h_namelen = static_cast<uint32_t>(name.size() + 1);
  return h;
}

// The buffers of one whole item: header, data buffers, end of file.
inline std::vector<MemBuffer> itemBuffers(const std::string& name, const std::string& data) {
  std::vector<MemBuffer> out;
  out.push_back(makeBuffer(PL_FS_HDR, kybackup::EncodeFileHeader(fileHeader(name, data.size()))));
  if (!data.empty()) out.push_back(makeBuffer(PL_DATA, data));
  out.push_back(makeBuffer(PL_FS_EOF, nullptr, 0));
  return out;
}

class ReaderFixture : public KySessionHarness {
 protected:
  void SetUp() override {
    KySessionHarness::SetUp();
    if (HasFatalFailure()) return;
    session = makeSession();
    ASSERT_EQ(session->setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    factory = new RecordingFactory();
    session->m_factory = factory;
    session->m_setParams = new FSRSetParams();
    session->m_stats = new FsRestoreStatistics(0);
  }

  // The session under test; a test fixture may make a subclass.
  virtual std::unique_ptr<FclRestore> makeSession() { return std::make_unique<FclRestore>(); }

  // Hands one buffer to its handler as the reader loop does (the subset of types the item
  // tests use), with the thread's header and pre-header of this fixture.
  void dispatch(MemBuffer& b) {
    void* buffer = b.bytes.data();
    session->m_bufferLength = static_cast<std::size_t>(b.length());
    switch (b.type) {
      case PL_FS_PREHDR:
        FclRestore::initializePreHdr(&preHeader);
        session->OnBufferPlFsPreHdr(buffer, &preHeader);
        session->ProcessPlFsPreHdr(&preHeader, &header);
        break;
      case PL_FS_HDR:
        session->OnBufferPlFsHdr(buffer, &header, &preHeader);
        break;
      case PL_DATA:
        session->OnBufferPlData(buffer, b.length());
        break;
      case PL_FS_EOF:
        session->OnBufferPlFsEof(buffer, &header);
        FclRestore::initializePreHdr(&preHeader);
        break;
      case PL_FS_BAD_FILE:
        session->OnBufferPlFsBadEof(buffer, &header);
        FclRestore::initializePreHdr(&preHeader);
        break;
      case PL_FS_READ_ERR:
        session->OnBufferPlFsReadErr(buffer);
        break;
      case PL_FS_PROBE_REPLY:
        session->OnBufferPlFSProbeReply(buffer, b.length());
        break;
      default:
        break;
    }
    session->m_bufferLength = 0;
  }
  void dispatchAll(std::vector<MemBuffer> buffers) {
    for (MemBuffer& b : buffers) dispatch(b);
  }

  std::unique_ptr<FclRestore> session;  // the session under test
  RecordingFactory* factory = nullptr;  // owned by the session
  QXFileHeader header;                  // the "reader thread's" header
  FSRPreHeader preHeader{};             // the "reader thread's" pre-header
};

#endif  // KY_TESTS_READER_READERFIXTURE_H
