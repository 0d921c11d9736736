// A started client library signed in to the loopback cloud service, books stored the way sync
// stores them, and a transport whose downloads a test can script and hold.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CurlProxy.h"
#include "scriptbridge/JSMainLoop.h"
#include "scriptservices/tests/objects/ServiceFixture.h"
#include "testsupport/FakeClock.h"
#include "cloudsim/LoopbackAccountModel.h"
#include "cloudsim/LoopbackCloudService.h"

namespace lumo::test {
using cloudsim::CloudReply;
using cloudsim::CloudRequest;
using cloudsim::LoopbackCloudService;
using cloudsim::LoopbackAccountModel;
using cloudsim::HttpResponse;
using cloudsim::HttpRequest;

// The real transport, with reports of its own in front of a download's and a hook after it.
class ScriptedProxy : public TMClient::CurlProxy {
 public:
  ReturnCode chunkedDownload(const std::string& url, const TMClient::ParamMap& params,
                             TMClient::CallbackBase& callback, TMClient::DownloadRequest& request,
                             std::ostream& errorBody, uint64_t rangeStart, uint64_t rangeLength,
                             const TMClient::ParamMap& headers, TMClient::DownloadWriteFn writer,
                             void* context) override;

  // (total, done) reports sent before the transfer; with hold, report n waits for Allow(n + 1).
  void Script(std::vector<std::pair<int64_t, int64_t>> reports, bool hold);
  void Allow(size_t count);
  // Runs on the download thread once the transfer is done.
  void AfterTransfer(std::function<void()> hook);
  void Reset();
  // Reports sent so far (the one held included).
  size_t Sent();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<int64_t, int64_t>> reports_;
  size_t allowed_ = SIZE_MAX;
  size_t sent_ = 0;
  std::function<void()> after_;
};

class ProductFixture : public ServiceFixture {
 protected:
  static constexpr const char* kEmail = "reader@example.org";
  static constexpr const char* kPassword = "correct horse battery";

  void SetUp() override;
  void TearDown() override;

  struct Book {
    std::string ean;
    std::string title = "Moby Dick";
    int32_t status = 1;  // active
    int32_t archivingState = 0;
    bool isDownloadable = true;
    int32_t lendStatus = 0;
    bool lendable = false;
    std::string lendId;  // a lend offer's party record when set
    struct Contributor {
      std::string firstName, lastName, role;
    };
    std::vector<Contributor> contributors;
    std::string smallImageUrl, largeImageUrl;  // a stored image each when set
  };
  void StoreBook(const Book& book);
  // A page global `name` holding the Product object of the EAN.
  void ExposeProduct(const std::string& name, const std::string& ean);
  // Serves the book's content and answers its download request with its address.
  void ServeBookContent(const std::string& path, const std::string& bytes);
  // Page call cb(rc, extra) records "code[|extra]" in calls.
  std::string CallAndWait(const std::string& call);
  void WaitForCalls(size_t count);
  std::string Field(const std::string& ean, const std::string& name);

  static ScriptedProxy& Proxy();

  FakeClock clock_{FakeClock::Mode::kManual};
  TempDir dir_;
  LoopbackCloudService cloud_;
  LoopbackAccountModel model_{cloud_};
  JSPendingCallPump pump_;
  std::atomic<int> indexerRefreshes_{0};
  std::vector<std::string> eans_;
  bool started_ = false;
};

}  // namespace lumo::test
