/*
 * Prepares a client for tests against a service on this machine: host and port settings, start
 * parameters and one shared proxy.
 */
#include "testsupport/LoopbackClient.h"

#include <sys/stat.h>

#include "platform/SettingsFile.h"
#include "cloudsim/LoopbackCloudService.h"

namespace lumo::test {

std::string PortOf(const std::string& url) {
  const size_t colon = url.find(':', url.find("//") + 2);
  return url.substr(colon + 1, url.find('/', colon) - colon - 1);
}

void PointCloudHostsAt(const LoopbackCloudService& service) {
  const std::string key = TMClient::CloudServiceSettings::kSettingsKey;
  for (const char* name : {"ProductionHost", "QualityHost", "DevelopmentHost"}) {
    // The .invalid domain is reserved and never resolves, so these hosts cannot be reached by
    // mistake.
    TMRVP::WriteSetting(key, name, "unused.invalid");
  }
  for (const char* name : {"SandboxAHost", "SandboxBHost", "TestHost"}) {
    TMRVP::WriteSetting(key, name, "127.0.0.1");
  }
  TMRVP::WriteSetting(key, "HttpPort", PortOf(service.EndpointUrl()));
}

TMClient::ClientInitParams LoopbackClientParams(const std::string& folder, TMClient::Proxy* proxy) {
  // The name is appended directly, so folder must end with a slash. An existing directory is fine,
  // as the result is ignored.
  mkdir((folder + "data").c_str(), 0700);
  TMClient::ClientInitParams params;
  params.dataFolder = folder + "data";
  params.logFolder = folder + "data";
  params.databaseFolder = folder;
  params.databaseName = "client.db3";
  params.deviceName = "Desk";
  params.serialNumber = "SN-1";
  params.deviceTypeIndex = 1;
  params.appVersion = "2.0.0";
  params.sourceId = "SRC";
  params.userAgentPart = "LumoStudy";
  params.environment = 5;
  params.proxy = proxy;
  return params;
}

TMClient::CurlProxy& SharedCurlProxy() {
  // Created on first use and never deleted, so the reference stays valid until the process ends.
  static TMClient::CurlProxy* proxy = new TMClient::CurlProxy();
  return *proxy;
}

}  // namespace lumo::test
