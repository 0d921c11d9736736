/*
 * Runs one synchronization with the service and answers questions about the last one. A run signs
 * in, sends the session's request, hands the answer to the session and commits only on a 2xx
 * status; status 508 starts another round with a new request. The sync lock keeps runs apart,
 * while the global data lock is given up during network calls and state reports.
 */
#include "legacyclient/services/LockerService.h"

#include <atomic>

#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/DeviceService.h"
#include "legacyclient/services/FileHandle.h"
#include "legacyclient/services/Logger.h"
#include "legacyclient/store/DataStore.h"
#include "legacyclient/store/Device.h"
#include "legacyclient/store/SyncItem.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "LockerService";

// Cleared when a run begins and filled only after a commit, so after a failed run it is empty and
// does not show older results.
ChangeSummary gLastSummary;
// Requests and answers share the counter: the first exchange gives 1_client.xml and 2_server.xml.
std::atomic<int> gDumpCounter{1};

void Dump(const std::string& text, const char* suffix) {
  if (!ClientApi::getDumpSyncMessages()) return;
  std::string folder = ClientApi::getLogFolder();
  if (folder.empty()) folder = "./";
  FileHandle file;
  if (file.create(folder + std::to_string(gDumpCounter++) + suffix))
    file.write(text.data(), text.size());
}

}  // namespace

ReturnCode LockerService::synchronize(SyncCallback callback, void* userData, int kinds) {
  ScopedLock syncLock(CriticalSection::sync(), ScopedLock::Deferred{});
  // Tries the lock without waiting: a second caller gets 1011 at once while a run is in progress.
  if (!syncLock.tryLock()) {
    if (callback) callback(1003, 1011, 0, userData);
    return 1011;
  }
  ScopedLock data(CriticalSection::global());
  auto session = std::make_unique<SyncSession>(callback, userData, kinds);
  gLastSummary.clear();
  // Common ending once the session is under way. The data lock is released while the final state
  // is reported, so a listener does not run under it, and is taken again before the session is
  // destroyed.
  auto finish = [&](ReturnCode code, bool abort) {
    if (abort) session->abort();
    data.unlock();
    session->setState(1003, code, 0);
    data.lock();
    session.reset();
    return code;
  };
  if (!IsRegistered()) {
    data.unlock();
    if (callback) callback(1003, 1004, 0, userData);
    data.lock();
    session.reset();
    return 1004;
  }
  data.unlock();
  session->setState(1000, 0, 0);
  const ReturnCode signedIn = DeviceService::authenticate();
  if (signedIn != 1000) {
    if (callback) callback(1003, signedIn, 0, userData);
    data.lock();
    session.reset();
    return signedIn;
  }
  data.lock();
  Proxy* proxy = GetProxy();
  if (!proxy) return finish(1004, false);

  for (int refreshes = 0;; ++refreshes) {
    std::string request;
    session->newRequest().write(request);
    Dump(request, "_client.xml");
    data.unlock();
    session->setState(1001, 0, 0);
    data.lock();
    std::string url, host;
    // Read again in each round under the data lock; the copies in url and host are then used
    // without it.
    GetServiceEndpoint(1, url, host);
    data.unlock();
    std::string answer;
    // The lock is free during the exchange, so other threads can use the library while this one
    // waits.
    const ReturnCode sent = proxy->syncML(url, host, request, answer);
    data.lock();
    if (sent != 1000) return finish(sent, true);
    Dump(answer, "_server.xml");
    data.unlock();
    session->setState(1002, 0, 0);
    data.lock();
    session->handleResponse(answer);
    SyncResponse* response = session->getResponse();
    // Status 0 stands for an answer that yielded no response object and ends as 1012 below.
    const int status = response ? response->getStatus() : 0;
    if (status == 401) return finish(1002, true);
    if (status == 508) {
      // Limits the rounds: with a limit of 3, two refresh requests are followed and the third ends
      // the run with 1020.
      if (refreshes + 1 >= kMaxRefreshRounds) {
        LogEvent(kLogError, "CLIENTAPI", "LockerService::synchronize", kSource, __LINE__,
                 "The service kept asking for a refresh (%d rounds)", refreshes + 1);
        return finish(1020, true);
      }
      continue;
    }
    if (status < 200 || status > 299) {
      // Nothing is committed: the anchors stay and every change is sent again next time.
      LogEvent(kLogError, "CLIENTAPI", "LockerService::synchronize", kSource, __LINE__,
               "Synchronization answer not usable (status %d); nothing committed", status);
      return finish(status == 0 ? 1012 : 1006, true);
    }
    session->commit();
    // Copied before finish destroys the session that owns the summary.
    if (const ChangeSummary* summary = session->getChangeSummary()) gLastSummary = *summary;
    return finish(1000, false);
  }
}

ReturnCode HasPendingSyncItems(bool& pending) {
  // When not registered, the output is left untouched, so read it only after 1000.
  if (!IsRegistered()) return 1004;
  int64_t count = 0;
  SyncItem::count(count);
  pending = count > 0;
  return 1000;
}

ReturnCode GetLastSyncTime(int64_t& time) {
  if (!IsRegistered()) return 1004;
  time = Device::getLastSync();
  return 1000;
}

ReturnCode GetLastSyncSummary(ChangeSummary& summary) {
  summary = gLastSummary;
  return 1000;
}

}  // namespace TMClient_1_0
