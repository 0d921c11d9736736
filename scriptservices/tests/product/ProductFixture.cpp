/*
 * Starts a client library against a loopback cloud service, signs it in through the page's own
 * createAccount call, and takes it all down again after the test. Books are written as nodes
 * straight into the store, then shown to the page as globals. Downloads pass through one
 * process-wide transport that first plays scripted progress reports, holding at each if told to,
 * and then does the real transfer. Page callbacks collect in the script array calls, which the
 * waiting helpers poll while pumping the main loop. The script function code must be defined
 * before CallAndWait is used.
 */
#include "scriptservices/tests/product/ProductFixture.h"

#include <gtest/gtest.h>

#include "cloud/external/accounts/LumoStudy.pb.h"
#include "cloud/external/accounts/Purchase.pb.h"
#include "cloudops/Product.h"
#include "cloudops/AccountWrappers.h"
#include "cloudops/ClientWrappers.h"
#include "foundation/DataNode.h"
#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/Platform.h"
#include "platform/SettingsFile.h"
#include "library/LibraryHooks.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSLibraryObjects.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptservices/JSAccount.h"
#include "scriptservices/JSCirrolink.h"
#include "scriptservices/JSProduct.h"
#include "store/Librarian.h"
#include "testsupport/LoopbackClient.h"

namespace lumo::test {
using namespace lumo::cloudsim;
namespace {

// The client is a singleton that keeps pointers to these two, so they live outside the fixture.
// TearDown sets the pointers back to null.
IdleSyncScheduler g_sync;
IdleTimeKeeper g_time;

std::unique_ptr<DataNode> Node(const std::string& name, DataNode::AttributeMap attributes) {
  return std::make_unique<DataNode>(
      name, std::make_unique<DataNode::AttributeMap>(std::move(attributes)));
}

}  // namespace

// Plays the script on the download thread, then hands over to the real transport with the same
// callback, whose own reports follow the scripted ones. An empty script goes straight to the
// transfer.
ReturnCode ScriptedProxy::chunkedDownload(const std::string& url, const TMClient::ParamMap& params,
                                          TMClient::CallbackBase& callback,
                                          TMClient::DownloadRequest& request,
                                          std::ostream& errorBody, uint64_t rangeStart,
                                          uint64_t rangeLength, const TMClient::ParamMap& headers,
                                          TMClient::DownloadWriteFn writer, void* context) {
  for (size_t i = 0;; ++i) {
    std::pair<int64_t, int64_t> report;
    {
      // The report is copied out under the lock and delivered without it, so the test thread can
      // call Sent or Allow while the callback runs.
      std::unique_lock<std::mutex> hold(m_);
      if (i >= reports_.size()) break;
      report = reports_[i];
      ++sent_;
      cv_.notify_all();
    }
    // A true return means cancel. It ends the call at once: no hold, no transfer and no hook.
    if (callback.DownloadingProgress(report.first, report.second)) {
      return ReturnCode(kReturnCode_DownloadCanceled, TM_RC_HERE);
    }
    std::unique_lock<std::mutex> hold(m_);
    // Report i may pass once allowed_ exceeds i: Allow(1) frees report 0 and holds report 1.
    // SIZE_MAX lets them all pass.
    cv_.wait(hold, [&] { return allowed_ > i; });
  }
  ReturnCode rc = CurlProxy::chunkedDownload(url, params, callback, request, errorBody, rangeStart,
                                             rangeLength, headers, writer, context);
  // Copied out so that the hook runs without the mutex. It runs whatever the transfer returned,
  // and before the caller sees that result.
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> hold(m_);
    after = after_;
  }
  if (after) after();
  return rc;
}

// To be called between downloads: a running one keeps its own index and would go on in the middle
// of the new list.
void ScriptedProxy::Script(std::vector<std::pair<int64_t, int64_t>> reports, bool hold) {
  std::lock_guard<std::mutex> lock(m_);
  reports_ = std::move(reports);
  allowed_ = hold ? 0 : SIZE_MAX;
  sent_ = 0;
}

// The count is a total since Script, not an addition to the earlier one.
void ScriptedProxy::Allow(size_t count) {
  {
    std::lock_guard<std::mutex> lock(m_);
    allowed_ = count;
  }
  cv_.notify_all();
}

void ScriptedProxy::AfterTransfer(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(m_);
  after_ = std::move(hook);
}

void ScriptedProxy::Reset() {
  Script({}, false);
  AfterTransfer(nullptr);
}

