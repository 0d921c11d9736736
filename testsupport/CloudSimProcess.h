// tm-cloudsim as a child process of a test: started over a data folder, its ready line read
// (bounded), stopped with SIGTERM or killed with SIGKILL, and started again on the same port.
//
//   lumo::test::CloudSimProcess service(LUMO_TM_CLOUDSIM, dir.File("service"));
//   ASSERT_TRUE(service.Start()) << service.error();
//   ... service.host(), service.demoPassword() ...
//   service.Kill();
//   ASSERT_TRUE(service.Start());  // same data folder, same ports
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace lumo::test {

class CloudSimProcess {
 public:
  CloudSimProcess(std::string program, std::string dataFolder,
                  std::vector<std::string> extraArgs = {});
  ~CloudSimProcess();
  CloudSimProcess(const CloudSimProcess&) = delete;
  CloudSimProcess& operator=(const CloudSimProcess&) = delete;

  // Starts the program and waits (at most `limit`) for its ready line; a restart reuses the
  // ports of the first start. False with error() when it does not come up.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGTERM, then waits for the exit (SIGKILL after `limit`). True when it exited by itself.
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGKILL, and waits for it to be gone.
  void Kill();
  bool running() const { return pid_ > 0; }

  const std::string& error() const { return error_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& host() const { return host_; }  // "127.0.0.1:<port>"
  // The plain-http host of the product-data page and analytics (host() without --tls).
  const std::string& plainHost() const { return plainHost_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& caFile() const { return caFile_; }
  uint16_t port() const { return port_; }
  uint16_t sntpPort() const { return sntpPort_; }
  const std::string& demoEmail() const { return demoEmail_; }
  const std::string& demoPassword() const { return demoPassword_; }
  const std::string& dataFolder() const { return dataFolder_; }
  // What the program wrote to its standard error so far (kept in a file of the data folder).
  std::string StandardError() const;

 private:
  void Reap();

  std::string program_, dataFolder_;
  std::vector<std::string> extraArgs_;
  pid_t pid_ = -1;
  std::string error_, endpoint_, host_, plainHost_, scheme_, caFile_, demoEmail_, demoPassword_;
  uint16_t port_ = 0, plainPort_ = 0, sntpPort_ = 0;
};

}  // namespace lumo::test
