// FSRestoreSolrDBFile: the restore object of a regular file of a Solr restore. It writes the file
// as FsRestoreFile does and, for an index metadata file restored in place to a single-node Solr
// database, has the index take its metadata from the file and then removes the file.
// Reader thread, one item.
#ifndef KY_CLRESTORE_FSRESTORESOLRDBFILE_H
#define KY_CLRESTORE_FSRESTORESOLRDBFILE_H

#include "FsRestoreFile.h"
#include "foundation/CZuError.h"

class FSRestoreSolrDBFile : public FsRestoreFile {
 public:
  // `header` is kept (not owned) and read at close.
  FSRestoreSolrDBFile(QXFileHeader* header, RestoreObjectHost* factory);
  ~FSRestoreSolrDBFile() override;

  // 1 for an item the object decided to skip; 0 when the file's close fails or the metadata
  // update fails; 1 otherwise.
  int closeObject() override;
  // Updates the index metadata from the restored file when it is a metadata file (kind 3) of an
  // in-place restore; success for every other item.
  virtual CZuError CheckAndUpdateMetadata();

 private:
  QXFileHeader* m_header;  // the item's header, not owned
};

#endif  // KY_CLRESTORE_FSRESTORESOLRDBFILE_H
