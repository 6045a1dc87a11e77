// The suite's numbered-field message records, as used for job-manager XML blobs and the snap-job
// list of a volume restore.
//
// A record is made empty from a (group, type) pair and holds fields by id: 64-bit numbers, texts,
// nested records and lists of records. A field is set with an (index, id) pair (the index is kept
// and written, not interpreted) and read by its id. serialize and unserialize turn a record into
// text and back; docs/volume.md gives the text form. Texts in it are percent-encoded, so the
// serialized text never holds ';', '<' or '&' inside a value and can travel in the reserved
// option string. One record is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CNMessageBase {
 public:
  CNMessageBase(int group, int type) : m_group(group), m_type(type) {}
  virtual ~CNMessageBase() = default;

  int getGroup() const { return m_group; }
  int getType() const { return m_type; }

  // Replaces the fields with those of `text`. 0 on success; a positive error number when the
  // text is not a record of this group and type or is malformed (the record is then empty).
  int unserialize(const std::string& text);
  // The text of the record. 0 on success (always here). `pretty` adds line breaks.
  int serialize(std::string& text, bool pretty = false) const;

  // 1 when the field is present, else 0.
  int isSet(int id) const { return m_fields.count(id) ? 1 : 0; }

  // Readers: the field's value, or 0 / "" / null / an empty list when absent or of another kind.
  int64_t getint64(int id) const;
  std::string getstring(int id) const;
  std::shared_ptr<CNMessageBase> getobject(int id) const;
  std::vector<std::shared_ptr<CNMessageBase>> getlistobject(int id) const;

  // Setters: replace the field.
  void setint64(int index, int id, int64_t value);
  void setstring(int index, int id, const std::string& value);
  void setobject(int index, int id, const CNMessageBase& value);
  void setlistobject(int index, int id, const std::vector<std::shared_ptr<CNMessageBase>>& list);
  // Appends a record to a list field (made when absent).
  void addlistobject(int index, int id, const CNMessageBase& value);

  void clear() { m_fields.clear(); }

 private:
  struct Field {
    enum Kind { NUMBER, TEXT, OBJECT, LIST } kind = NUMBER;
    int index = 0;                                        // slot of the field in its record
    int64_t number = 0;                                   // NUMBER
    std::string text;                                     // TEXT
    std::vector<std::shared_ptr<CNMessageBase>> objects;  // OBJECT (one) or LIST
  };
  friend class CNMessageParser;

  void write(std::string& out, bool pretty, int depth) const;

  int m_group;                    // record group
  int m_type;                     // record type within the group
  std::map<int, Field> m_fields;  // fields by id
};

// Records of the job manager and of the snap-job list (group, type).
namespace Prx {
struct VolumeLevelSnapJobInfo : CNMessageBase {
  VolumeLevelSnapJobInfo() : CNMessageBase(22, 242) {}
};
struct SnapJobDetails : CNMessageBase {
  SnapJobDetails() : CNMessageBase(22, 243) {}
};
struct VolumeSizeInfo : CNMessageBase {
  VolumeSizeInfo() : CNMessageBase(22, 244) {}
};
}  // namespace Prx

namespace JobManager {
struct BkpJobDetailsXml : CNMessageBase {
  BkpJobDetailsXml() : CNMessageBase(21, 117) {}
};
struct RstJobDetailsXml : CNMessageBase {
  RstJobDetailsXml() : CNMessageBase(21, 80) {}
};
struct BlockLvlBkpJob : CNMessageBase {
  BlockLvlBkpJob() : CNMessageBase(21, 142) {}
};
struct BlockLvlVolumeInfo : CNMessageBase {
  BlockLvlVolumeInfo() : CNMessageBase(21, 302) {}
};
}  // namespace JobManager
