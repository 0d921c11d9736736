// The sync engine's store needs against the real Librarian on a database file.
#include "sync/LibrarianStores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "store/Librarian.h"
#include "cloud/Datastores.h"
#include "sync/TimeService.h"
#include "testsupport/FakeClock.h"
#include "cloudsim/LoopbackSntpServer.h"
#include "testsupport/TempDir.h"

using TMInternal::Librarian;
using TMInternal::LibrarianLock;

namespace {

// Each test runs on a new database file in its own temporary directory. The Librarian is one
// shared instance reached through LibrarianLock, so TearDown must delete it or the next test would
// start with this test's store. Every lock taken here sits in a helper or an inner block, so it is
// released before the store is closed or locked again.
class LibrarianStoresTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { EXPECT_FALSE(Librarian::deleteInstance().IsError()); }
  void Open() {
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    ASSERT_EQ(lock->init(path).GetCode(), kReturnCode_OK);
  }
  // Closes the store and opens the same file again, as a restart does.
  void Restart() {
    // The old instance has to go before init runs again on the same path; what is read afterwards
    // can then only come from the file. A failed ASSERT here or in Open leaves just that helper,
    // not the calling test.
    ASSERT_FALSE(Librarian::deleteInstance().IsError());
    Open();
  }
  static std::unique_ptr<DataNode> Node(const std::string& table, const std::string& uid,
                                        DataNode::AttributeMap attributes = {}) {
    // The uid argument wins over a "tm_uid" already in the map.
    attributes["tm_uid"] = uid;
    return std::make_unique<DataNode>(
        table, std::make_unique<DataNode::AttributeMap>(std::move(attributes)));
  }
  bool HasRow(const std::string& table, const std::string& uid) {
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    return lock->getTable(table).hasRow(uid);
  }

  lumo::test::TempDir dir;
  // Must stay below dir, because members are initialised in declaration order and this one calls
  // dir.File.
  std::string path = dir.File("store.db");
};

TEST_F(LibrarianStoresTest, ValuesSurviveARestart) {
  TMClient::LibrarianValueStore store;
  ASSERT_FALSE(store.WriteValues({{"TimeService_avgskew", "1.25e-07"}, {"other", "x"}}).IsError());
  // Writing one key again replaces its value and must leave the other key of the first write
  // alone.
  ASSERT_FALSE(store.WriteValues({{"other", "y"}}).IsError());
  Restart();
  TMClient::InternalValueStore::Values values;
  ASSERT_FALSE(store.ReadValues({"TimeService_avgskew", "other", "missing"}, values).IsError());
  // Comparing the whole map also proves that "missing" gets no entry, not even an empty one.
  EXPECT_EQ(values, (TMClient::InternalValueStore::Values{{"TimeService_avgskew", "1.25e-07"},
                                                          {"other", "y"}}));
}

TEST_F(LibrarianStoresTest, TimeServiceFiguresSurviveARestart) {
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  lumo::cloudsim::LoopbackSntpServer server(&clock);
  TMClient::TimeServiceSettings settings;
  settings.serverHost = "127.0.0.1";
  settings.serverPort = server.Port();
  TMClient::LibrarianValueStore store;
  TMClient::TimeServiceState before;
  int64_t adjustedBefore = 0;
  {
    TMClient::TimeService service(settings, clock, &store, false);
    // Three syncs 100 s apart: the offset grows by 0.25 s, then by 0.75 s, so the two intervals
    // give different rates. The checks below expect two skews and one drift from them.
    for (double offset : {1.5, 1.75, 2.5}) {
      server.SetOffset(offset);
      service.RefreshNtpInfo();
      clock.Advance(std::chrono::seconds(100));
    }
    before = service.GetState();
    adjustedBefore = service.GetAdjustedTime();
    // The first service is shut down and destroyed at the end of this block, before Restart closes
    // the store it writes to.
    EXPECT_FALSE(service.Shutdown().IsError());
  }
  ASSERT_EQ(before.skews.size(), 2u);
  Restart();
  TMClient::TimeService service(settings, clock, &store, false);
  TMClient::TimeServiceState after = service.GetState();
  // The store keeps these in a column of real affinity: equal to its precision (15 digits).
  auto sameTime = [](const CNtpTime& a, const CNtpTime& b) { return std::fabs(a - b) < 1e-6; };
  // The bound is relative, so an expected value of exactly 0 is matched only by 0.
  auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-13 * std::fabs(b); };
  EXPECT_TRUE(sameTime(after.lastSyncTime, before.lastSyncTime))
      << after.lastSyncTime.Value() << " " << before.lastSyncTime.Value();
  EXPECT_TRUE(near(after.offset, before.offset));
  EXPECT_TRUE(near(after.averageSkew, before.averageSkew));
  EXPECT_TRUE(near(after.averageDrift, before.averageDrift));
  ASSERT_EQ(after.skews.size(), 2u);
  EXPECT_TRUE(near(after.skews[0].value, before.skews[0].value));
  EXPECT_TRUE(sameTime(after.skews[1].time, before.skews[1].time));
  // The corrected clock after the restart is the one before it.
  EXPECT_EQ(service.GetAdjustedTime(), adjustedBefore);
  EXPECT_EQ(after.drifts.size(), 1u);
}

