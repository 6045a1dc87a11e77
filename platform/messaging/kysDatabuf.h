// A message payload as the session's senders take it: a data pointer and a length in bytes.
//
// The buffer never owns or frees its data. kysDatabuf_v2 adds what a received message needs.
#ifndef KY_PLATFORM_MESSAGING_KYSDATABUF_H
#define KY_PLATFORM_MESSAGING_KYSDATABUF_H

class kysDatabuf {
 public:
  kysDatabuf() = default;
  // A buffer lending `data` of `length` bytes.
  kysDatabuf(char* data, unsigned long length) : m_data(data), m_length(length) {}
  virtual ~kysDatabuf() = default;
  kysDatabuf(const kysDatabuf&) = default;
  kysDatabuf& operator=(const kysDatabuf&) = default;

  // Lends storage to the buffer: the record to send, or room for a received record. Not owned.
  virtual void setExternalBuffer(char* data, unsigned long length) {
    m_data = data;
    m_length = length;
  }
  // The data: the lent storage, or the decoded record after a receive.
  char* getDataBuffer() const { return m_data; }
  // The length in bytes of the data (0 for an empty buffer).
  unsigned long getValidLen() const { return m_length; }

 protected:
  char* m_data = nullptr;      // the record or storage the buffer points at, never owned
  unsigned long m_length = 0;  // its length in bytes
};

#endif  // KY_PLATFORM_MESSAGING_KYSDATABUF_H
