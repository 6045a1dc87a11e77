// FsRestoreRestart: the restart file of a restartable restore.
#include "FsRestoreRestart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "events/EvEvent.h"
#include "fs/KyRetryEintr.h"
#include "settings/KYPI_FileSystemAgent.h"
#include "settings/KYPI_Focus.h"
#include "settings/KyPrivatePath.h"

namespace {

constexpr const char* kContext = "FsRestoreRestart";

void putU64(unsigned char* at, unsigned long long value) {
  const uint64_t v = value;
  std::memcpy(at, &v, sizeof v);  // host byte order, as the file is defined
}

unsigned long long getU64(const unsigned char* at) {
  uint64_t v = 0;
  std::memcpy(&v, at, sizeof v);
  return v;
}

}  // namespace

FsRestoreRestart::FsRestoreRestart()
    : m_statistics(nullptr),
      m_fd(-1),
      m_record{},
      m_bytesAtLastWrite(0),
      m_event(new EvEvent()),
      m_readNeeded(1),
      m_damaged(false),
      m_nameCopy{} {}

FsRestoreRestart::~FsRestoreRestart() {
  if (m_fd >= 0 && ::close(m_fd) != 0) {
    m_event->Debug(kContext, "Error [%d] when closing restart file.", errno);
  }
  m_fd = -1;
  delete m_event;
  m_event = nullptr;
}

