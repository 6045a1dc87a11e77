// OracleRestoreHandler: the application data handler of an Oracle element. It finds the actual
// file of the element through the Oracle library and passes data through unchanged.
// Reader thread, one item.
#ifndef KY_CLRESTORE_ORACLERESTOREHANDLER_H
#define KY_CLRESTORE_ORACLERESTOREHANDLER_H

#include <string>

#include "PrxRestoreHandler.h"
#include "appsvc/OraDBInfo.h"

class EvEvent;

class OracleRestoreHandler : public PrxRestoreHandler {
 public:
  // Keeps `event` (not owned).
  explicit OracleRestoreHandler(EvEvent* event);
  ~OracleRestoreHandler() override;

  // Asks the Oracle library for the element of h_filename; true when it names a file.
  bool fromString(const QXFileHeader& header) override;
  // `length` itself, unchanged; the buffer is not touched.
  long long& writeToDataHandler(const int& handle, void** buffer, long long& length) override;
  // 0.
  int finalizeData(const int& handle, void** buffer, long long& length) override;
  const std::string& getActualFileName() const override;
  // 2.
  int getType() const override;

 private:
  OraElement m_actualFile;            // the element found by fromString
  [[maybe_unused]] EvEvent* m_event;  // the factory's event sink, kept for its log lines
};

#endif  // KY_CLRESTORE_ORACLERESTOREHANDLER_H
