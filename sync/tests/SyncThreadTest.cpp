// The sync thread and the client's entry points: queued masks served together, callbacks and
// their results, shutdown, the synchronous sync and the full resynchronisation.
#include <gtest/gtest.h>

#include <thread>

#include "sync/ClientSync.h"
#include "sync/tests/SyncTestSupport.h"
#include "testsupport/WaitUntil.h"

namespace TMClient::test {
namespace {

std::vector<int> CategoryTypes(const tmsync::SyncRequestV1& r) {
  std::vector<int> out;
  for (const auto& c : r.category()) out.push_back(c.categorytype());
  return out;
}

// Holds the first exchange on its way until released.
class Gate {
 public:
  // exchange returns the old value, so the first call alone finds false and stops; later exchanges
  // pass straight through. The hook runs on the thread that sends and uses this gate, so the gate
  // must outlive a sync still under way.
  void Arm(HookedTransport& t) {
    t.beforeSend = [this] {
      if (passed_.exchange(true)) return;
      entered_.Set();
      open_.Wait();
    };
  }
  void WaitEntered() { entered_.Wait(); }
  void Open() { open_.Set(); }

 private:
  std::atomic<bool> passed_{false};
  lumo::Event entered_{true, false};
  lumo::Event open_{true, false};
};

class SyncThreadTest : public SyncFixture {
 protected:
  void TearDown() override {
    // A test that ends early may leave an exchange held in the hook. It is let go first, since the
    // service is destroyed next and its thread could not finish.
    gate_.Open();
    SyncFixture::TearDown();
  }
  // Hides the fixture's Sync(mask): here Sync() makes the client's entry point over the fixture's
  // service.
  ClientSync Sync() { return ClientSync(client_, service_.get()); }
  Gate gate_;
};

// The gate holds the first sync after its request is built, so the two later masks cannot join it.
// The next sync takes both: 7 | 128 = 135 gives one request for categories 1, 0, 2 and 9, and both
// callbacks get its result in the order they were queued.
TEST_F(SyncThreadTest, RequestsQueuedDuringASyncAreServedTogetherByTheNextOne) {
  StartAll(true);
  gate_.Arm(transport_);
  std::vector<std::string> order;
  RecordingCallback first("first", &order), metadata("metadata", &order),
      library("library", &order);
  ASSERT_EQ(service_->QueueSyncRequest(&first, DS_BOOKMARK).Code(), 1000);
  gate_.WaitEntered();
  EXPECT_TRUE(service_->IsBusy());
  service_->QueueSyncRequest(&metadata, 7);
  service_->QueueSyncRequest(&library, 128);
  gate_.Open();
  // The last one queued, so the log shared by the three callbacks is complete once this is set.
  library.done.Wait();

  auto requests = model_.SyncRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(CategoryTypes(requests[0]), (std::vector<int>{0}));
  EXPECT_EQ(CategoryTypes(requests[1]), (std::vector<int>{1, 0, 2, 9}));
  EXPECT_EQ(order, (std::vector<std::string>{"first:1000", "metadata:1000", "library:1000"}));
}

// A result of true means stop. It ends the round and is passed on, so pc is not asked. With no
// callbacks nobody can ask to stop, and the result is false.
TEST_F(SyncThreadTest, ProgressStopsAtTheFirstCallbackThatAsksToStop) {
  struct Progress : CallbackBase {
    Progress(bool stop, int* calls) : stop(stop), calls(calls) {}
    bool DownloadingProgress(int64_t, int64_t) override {
      ++*calls;
      return stop;
    }
    bool stop;
    int* calls;
  };
  int a = 0, b = 0, c = 0;
  Progress pa(false, &a), pb(true, &b), pc(false, &c);
  TMInternal::SyncService::AsyncCallback all({&pa, &pb, &pc});
  EXPECT_TRUE(all.DownloadingProgress(10, 5));
  EXPECT_EQ(std::vector<int>({a, b, c}), (std::vector<int>{1, 1, 0}));
  TMInternal::SyncService::AsyncCallback none({});
  EXPECT_FALSE(none.DownloadingProgress(10, 5));
}

// Whether the thread takes the two masks in one sync or in two is left open; either way each
// callback ends with 1021, so the test waits for both.
TEST_F(SyncThreadTest, ANetworkStopReachesEveryServedCallback) {
  StartAll(true);
  client_->StopNetwork();
  gate_.Arm(transport_);
  RecordingCallback a("a"), b("b");
  service_->QueueSyncRequest(&a, 7);
  service_->QueueSyncRequest(&b, 128);
  a.done.Wait();
  b.done.Wait();
  EXPECT_EQ(a.results, std::vector<int>{1021});
  EXPECT_EQ(b.results, std::vector<int>{1021});
  client_->StartNetwork();
}

TEST_F(SyncThreadTest, ShutdownFinishesTheRunningSyncAndDropsTheQueuedOnes) {
  StartAll(true);
  gate_.Arm(transport_);
  RecordingCallback running("running"), queued("queued");
  service_->QueueSyncRequest(&running, DS_BOOKMARK);
  gate_.WaitEntered();
  service_->QueueSyncRequest(&queued, DS_ANNOTATION);
  // Shutdown waits for the running sync, which is held at the gate, so it needs a thread of its
  // own.
  std::thread stopper([&] { service_->Shutdown(); });
  // The gate may open only after the shutdown has begun; otherwise the running sync could end and
  // the queued one be served first.
  EXPECT_TRUE(lumo::test::WaitUntil(
      [&] { return service_->GetState() == TMInternal::SYNCSTATE_SHUTTINGDOWN; },
      std::chrono::seconds(30), "the service to start shutting down"));
  gate_.Open();
  stopper.join();
  EXPECT_EQ(running.results, std::vector<int>{1000});
  EXPECT_TRUE(queued.results.empty());
  EXPECT_EQ(model_.SyncRequests().size(), 1u);
  EXPECT_EQ(service_->GetState(), TMInternal::SYNCSTATE_UNINITIALIZED);
}

TEST_F(SyncThreadTest, PendingCategoriesAreTakenOnceAndAnEmptyMaskCompletesAtOnce) {
  StartAll(true);
  ClientSync sync = Sync();
  RecordingCallback empty("empty");
  EXPECT_EQ(sync.SyncPendingCategories(&empty).Code(), 1000);
  // Read without waiting: with nothing pending, the callback is called before the method returns.
  EXPECT_EQ(empty.results, std::vector<int>{1000});
  EXPECT_FALSE(service_->IsBusy());

  client_->AddPendingCategories(DS_ANNOTATION | DS_LIBRARYOBJECT);
  RecordingCallback pending("pending");
  EXPECT_EQ(sync.SyncPendingCategories(&pending).Code(), 1000);
  // Checked before waiting for the sync to end: the categories are taken when it is queued.
  EXPECT_FALSE(client_->HasPendingCategories());
  pending.done.Wait();
  EXPECT_EQ(CategoryTypes(LastRequest()), (std::vector<int>{1, 9}));

  RecordingCallback never("never");
  EXPECT_EQ(sync.SyncLite(&never).Code(), 1000);
  EXPECT_TRUE(never.results.empty());
}

// A sync of one datastore leaves the pending bookmark category in place; the full mask covers it
// and clears it.
TEST_F(SyncThreadTest, SynchronizeWaitsForItsOwnResultAndEmptiesPendingOnlyForAll) {
  StartAll(true);
  ClientSync sync = Sync();
  client_->AddPendingCategories(DS_BOOKMARK);
  EXPECT_EQ(sync.Synchronize(nullptr, 128).Code(), 1000);
  EXPECT_TRUE(client_->HasPendingCategories());
  EXPECT_EQ(sync.Synchronize(nullptr, 1023).Code(), 1000);
  EXPECT_FALSE(client_->HasPendingCategories());
  EXPECT_EQ(model_.SyncRequests().size(), 2u);
}

TEST_F(SyncThreadTest, ConcurrentSynchronousSyncsEachGetTheirOwnResult) {
  StartAll(true);
  gate_.Arm(transport_);
  cloud_.Enqueue("sync", lumo::cloudsim::CloudReply::WithError("SI9999", "refused"));
  ClientSync sync = Sync();
  ReturnCode firstResult, secondResult;
  std::thread first([&] { firstResult = sync.Synchronize(nullptr, DS_BOOKMARK); });
  // The second sync starts once the first is on its way, so the single canned error is sure to go
  // to the first.
  gate_.WaitEntered();
  std::thread second([&] { secondResult = sync.Synchronize(nullptr, DS_ANNOTATION); });
  gate_.Open();
  first.join();
  second.join();
  EXPECT_TRUE(firstResult.IsError());
  EXPECT_EQ(secondResult.Code(), 1000);
  auto requests = model_.SyncRequests();
  ASSERT_EQ(requests.size(), 1u);  // the first exchange got the canned error
  EXPECT_EQ(CategoryTypes(requests[0]), (std::vector<int>{1}));
}

// The caller's callback is destroyed while the exchange is still held at the gate. The completion
// that follows, once the gate opens, must therefore not reach through to it.
TEST_F(SyncThreadTest, ShutdownEndsTheSynchronousWaitAndTheLateCompletionIsHarmless) {
  StartAll(true);
  gate_.Arm(transport_);
  ClientSync sync = Sync();
  ReturnCode result;
  {
    auto caller = std::make_unique<RecordingCallback>("caller");
    std::thread waiting([&] { result = sync.Synchronize(caller.get(), DS_BOOKMARK); });
    gate_.WaitEntered();
    client_->ClientShutdownEvent().Set();
    waiting.join();
  }  // the caller's callback is gone before the sync completes
  EXPECT_EQ(result.Code(), 1011);
  EXPECT_EQ(result.GetInfoText(), "Client shutting down...");
  gate_.Open();
  service_->Shutdown();
  client_->ClientShutdownEvent().Reset();
}

TEST_F(SyncThreadTest, FullResyncRefusesWhileBusyAndRefillsTheLibraryKeepingLocalWork) {
  StartAll(true);
  ClientSync sync = Sync();
  tmsync::BookMarkV1 remote;
  remote.set_ean("9780000000011");
  remote.set_created(1);
  model_.Put(account, tmsync::BOOKMARK, "B1", remote);
  ASSERT_EQ(sync.Synchronize(nullptr, 1023).Code(), 1000);
  ASSERT_EQ(Value("SELECT count(*) FROM BookMarkV1 WHERE guid='B1'"), "1");

  // Two rows the service cannot give back: a bookmark it has not received and a sideloaded item. A
  // reset that just emptied the tables would lose them.
  Edit("BookMarkV1", "unsent", {{"ean", "9780000000022"}, {"created", "2"}, {"snippet", "mine"}});
  Edit("LibraryItemV2", "side", {{"tm_ean", "side-ean"}, {"tm_sideloaded", "1"}});

  gate_.Arm(transport_);
  RecordingCallback busy("busy");
  service_->QueueSyncRequest(&busy, DS_LIST);
  gate_.WaitEntered();
  EXPECT_EQ(sync.ResetAndSynchronize(nullptr, true).Code(), 1011);
  gate_.Open();
  busy.done.Wait();
  // done is set from inside the callback, when the service may still count as busy and would
  // refuse the reset with 1011.
  ASSERT_TRUE(lumo::test::WaitUntil([&] { return !service_->IsBusy(); }, std::chrono::seconds(30),
                                    "the busy synchronisation to end"));

  // Other threads reach the store while the resynchronisation talks to the service.
  bool storeFree = false;
  transport_.beforeSend = [&] {
    std::thread other([&] {
      TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
      storeFree = true;
    });
    // If the store's lock were held across the exchange, the other thread would wait for it and
    // this join would not return, so the failure would show as a hang.
    other.join();
  };
  ASSERT_EQ(sync.ResetAndSynchronize(nullptr, true).Code(), 1000);
  EXPECT_TRUE(storeFree);
  const auto request = LastRequest();
  for (const auto& c : request.category()) EXPECT_EQ(c.lastanchor(), 0) << c.categorytype();
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1 WHERE guid='B1'"), "1");
  EXPECT_EQ(Value("SELECT snippet FROM BookMarkV1 WHERE tm_uid='unsent'"), "mine");
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryItemV2 WHERE tm_uid='side'"), "1");
  ASSERT_EQ(request.items_size(), 1);
  EXPECT_EQ(request.items(0).luid(), "unsent");
}

}  // namespace
}  // namespace TMClient::test

namespace TMClient::test {
namespace {

// Clearing has to take the anchors back along with the rows. With the old anchor the service would
// send just what is newer, and B1 would not return.
TEST_F(SyncThreadTest, AClearedLibraryComesBackWithTheNextSync) {
  StartAll(true);
  ClientSync sync(client_, service_.get());
  tmsync::BookMarkV1 remote;
  remote.set_ean("9780000000011");
  remote.set_created(1);
  model_.Put(account, tmsync::BOOKMARK, "B1", remote);
  ASSERT_EQ(sync.Synchronize(nullptr, 1023).Code(), 1000);
  ASSERT_EQ(sync.ClearLibrary(true).Code(), 1000);
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "0");
  ASSERT_EQ(sync.Synchronize(nullptr, 1023).Code(), 1000);
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "1");
}

}  // namespace
}  // namespace TMClient::test
