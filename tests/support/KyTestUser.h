// A Unix account that a test makes for itself (no home, no password, no login shell) and
// removes when it ends, for restores that run as a user other than root: a restore user to
// impersonate, or the identity a whole restore process runs as. Made only where the test runs
// as root and useradd works; made() says whether it exists, and why not otherwise.
#ifndef KY_TESTS_SUPPORT_KYTESTUSER_H
#define KY_TESTS_SUPPORT_KYTESTUSER_H

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "LoopDevice.h"

class KyTestUser {
 public:
  // `prefix` starts the account's name (a few letters), the process id ends it.
  explicit KyTestUser(const std::string& prefix) {
    m_name = prefix + std::to_string(::getpid() % 100000);
    if (::geteuid() != 0) {
      m_why = "needs root to make a test account";
      return;
    }
    std::string out;
    if (runProgram({"useradd", "-M", "-U", "-s", "/usr/sbin/nologin", m_name}, &out) != 0) {
      m_why = "useradd " + m_name + " failed: " + out;
      return;
    }
    const struct passwd* pw = ::getpwnam(m_name.c_str());
    if (pw == nullptr) {
      m_why = "the account " + m_name + " cannot be found after useradd";
      (void)runProgram({"userdel", m_name});
      return;
    }
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
    m_made = true;
  }
  ~KyTestUser() {
    if (m_made) (void)runProgram({"userdel", m_name});
    if (m_groupMade) (void)runProgram({"groupdel", m_groupName});
  }
  // Makes a group of its own (removed with the account) and puts the account in it as a
  // supplementary group; its gid, or -1 with why() saying why not.
  long addGroup() {
    m_groupName = m_name + "g";
    std::string out;
    if (runProgram({"groupadd", m_groupName}, &out) != 0) {
      m_why = "groupadd " + m_groupName + " failed: " + out;
      return -1;
    }
    m_groupMade = true;
    if (runProgram({"usermod", "-a", "-G", m_groupName, m_name}, &out) != 0) {
      m_why = "usermod -a -G " + m_groupName + " failed: " + out;
      return -1;
    }
    const struct group* gr = ::getgrnam(m_groupName.c_str());
    if (gr == nullptr) {
      m_why = "the group " + m_groupName + " cannot be found after groupadd";
      return -1;
    }
    return static_cast<long>(gr->gr_gid);
  }
  KyTestUser(const KyTestUser&) = delete;
  KyTestUser& operator=(const KyTestUser&) = delete;

  bool made() const { return m_made; }
  const std::string& why() const { return m_why; }
  const std::string& name() const { return m_name; }
  uid_t uid() const { return m_uid; }
  gid_t gid() const { return m_gid; }

  // Runs `argv` (no shell) as this account: its own group alone, its uid, in a child process,
  // with the test's environment less the settings and log file of the test's own environment
  // (root's files, which the account may not read). The exit status, or -1 when it could not
  // run; stdout and stderr go to `out`.
  int run(const std::vector<std::string>& argv, std::string* out) const {
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string text = *e;
      if (text.rfind("KY_SETTINGS=", 0) == 0 || text.rfind("KY_LOG_FILE=", 0) == 0) continue;
      envText.push_back(text);
    }
    std::vector<char*> envp;
    for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipes[2];
    if (::pipe(pipes) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(pipes[0]);
      ::close(pipes[1]);
      return -1;
    }
    if (child == 0) {
      ::dup2(pipes[1], 1);
      ::dup2(pipes[1], 2);
      ::close(pipes[0]);
      ::close(pipes[1]);
      const gid_t groups[1] = {m_gid};
      if (::setgroups(1, groups) != 0 || ::setgid(m_gid) != 0 || ::setuid(m_uid) != 0) _exit(126);
      ::execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    ::close(pipes[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(pipes[0], buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipes[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string m_name;        // account name
  std::string m_why;         // why it was not made
  uid_t m_uid = 0;           // its user id
  gid_t m_gid = 0;           // its own group
  bool m_made = false;       // the account exists
  std::string m_groupName;   // its supplementary group (addGroup)
  bool m_groupMade = false;  // that group exists
};

#endif  // KY_TESTS_SUPPORT_KYTESTUSER_H