TEST_F(LibrarianStoresTest, LibraryResetKeepsSideloadedBooks) {
  {
    LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
    auto cloud = Node("LibraryItemStateV2", "state-cloud", {{"ean", "9780000000001"}});
    cloud->AddChild("library", Node("LibraryItemV2", "item-cloud", {{"dateAdded", "1"}}));
    // The sideloaded mark is set on both the state row and its child item.
    auto side = Node("LibraryItemStateV2", "state-side", {{"ean", "ab12"}, {"tm_sideloaded", "1"}});
    side->AddChild("library", Node("LibraryItemV2", "item-side", {{"tm_sideloaded", "1"}}));
    lock->addNode(*cloud, false);
    lock->addNode(*side, false);
    lock->addNode(*Node("AnnotationV1", "note-1", {{"ean", "9780000000001"}}), false);
    ASSERT_FALSE(lock->flushServerTables().IsError());
  }
  ASSERT_TRUE(HasRow("LibraryItemStateV2", "state-cloud"));

  TMInternal::LibrarianRecoveryStore recovery;
  TMInternal::SyncErrorTracker tracker(&recovery);
  // The reset is reached in the tracker's own order: record the error, finalize the category, then
  // prepare its reset. Both anchor maps passed are empty.
  tracker.AddCategoryError(TMClient::DS_LIBRARYOBJECT, "SI0029");
  TMInternal::SyncErrorTracker::AnchorMap anchors;
  tracker.Finalize(TMClient::DS_LIBRARYOBJECT, anchors, anchors);
  tracker.PrepareCategoryReset(TMClient::DS_LIBRARYOBJECT);

  EXPECT_FALSE(HasRow("LibraryItemStateV2", "state-cloud"));
  EXPECT_FALSE(HasRow("LibraryItemV2", "item-cloud"));
  EXPECT_TRUE(HasRow("LibraryItemStateV2", "state-side"));
  EXPECT_TRUE(HasRow("LibraryItemV2", "item-side"));
  // The note carries the ean of the deleted cloud book and still stays: the reset goes by
  // datastore, not by book.
  EXPECT_TRUE(HasRow("AnnotationV1", "note-1"));
  {
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    auto children = lock->selectChildLinks("LibraryItemStateV2", "state-side");
    // The link from state to item must survive exactly once; with the two rows alone the item
    // would no longer hang under its state.
    EXPECT_EQ(std::count_if(children.begin(), children.end(),
                            [](const auto& c) { return c.first == "item-side"; }),
              1);
  }

  // Any other datastore being reset loses its whole table.
  tracker.AddCategoryError(TMClient::DS_ANNOTATION, "SI0029");
  tracker.Finalize(TMClient::DS_ANNOTATION, anchors, anchors);
  tracker.PrepareCategoryReset(TMClient::DS_ANNOTATION);
  EXPECT_FALSE(HasRow("AnnotationV1", "note-1"));
}

}  // namespace
