/*
 * Answers the legacy library's HTTP requests from one handler: the sign-in path gets a stored
 * reply, a body without "<SyncML" goes to the form handler, and the rest gets the script's answer
 * or one that AcceptAll builds from the request. The request is read by plain text search, not by
 * an XML parser, so the answer depends on how the client spells and orders its tags. The handler,
 * setters and record getters share one mutex, so a test can change answers or read records while
 * the server runs. Scripts and form handlers run with that mutex held: they may call AcceptAll,
 * but not a setter or getter, which would lock it again.
 */
#include "testsupport/LoopbackSyncMLService.h"

#include <algorithm>
#include <map>

#include "legacyclient/services/ReturnCodes.h"

namespace lumo::test {
namespace {

// Every top-level block of one element in text, in order.
std::vector<std::string> Blocks(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  // The tag is matched with its ">", so a search for Sync passes over SyncBody, and a tag that
  // carries attributes is not found.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const size_t end = text.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end + close.size() - at));
    at = end + close.size();
  }
  return out;
}

}  // namespace

// server_ is the last member, so the mutex, the answers and the records that Handle uses exist
// before a request can arrive, and the port is known when the body runs.
LoopbackSyncMLService::LoopbackSyncMLService()
    : server_([this](const HttpRequest& r) { return Handle(r); }) {
  TMClient_1_0::ServiceEndpointSettings settings;
  settings.schemeOverride = "http";
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  settings.accountHost = settings.syncHost = settings.communityHost = settings.deliveryHost = host;
  settings.curatedHost = settings.storeLocatorHost = settings.educationHost =
      settings.accessCodeHost = host;
  TMClient_1_0::ApplyServiceEndpointSettings(settings);
}

std::string LoopbackSyncMLService::HostAndPort() const {
  return "127.0.0.1:" + std::to_string(server_.port());
}

void LoopbackSyncMLService::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(m_);
  script_ = std::move(script);
}

void LoopbackSyncMLService::SetSignIn(std::string answer, bool cookie) {
  std::lock_guard<std::mutex> lock(m_);
  signIn_ = std::move(answer);
  cookie_ = cookie;
}

void LoopbackSyncMLService::SetFormHandler(
    std::function<HttpResponse(const HttpRequest&)> handler) {
  std::lock_guard<std::mutex> lock(m_);
  forms_ = std::move(handler);
}

std::vector<HttpRequest> LoopbackSyncMLService::FormRequests() {
  std::lock_guard<std::mutex> lock(m_);
  // A copy made under the lock, which the caller can read while further requests are recorded.
  return formRequests_;
}

std::vector<std::string> LoopbackSyncMLService::SyncRequests() {
  std::lock_guard<std::mutex> lock(m_);
  return requests_;
}

std::vector<SyncMLChange> LoopbackSyncMLService::ReceivedChanges() {
  std::lock_guard<std::mutex> lock(m_);
  return received_;
}

std::string LoopbackSyncMLService::Between(const std::string& text, const std::string& open,
                                           const std::string& close) {
  const size_t a = text.find(open);
  if (a == std::string::npos) return {};
  // The search for close starts behind open, so an equal closing tag earlier in the text is not
  // taken. In "<a>x</a>", a is 0 and b is 4, which leaves 4 - 0 - 3 = 1 character, "x".
  const size_t b = text.find(close, a + open.size());
  if (b == std::string::npos) return {};
  return text.substr(a + open.size(), b - a - open.size());
}

