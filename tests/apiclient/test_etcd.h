#pragma once
// Access to the etcd server that the test scripts start (TCD_TEST_ETCD_ENDPOINT), through the
// client under test and, for writes, the etcdctl tool.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace tcd::testing {

inline std::string EtcdEndpoint() {
  const char* e = std::getenv("TCD_TEST_ETCD_ENDPOINT");
  return e ? e : "";
}

// Runs etcdctl with `args`; true when it exited with status 0.
inline bool Etcdctl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"etcdctl", "--endpoints=" + EtcdEndpoint()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = {"ETCDCTL_API=3"};
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("ETCDCTL_", 0) != 0) env_store.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "etcdctl", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool EtcdPut(const std::string& key, const std::string& value) {
  return Etcdctl({"put", key, "--", value});
}

inline bool EtcdDeletePrefix(const std::string& prefix) {
  return Etcdctl({"del", "--prefix", prefix});
}

// A text no other test run uses, for keys and metadata values.
inline std::string UniqueName() {
  std::random_device rd;
  return "t" + std::to_string(rd()) + std::to_string(rd());
}

}  // namespace tcd::testing
