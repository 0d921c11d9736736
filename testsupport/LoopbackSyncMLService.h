// The older sync service on a loopback HTTP server, for the legacy client library: the sign-in
// form sets the session cookie, and the SyncML endpoint answers with the test's script or, by
// default, accepts every change a request carries (an Alert status per store, a Sync status
// and a success status for each Add, Replace and Delete, and a success for each Map).
// Constructing it points every endpoint of the legacy library at it; form requests of the other
// services (anything that is neither the sign-in nor a SyncML document) go to the form handler.
//
//   lumo::test::LoopbackSyncMLService service;
//   ASSERT_EQ(TMClient_1_0::LockerService::synchronize(nullptr, nullptr, 31), 1000);
//   EXPECT_EQ(service.ReceivedChanges().size(), 3u);
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cloudsim/LoopbackHttpServer.h"

namespace lumo::test {
using cloudsim::HttpRequest;
using cloudsim::HttpResponse;
using cloudsim::LoopbackHttpServer;

// One change of a request that the default answer accepted.
struct SyncMLChange {
  std::string store;    // "uri://.../store/bookmarks"
  std::string command;  // "Add", "Replace" or "Delete"
  std::string localId;  // the item's Source LocURI
  std::string data;     // the item's Data element text
};

class LoopbackSyncMLService {
 public:
  using Script = std::function<HttpResponse(const std::string& request)>;

  LoopbackSyncMLService();
  LoopbackSyncMLService(const LoopbackSyncMLService&) = delete;
  LoopbackSyncMLService& operator=(const LoopbackSyncMLService&) = delete;

  // "127.0.0.1:port" of the service (plain http).
  std::string HostAndPort() const;
  // An empty script brings the default answer back.
  void SetScript(Script script);
  void SetSignIn(std::string answer, bool cookie);
  // An empty handler answers form requests with 404.
  void SetFormHandler(std::function<HttpResponse(const HttpRequest&)> handler);
  std::vector<HttpRequest> FormRequests();
  std::vector<std::string> SyncRequests();
  std::vector<SyncMLChange> ReceivedChanges();

  // The default answer to one request; records what it accepted.
  std::string AcceptAll(const std::string& request);

  // The text between the first open and the next close after it; empty when absent.
  static std::string Between(const std::string& text, const std::string& open,
                             const std::string& close);

 private:
  HttpResponse Handle(const HttpRequest& r);

  std::mutex m_;
  std::string signIn_ =
      "<engineResponse><stateData><data name=\"success\">1</data><data name=\"signedIn\">1</data></stateData>"
      "</engineResponse>";
  bool cookie_ = true;
  Script script_;
  std::function<HttpResponse(const HttpRequest&)> forms_;
  std::vector<HttpRequest> formRequests_;
  std::vector<std::string> requests_;
  std::vector<SyncMLChange> received_;
  int nextServerId_ = 1;
  LoopbackHttpServer server_;  // last: stops before the state above goes
};

}  // namespace lumo::test