// Takes no lock itself, though it changes received_ and nextServerId_: Handle holds m_ around the
// call.
std::string LoopbackSyncMLService::AcceptAll(const std::string& request) {
  const std::string body = Between(request, "<SyncBody>", "</SyncBody>");
  std::vector<std::string> stores;
  // Keeps stores in the order first seen, alerts before syncs, and drops empty and repeated names,
  // so a store with both an Alert and a Sync is answered once.
  auto addStore = [&](const std::string& store) {
    if (!store.empty() && std::find(stores.begin(), stores.end(), store) == stores.end())
      stores.push_back(store);
  };
  for (const std::string& alert : Blocks(body, "Alert"))
    addStore(Between(alert, "<Target><LocURI>", "</LocURI>"));
  std::map<std::string, std::string> syncs, maps;
  for (const std::string& sync : Blocks(body, "Sync")) {
    const std::string store = Between(sync, "<Target><LocURI>", "</LocURI>");
    addStore(store);
    syncs[store] = sync;
  }
  for (const std::string& map : Blocks(body, "Map"))
    maps[Between(map, "<Target><LocURI>", "</LocURI>")] = map;

  std::string text =
      "<SyncML><SyncHdr><SessionID>" + Between(request, "<SessionID>", "</SessionID>") +
      "</SessionID></SyncHdr><SyncBody>"
      "<Status><CmdID>1</CmdID><MsgRef>0</MsgRef><CmdRef>0</CmdRef><Cmd>SyncHdr</Cmd><Data>200</Data>"
      "</Status>";
  for (const std::string& store : stores) {
    // The Alert status names the store the statuses after it belong to.
    text += "<Status><Cmd>Alert</Cmd><TargetRef>" + store + "</TargetRef><Data>200</Data></Status>";
    if (auto sync = syncs.find(store); sync != syncs.end()) {
      text += "<Status><Cmd>Sync</Cmd><Data>200</Data></Status>";
      const std::string& block = sync->second;
      std::vector<std::pair<size_t, std::string>> commands;
      for (const char* name : {"Add", "Replace", "Delete"}) {
        // A command counts only when CmdID follows its tag directly.
        const std::string open = std::string("<") + name + "><CmdID>";
        for (size_t at = block.find(open); at != std::string::npos; at = block.find(open, at + 1)) {
          commands.push_back({at, name});
        }
      }
      // The commands were collected by name, so the sort by offset brings back document order:
      // Adds at 40 and 150 and a Delete at 90 arrive as 40, 150, 90 and leave as 40, 90, 150.
      // Statuses, server ids and recorded changes all follow that order.
      std::sort(commands.begin(), commands.end());
      for (const auto& [at, name] : commands) {
        const std::string command = block.substr(at, block.find("</" + name + ">", at) - at);
        SyncMLChange change{store, name, Between(command, "<Source><LocURI>", "</LocURI>"),
                            Between(command, "<Data>", "</Data>")};
        std::string target = Between(command, "<Target><LocURI>", "</LocURI>");
        // An Add gets a new server id, "srv-1", then "srv-2"; the counter runs on across requests,
        // so ids do not repeat within one service. A Replace or Delete gets back the target it
        // named.
        if (name == "Add") target = "srv-" + std::to_string(nextServerId_++);
        text += "<Status><CmdRef>" + Between(command, "<CmdID>", "</CmdID>") + "</CmdRef><Cmd>" +
                name + "</Cmd><SourceRef>" + change.localId + "</SourceRef><TargetRef>" + target +
                "</TargetRef><Data>" + (name == "Add" ? "201" : "200") + "</Data></Status>";
        // Moved only after the status text has used change.localId.
        received_.push_back(std::move(change));
      }
    }
    if (maps.count(store)) {
      text += "<Status><Cmd>Map</Cmd><TargetRef>" + store + "</TargetRef><Data>200</Data></Status>";
    }
  }
  return text + "<Final/></SyncBody></SyncML>";
}

HttpResponse LoopbackSyncMLService::Handle(const HttpRequest& r) {
  std::lock_guard<std::mutex> lock(m_);
  if (r.path == "/services/service.aspx") {
    HttpResponse reply = HttpResponse::Text(200, signIn_, "text/xml");
    if (cookie_) reply.headers.push_back({"Set-Cookie", "pds_sess=abc; Path=/"});
    return reply;
  }
  // Form requests are recorded even when no handler is set and they are answered with 404.
  if (r.body.find("<SyncML") == std::string::npos) {
    formRequests_.push_back(r);
    return forms_ ? forms_(r) : HttpResponse::Text(404, "no such service");
  }
  requests_.push_back(r.body);
  if (script_) return script_(r.body);
  return HttpResponse::Text(200, AcceptAll(r.body), "text/xml");
}

}  // namespace lumo::test