size_t ScriptedProxy::Sent() {
  std::lock_guard<std::mutex> lock(m_);
  return sent_;
}

ScriptedProxy& ProductFixture::Proxy() {
  // The process has one transport: the first one a client starts with stays.
  static auto* proxy = new ScriptedProxy();
  return *proxy;
}

// The order counts: the private home, the forgotten folders, the cloud hosts and the schedulers
// are in place before the client starts. The pump runs before the sign-in, whose answer comes back
// through a page callback.
void ProductFixture::SetUp() {
  ServiceFixture::SetUp();
  UsePrivateHome();
  TMRVP_ForgetRememberedFolders();
  Proxy().Reset();
  JSProduct::SetClock(&clock_);
  // The hook captures this fixture, so TearDown has to clear it before the fixture goes.
  TMRVU_GetLibraryHooks().refreshIndexer = [this] { ++indexerRefreshes_; };
  PointCloudHostsAt(cloud_);
  TMClient::Client* client = TMClient::Client::GetInstance();
  client->SetSyncScheduler(&g_sync);
  client->SetTimeKeeper(&g_time);
  TMClient::ClientInitParams params = LoopbackClientParams(dir_.path(), &Proxy());
  ReturnCode rc = TMRVCL_InitializeClient(params);
  ASSERT_EQ(rc.GetCode(), kReturnCode_OK) << rc.Describe();
  // TearDown runs even when SetUp stops at a failed assertion; the flag keeps it from shutting
  // down a client that did not start.
  started_ = true;
  model_.AddAccount(kEmail, kPassword, "Ada", "Lovelace");
  model_.ServeSignedIn("SetSchool", [](const CloudRequest&) {
    account::SetSchoolResponseV1 r;
    r.set_status(0);
    return CloudReply::WithPayload(r);
  });
  JSAccount::AccountInfoChanged = true;
  pump_.Start(main_, SystemClock(), std::chrono::milliseconds(1));
  SetGlobal("cirrolink", JSCirrolink::MakeObject(ctx_));
  // A null rc stands for success and becomes 1000. cb leaves out the bar when there is no second
  // argument, so a plain success is recorded as 1000 and one with text as 1000|text.
  Eval(
      "function code(rc) { return rc === null ? 1000 : rc.legacyErrorCode; }"
      "function cb(rc, extra) { calls.push(code(rc) + (extra === undefined ? '' : '|' + extra)); }");
  ASSERT_EQ(CallAndWait("cirrolink.account.createAccount(cb, {email: '" + std::string(kEmail) +
                        "', password: '" + kPassword + "'})"),
            "1000");
  ASSERT_TRUE(TMRVCL_IsSignedIn());
}

void ProductFixture::TearDown() {
  // Has to come first: a download thread still held at a report would not end, and JoinThreads
  // would wait for it.
  Proxy().Allow(SIZE_MAX);
  JoinThreads();
  pump_.Stop();
  // Runs the page calls that were still queued when the pump stopped, while the client is still
  // up.
  PumpReady();
  if (started_) TMRVCL_ShutdownClient(false);
  TMClient::Client* client = TMClient::Client::GetInstance();
  client->SetSyncScheduler(nullptr);
  client->SetTimeKeeper(nullptr);
  // The cached uids are kept per EAN outside the fixture and would otherwise carry over to a test
  // that uses the same EAN with a new store.
  for (const std::string& ean : eans_) TMClient::Product::ForgetCachedUids(ean);
  TMRVU_SetClientServices(nullptr);
  TMRVU_GetLibraryHooks().refreshIndexer = nullptr;
  JSProduct::SetClock(nullptr);
  TMRVP_ForgetRememberedFolders();
  ServiceFixture::TearDown();
}

