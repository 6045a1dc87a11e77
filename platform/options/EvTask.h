// The task of a job: job options by numeric id and the job's XML options, read from the job file
// (KyJobFile). Getters answer 0 when the option was read (output set) and non-zero when it is
// missing (KY_TASK_ERR_MISSING) or malformed (KY_TASK_ERR_MALFORMED), leaving the output
// untouched. Objects are cheap and read the current file. Any thread.
#ifndef KY_PLATFORM_OPTIONS_EVTASK_H
#define KY_PLATFORM_OPTIONS_EVTASK_H

#include <string>
#include <vector>

constexpr int KY_TASK_ERR_MISSING = 1;
constexpr int KY_TASK_ERR_MALFORMED = 2;

class EvTask {
 public:
  explicit EvTask(long long jobId) : m_jobId(jobId) {}
  virtual ~EvTask() = default;

  long long getJobId() const { return m_jobId; }

  int getOptionString(unsigned int id, std::string& value, void* reserved = nullptr) const;
  // A list option: every value of the id, in file order (at least one).
  int getOptionString(unsigned int id, std::vector<std::string>& values,
                      void* reserved = nullptr) const;
  // 32-bit integers; a value outside the range of int is malformed.
  int getOptionInt(unsigned int id, int& value, void* reserved = nullptr) const;
  int getOptionInt64(unsigned int id, long long& value, void* reserved = nullptr) const;
  int getOptionBool(unsigned int id, bool& value, void* reserved = nullptr) const;

  // The job's XML options ("xmlOptions").
  int getXMLOptions(std::string& xml) const;

  // Task values; 0 when the job file does not give them.
  unsigned long getAppTypeId() const;       // "appTypeId"
  unsigned long getSourceClientId() const;  // "sourceClientId"
  // The point in time ("toTime", Unix seconds; 0 = now) and the destination instance
  // ("destinationInstanceId"): status as the option getters give it.
  int getToTime(long long& value) const;
  int getDestinationInstanceId(unsigned long long& value) const;

 private:
  int read(const std::string& key, std::string& value) const;
  unsigned long long number(const char* name) const;

  long long m_jobId;  // the job
};

// The restore task of a job. The extra constructor arguments are accepted for the callers and
// recorded; `fetchContent` says whether the task's content was asked for.
class EvRstTask : public EvTask {
 public:
  EvRstTask(long long jobId, int kind = 0, void* context = nullptr, bool flag = false,
            bool fetchContent = false)
      : EvTask(jobId),
        m_kind(kind),
        m_context(context),
        m_flag(flag),
        m_fetchContent(fetchContent) {}

  bool getFetchContent() const { return m_fetchContent; }
  int getKind() const { return m_kind; }
  void* getContext() const { return m_context; }
  bool getFlag() const { return m_flag; }

 private:
  int m_kind;           // recorded
  void* m_context;      // recorded, not used
  bool m_flag;          // recorded
  bool m_fetchContent;  // whether the content was asked for
};

// The administrative task of a job (the path map of mapped restores is read through it).
class EvAdmTask : public EvTask {
 public:
  explicit EvAdmTask(long long jobId) : EvTask(jobId) {}
};

#endif  // KY_PLATFORM_OPTIONS_EVTASK_H
