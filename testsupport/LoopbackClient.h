// What every test that runs the real cloud client against the loopback cloud service sets up:
// the service hosts pointed at the loopback, the client's start parameters, the process's one
// transport, and a sync scheduler and time keeper that do nothing.
#pragma once

#include <string>

#include "cloud/Client.h"
#include "cloud/CurlProxy.h"

namespace lumo::cloudsim {
class LoopbackCloudService;
}

namespace lumo::test {

using cloudsim::LoopbackCloudService;

// The port of an "http://host:port/..." address.
std::string PortOf(const std::string& url);

// The production hosts get a name that never resolves, the test environments 127.0.0.1 on the
// service's port (settings file of the current user).
void PointCloudHostsAt(const LoopbackCloudService& service);

// Start parameters of a client whose store ("client.db3") lives in folder (ending in "/") and
// whose data and logs live in its "data" sub-folder, which is made; test environment 5.
TMClient::ClientInitParams LoopbackClientParams(const std::string& folder, TMClient::Proxy* proxy);

// The process's transport: the proxy holder keeps the first one registered.
TMClient::CurlProxy& SharedCurlProxy();

// So that no scheduled sync or time pulse runs beside a test.
class IdleSyncScheduler : public TMClient::SyncScheduler {
 public:
  void SetScheduledSyncTime(const std::string&, bool) override {}
};
class IdleTimeKeeper : public TMClient::TimeKeeper {
 public:
  void Pulse() override {}
};

}  // namespace lumo::test
