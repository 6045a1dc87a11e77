// PrxRestoreHandler: the abstract base of application data handlers.
//
// The Unix objects factory makes one for an item that needs one (an Oracle element), lets it read
// the item header and takes the actual file name from it before the destination is prepared. The
// factory owns the handler of the current item and deletes it when the next item starts, so the
// destructor is virtual. Reader thread only.
#ifndef KY_CLRESTORE_PRXRESTOREHANDLER_H
#define KY_CLRESTORE_PRXRESTOREHANDLER_H

#include <string>

struct QXFileHeader;

class PrxRestoreHandler {
 public:
  virtual ~PrxRestoreHandler() = default;

  // Reads the item header; true when the handler knows the item.
  virtual bool fromString(const QXFileHeader& header) = 0;
  // Hands back the length to write from *buffer (0 nothing, negative error).
  virtual long long& writeToDataHandler(const int& handle, void** buffer, long long& length) = 0;
  // Finishes the data; negative on error.
  virtual int finalizeData(const int& handle, void** buffer, long long& length) = 0;
  // Finishes the item; the answer replaces the restore object's result.
  virtual bool finalize(bool ok) { return ok; }
  // The name of the file that the item is restored to.
  virtual const std::string& getActualFileName() const = 0;
  virtual int getType() const = 0;
};

#endif  // KY_CLRESTORE_PRXRESTOREHANDLER_H
