// Test helpers around the storage server: a server on a folder of a test environment, named in
// that environment's settings ("[Storage] sAddress"), and a plain reader of archive files that
// gives what a correct stream must carry.
//
// Header-only, so that only the tests that use it link the storage server (ky_peer_storage).
#ifndef KY_TESTS_SUPPORT_KYSTORAGEFIXTURE_H
#define KY_TESTS_SUPPORT_KYSTORAGEFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "KyStorageServer.h"
#include "KyTestEnv.h"
#include "PipelineBuffer.h"
#include "messaging/CKyNetwork.h"
#include "messaging/kysDatabuf.h"

// One buffer as stored in an archive file.
struct KyStoredBuffer {
  uint32_t type = 0;    // PL_* type
  uint64_t offset = 0;  // offset of the buffer in its file
  std::string payload;  // the payload bytes
};

// Every buffer of an archive file, in order. Fails the test (and stops) at the first buffer that
// does not decode: the helper reads only files the test wrote.
inline std::vector<KyStoredBuffer> KyReadArchiveFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<KyStoredBuffer> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    PipelineBufferHeader h;
    if (pos + PL_BUFFER_HEADER_SIZE > bytes.size() ||
        DecodePipelineBufferHeader(bytes.data() + pos, &h) != PipelineHeaderStatus::Ok ||
        pos + PL_BUFFER_HEADER_SIZE + h.length > bytes.size()) {
      ADD_FAILURE() << "undecodable buffer at " << pos << " of " << path;
      break;
    }
    KyStoredBuffer b;
    b.type = h.type;
    b.offset = pos;
    b.payload = bytes.substr(pos + PL_BUFFER_HEADER_SIZE, h.length);
    out.push_back(std::move(b));
    pos += PL_BUFFER_HEADER_SIZE + h.length;
  }
  return out;
}

// Flips one byte of a file in place.
inline void KyFlipByte(const std::string& path, uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x5A));
}

// A storage server serving `env.path(folder)` (created), named in env's settings.
class KyStorageFixture {
 public:
  KyStorageFixture(KyTestEnv& env, const std::string& folder = "archives")
      : m_env(env), m_dir(env.path(folder)) {
    env.writeFile(m_dir + "/.keep", "");
  }
  ~KyStorageFixture() { stop(); }

  // Starts the server and points the settings at it; false (test failure added) on error.
  bool start() {
    m_server = std::make_unique<KyStorageServer>(m_dir);
    std::string error;
    if (!m_server->start(&error)) {
      ADD_FAILURE() << "storage server: " << error;
      return false;
    }
    m_env.setSetting("Storage", "sAddress", m_server->address());
    return true;
  }
  void stop() {
    if (m_server) m_server->stop();
  }

  const std::string& dir() const { return m_dir; }
  std::string archivePath(uint64_t archiveFileId) const {
    return m_dir + "/" + std::to_string(archiveFileId) + ".kyarc";
  }
  KyStorageServer& server() { return *m_server; }

 private:
  KyTestEnv& m_env;                           // the test's environment
  std::string m_dir;                          // the archive folder
  std::unique_ptr<KyStorageServer> m_server;  // the server once started
};

// A test with a storage server and one message connection to it, the way a session talks to it.
class KyStorageConnectionTest : public KyTestEnvTest {
 protected:
  // Starts the server on the archive files written so far and connects to it.
  void connect() {
    ASSERT_TRUE(storage.start());
    CZuError e = CKyNetwork::Connect(storage.server().address(), 5000, session);
    ASSERT_FALSE(e.IsError()) << e.AsString(2).c_str();
  }
  void send(unsigned long type, void* record = nullptr, unsigned long length = 0) {
    kysDatabuf_v2 buffer;
    if (record) buffer.setExternalBuffer(static_cast<char*>(record), length);
    bool retryable = false;
    ASSERT_FALSE(session->SendXDRMessage(type, &buffer, 0, -1, retryable).IsError());
  }
  // One seek message with these entries.
  void seek(std::vector<FSRSeekArchive> entries) {
    FSRSeekArchiveArray array;
    array.count = static_cast<uint32_t>(entries.size());
    array.entries = entries.data();
    send(FSR_MSG_SEEK_TO_OFFSET, &array, 16);
  }
  // The next frame (within ten seconds); false, with the test failed, when none comes.
  bool receive(uint32_t& type, std::vector<char>& body) {
    bool retry = false;
    CZuError e = session->ReceiveFrame(&type, body, 10, retry);
    if (!e.IsError()) return true;
    ADD_FAILURE() << e.AsString(2).c_str();
    return false;
  }

  KyStorageFixture storage{env};
  std::unique_ptr<CKyNetwork> session;
};

#endif  // KY_TESTS_SUPPORT_KYSTORAGEFIXTURE_H