int FsRestoreRestart::init(unsigned long long domainNumber, long long jobId,
                           FsRestoreRestartCounters* statistics) {
  m_statistics = statistics;
  std::memset(m_record, 0, sizeof m_record);
  m_bytesAtLastWrite = 0;

  const std::string client = KYPI_Focus::getFocusClientName(true);
  std::string agentDir;
  if (KYPI_FileSystemAgent::invalidApplicationAgentType(client) == 0) {
    agentDir = KYPI_FileSystemAgent::getAgentDirectory();
  }
  m_failure.clear();
  if (agentDir.empty()) {
    m_event->Debug(kContext, "Error [%lx] when obtaining filesystem agent directory",
                   KYPI_PlatformBase::getLastError());
    m_failure = "no file system agent folder is set";
    return 0;
  }

  // The domain number is written signed, as the directory names of the suite are.
  const std::string dir = agentDir + "/RestoreRestart/" +
                          std::to_string(static_cast<long long>(domainNumber)) + "/" +
                          std::to_string(jobId);
  // The record decides which items a rerun leaves out, so only a file nobody else could have
  // placed or changed counts: every folder on the way is root's or ours (others may write one
  // only with the sticky bit), the job's folder is ours alone and no link is followed to it.
  std::string why;
  if (!kyMakePrivateDirectories(dir, &why)) {
    m_event->Error(kContext, "Restart folder [%s] is not used: %s", dir.c_str(), why.c_str());
    m_failure = "restart folder [" + dir + "] is not used: " + why;
    return 0;
  }

  m_path = dir + "/RestartInfo";
  // The last component is never followed: a link in its place is not a restart file.
  m_fd = KyRetryEintr(
      [&] { return ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (m_fd < 0) {
    const int error = errno;
    // ELOOP: a symbolic link stands in the file's place.
    m_failure = "open(" + m_path + ") failed: " + std::strerror(error);
    m_event->Debug(kContext, "Error [%d] while creating [%s]", error, m_path.c_str());
    return 0;
  }
  struct stat st {};
  const char* refused = nullptr;
  if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refused = "is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refused = "belongs to another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refused = "may be written by others";
  } else if (st.st_nlink != 1) {
    refused = "has another name (a hard link)";
  }
  if (refused != nullptr) {
    m_event->Error(kContext, "Restart file [%s] %s: it is not used", m_path.c_str(), refused);
    m_failure = "restart file [" + m_path + "] " + refused;
    ::close(m_fd);
    m_fd = -1;
    return 0;
  }
  return 1;
}

void FsRestoreRestart::setRecordName(const char* name) {
  // At most the field's size, padded with NUL: a name that fills the field keeps no NUL.
  unsigned char* field = m_record + kNameOffset;
  std::memset(field, 0, kNameSize);
  if (name != nullptr) {
    std::memcpy(field, name, strnlen(name, kNameSize));
  }
}

int FsRestoreRestart::writeRecord() {
  if (m_fd < 0) {
    return 0;
  }
  if (::lseek(m_fd, 0, SEEK_SET) != 0) {
    m_event->Debug(kContext, "Error [%d] from seeking to start", errno);
    return 0;
  }
  size_t done = 0;
  while (done < kRecordSize) {
    const ssize_t n =
        KyRetryEintr([&] { return ::write(m_fd, m_record + done, kRecordSize - done); });
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done != kRecordSize) {
    m_event->Debug(kContext, "Error [%d] from writing [%d] bytes, retcode [%d].", errno,
                   static_cast<int>(kRecordSize), static_cast<int>(done));
    return 0;
  }
  if (m_damaged) {
    // What was there is replaced: the file is one record again.
    (void)KyRetryEintr([&] { return ::ftruncate(m_fd, static_cast<off_t>(kRecordSize)); });
    m_damaged = false;
  }
  m_bytesAtLastWrite = m_statistics != nullptr ? m_statistics->getNumBytes() : 0;
  return 1;
}

int FsRestoreRestart::updateRestartInfo(const char* name) {
  m_lastName = name != nullptr ? name : "";
  const unsigned long long bytes = m_statistics != nullptr ? m_statistics->getNumBytes() : 0;
  if (bytes - m_bytesAtLastWrite <= kWriteInterval) {
    return 1;
  }
  putU64(m_record, m_statistics != nullptr ? m_statistics->getCurrFileNum() : 0);
  setRecordName(name);
  return writeRecord();
}

int FsRestoreRestart::flush() {
  if (m_fd < 0) {
    return 0;
  }
  putU64(m_record, m_statistics != nullptr ? m_statistics->getCurrFileNum() : 0);
  setRecordName(m_lastName.c_str());
  if (!writeRecord()) {
    return 0;
  }
  if (KyRetryEintr([&] { return ::fsync(m_fd); }) != 0) {
    m_event->Error(kContext, "fsync(%s): %s", m_path.c_str(), std::strerror(errno));
    return 0;
  }
  return 1;
}

bool FsRestoreRestart::recordIsSound() const {
  // The name is padded with NUL bytes from its first NUL to the end of the field.
  const unsigned char* field = m_record + kNameOffset;
  const size_t length = strnlen(reinterpret_cast<const char*>(field), kNameSize);
  for (size_t i = length; i < kNameSize; ++i) {
    if (field[i] != 0) {
      return false;
    }
  }
  return true;
}

int FsRestoreRestart::readContents() {
  if (m_readNeeded == 0) {
    return 1;
  }
  if (m_fd < 0 || m_damaged) {
    return 0;
  }
  if (::lseek(m_fd, 0, SEEK_SET) != 0) {
    m_event->Debug(kContext, "Error [%d] from seeking to start", errno);
    return 0;
  }
  unsigned char buffer[kRecordSize + 1];
  size_t done = 0;
  while (done < sizeof buffer) {
    const ssize_t n =
        KyRetryEintr([&] { return ::read(m_fd, buffer + done, sizeof buffer - done); });
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done < kRecordSize) {
    m_event->Debug(kContext, "Error [%d] from reading [%d] bytes, retcode [%d].", errno,
                   static_cast<int>(kRecordSize), static_cast<int>(done));
    if (done > 0) {
      m_event->Error(kContext,
                     "Restart file [%s] holds %d bytes, less than a record of %d: not used, the "
                     "restore starts from the first file",
                     m_path.c_str(), static_cast<int>(done), static_cast<int>(kRecordSize));
    }
    return 0;
  }
  // Kept aside until it is known to be sound: a damaged file must not change the record.
  unsigned char saved[kRecordSize];
  std::memcpy(saved, m_record, kRecordSize);
  std::memcpy(m_record, buffer, kRecordSize);
  if (done > kRecordSize || !recordIsSound()) {
    std::memcpy(m_record, saved, kRecordSize);
    m_damaged = true;
    m_event->Error(kContext,
                   "Restart file [%s] is damaged (%s): refused, the restore starts from the first "
                   "file",
                   m_path.c_str(),
                   done > kRecordSize ? "longer than one record" : "bytes after the name's end");
    return 0;
  }
  m_readNeeded = 0;
  return 1;
}

unsigned long long FsRestoreRestart::getRestartFileNum() {
  if (!readContents()) {
    return 0;
  }
  return getU64(m_record);
}

const char* FsRestoreRestart::getRestartFileName() {
  if (!readContents()) {
    return nullptr;
  }
  const char* field = reinterpret_cast<const char*>(m_record + kNameOffset);
  const size_t length = strnlen(field, kNameSize);
  std::memcpy(m_nameCopy, field, length);
  m_nameCopy[length] = '\0';
  return m_nameCopy;
}
