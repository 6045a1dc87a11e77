// OracleRestoreHandler: the actual file name of an Oracle element.
#include "OracleRestoreHandler.h"

#include "QXFileHeader.h"

// Keeps the element found by fromString, whose name getActualFileName then hands out, so
// fromString has to run first; the data calls change nothing.
OracleRestoreHandler::OracleRestoreHandler(EvEvent* event) : m_event(event) {}

OracleRestoreHandler::~OracleRestoreHandler() = default;

bool OracleRestoreHandler::fromString(const QXFileHeader& header) {
  OraDBInfo info;
  // Each call replaces the earlier element, so a false result also leaves getActualFileName empty.
  m_actualFile = info.createOraElement(header.h_filename, 0, 1, 0);
  return !m_actualFile.name.empty();
}

long long& OracleRestoreHandler::writeToDataHandler(const int&, void**, long long& length) {
  return length;
}

int OracleRestoreHandler::finalizeData(const int&, void**, long long&) { return 0; }

const std::string& OracleRestoreHandler::getActualFileName() const { return m_actualFile.name; }

int OracleRestoreHandler::getType() const { return 2; }