// Writes an item node, with the product as its child, and a separate state node. The uids are a
// prefix plus the EAN, so books do not clash, and storing a book records its EAN for the cleanup
// in TearDown.
void ProductFixture::StoreBook(const Book& book) {
  eans_.push_back(book.ean);
  const std::string n = book.ean;
  DataNode item("LibraryItemV2", std::make_unique<DataNode::AttributeMap>(
                                     DataNode::AttributeMap{{"tm_uid", "i" + n},
                                                            {"tm_ean", book.ean},
                                                            {"productEan", book.ean},
                                                            {"deliveryId", "77"},
                                                            {"tm_sideloaded", "0"}}));
  auto product = Node("LibraryProductV2",
                      {{"tm_uid", "p" + n}, {"ean", book.ean}, {"publisher", "Old House"}});
  for (size_t i = 0; i < book.contributors.size(); ++i) {
    const Book::Contributor& c = book.contributors[i];
    product->AddChild("contributors",
                      Node("ContributorV1", {{"tm_uid", "ctb" + std::to_string(i) + n},
                                             {"firstName", c.firstName},
                                             {"lastName", c.lastName},
                                             {"role", c.role}}));
  }
  // The pair is created only if at least one address is set, and an empty address gets no image
  // node.
  if (!book.smallImageUrl.empty() || !book.largeImageUrl.empty()) {
    auto pair = Node("ImagePairV1", {{"tm_uid", "imgP" + n}});
    if (!book.smallImageUrl.empty())
      pair->AddChild(
          "smallImage",
          Node("ImageV1", {{"tm_uid", "imgS" + n}, {"url", book.smallImageUrl}, {"width", "60"}}));
    if (!book.largeImageUrl.empty())
      pair->AddChild(
          "largeImage",
          Node("ImageV1", {{"tm_uid", "imgL" + n}, {"url", book.largeImageUrl}, {"width", "600"}}));
    product->AddChild("image", std::move(pair));
  }
  item.AddChild("item", std::move(product));
  DataNode state("LibraryItemStateV2",
                 std::make_unique<DataNode::AttributeMap>(DataNode::AttributeMap{
                     {"tm_uid", "i" + n},
                     {"tm_ean", book.ean},
                     {"ean", book.ean},
                     {"status", std::to_string(book.status)},
                     {"tm_archivingState", std::to_string(book.archivingState)},
                     {"isDownloadable", book.isDownloadable ? "1" : "0"},
                     {"lendStatus", std::to_string(book.lendStatus)},
                     {"lendable", book.lendable ? "1" : "0"}}));
  // Without a lend id the state has no party record, whatever lendStatus says.
  if (!book.lendId.empty()) {
    state.AddChild("info", Node("LendPartyInfo", {{"tm_uid", "l" + n},
                                                  {"lendId", book.lendId},
                                                  {"user", "lender@example.org"},
                                                  {"message", "enjoy"},
                                                  {"type", "1"}}));
  }
  {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    lock->addNode(item, false);
    lock->addNode(state, false);
    ASSERT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
    // Comes after the flush, so later reads come from the written tables and not from nodes still
    // in memory.
    lock->clearCache();
  }
  // Uids looked up before the book was stored must not hide it from the Product calls that follow.
  TMClient::Product::ForgetCachedUids(book.ean);
  if (!book.title.empty()) {
    ASSERT_EQ(TMClient::Product(book.ean).SetTitles({book.title}).GetCode(), kReturnCode_OK);
  }
}

void ProductFixture::ExposeProduct(const std::string& name, const std::string& ean) {
  JSValueRef object = ProductToJSObject(TMClient::Product(ean), ctx_, false);
  SetGlobal(name, object);
}

void ProductFixture::ServeBookContent(const std::string& path, const std::string& bytes) {
  cloud_.ServeContent(path, bytes);
  // Captured by value below, because the handler is called after this function has returned.
  const std::string url = cloud_.Url(path);
  model_.ServeSignedIn("GetUrlsAndLicense", [url](const CloudRequest&) {
    account::UrlsAndLicenseResponseV1 reply;
    auto* entry = reply.add_downloadurls();
    entry->set_key("k");
    entry->set_url(url);
    reply.set_environment("prod-7");
    return CloudReply::WithPayload(reply);
  });
}

// Two results are involved: the call must return 1000, meaning it was started, and the text
// returned here is what the callbacks recorded. A call that is refused at once has to be tested
// with EvalNumber instead.
std::string ProductFixture::CallAndWait(const std::string& call) {
  Eval("calls = [];");
  EXPECT_EQ(EvalNumber("code(" + call + ")"), 1000) << call;
  WaitForCalls(1);
  // Joining and pumping once more after the first callback brings in a surplus one, which then
  // shows in the result.
  JoinThreads();
  PumpReady();
  return Calls();
}

void ProductFixture::WaitForCalls(size_t count) {
  PumpUntil([&] { return EvalNumber("calls.length") >= static_cast<double>(count); });
}

// Reads through a new Product, so a test compares the stored value and not what the page object
// holds.
std::string ProductFixture::Field(const std::string& ean, const std::string& name) {
  return TMClient::Product(ean).GetProperty(name).getString();
}

}  // namespace lumo::test
