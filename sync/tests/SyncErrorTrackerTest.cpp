#include "sync/SyncErrorTracker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "cloud/Datastores.h"
#include "testsupport/TempDir.h"

using TMInternal::SyncErrorTracker;
using Entry = SyncErrorTracker::HistoryEntry;
using Anchors = SyncErrorTracker::AnchorMap;

namespace {

// Tables of rows (uid -> fields) and the parent-child link rows, as the Librarian keeps them,
// until the store is there.
class MemoryLibrary : public TMInternal::SyncRecoveryStore {
 public:
  struct Link {
    std::string parentClass, parentUid, childClass, childUid;
  };
  using Row = std::map<std::string, std::string>;

  ReturnCode RemoveTable(const std::string& table) override {
    removed.push_back("table:" + table);
    std::set<std::string> uids;
    for (const auto& [uid, row] : tables[table]) uids.insert(uid);
    tables.erase(table);
    DropLinks(table, uids);
    return ReturnCode(kReturnCode_OK);
  }

  ReturnCode RemoveServiceRows(const std::string& table) override {
    removed.push_back("service:" + table);
    std::set<std::string> uids;
    auto& rows = tables[table];
    for (auto it = rows.begin(); it != rows.end();) {
      if (it->second.count("tm_sideloaded") && it->second.at("tm_sideloaded") == "1") {
        ++it;
        continue;
      }
      uids.insert(it->first);
      it = rows.erase(it);
    }
    DropLinks(table, uids);
    return ReturnCode(kReturnCode_OK);
  }

  void Add(const std::string& table, const std::string& uid, Row row) { tables[table][uid] = row; }
  bool Has(const std::string& table, const std::string& uid) {
    return tables.count(table) && tables[table].count(uid);
  }
  bool Linked(const std::string& parentUid, const std::string& childUid) {
    for (const Link& l : links)
      if (l.parentUid == parentUid && l.childUid == childUid) return true;
    return false;
  }

  std::map<std::string, std::map<std::string, Row>> tables;
  std::vector<Link> links;
  std::vector<std::string> removed;

 private:
  void DropLinks(const std::string& table, const std::set<std::string>& uids) {
    std::erase_if(links, [&](const Link& l) {
      return (l.parentClass == table && uids.count(l.parentUid)) ||
             (l.childClass == table && uids.count(l.childUid));
    });
  }
};

TEST(SyncErrorCodes, Table) {
  using A = SyncErrorTracker;
  struct Row {
    const char* code;
    SyncErrorTracker::RecoveryAction action;
  };
  const Row rows[] = {
      {"SI0001", A::SYNC_RECOVERY_RETRY},
      {"SI0031", A::SYNC_RECOVERY_RETRY},
      {"SI0005", A::SYNC_RECOVERY_DROPITEM},
      {"SI0027", A::SYNC_RECOVERY_DROPITEM},
      {"SI0029", A::SYNC_RECOVERY_RESETCAT},
      {"AD1007", A::SYNC_RECOVERY_RESETALL},
      // Not in the table: retried.
      {"SI0003", A::SYNC_RECOVERY_RETRY},
      {"SI0018", A::SYNC_RECOVERY_RETRY},
      {"SI0019", A::SYNC_RECOVERY_RETRY},
      {"SI00000000", A::SYNC_RECOVERY_RETRY},
      {"si0029", A::SYNC_RECOVERY_RETRY},
      {"ad1007", A::SYNC_RECOVERY_RETRY},
      {"", A::SYNC_RECOVERY_RETRY},
  };
  for (const Row& r : rows) EXPECT_EQ(SyncErrorTracker::ActionForCode(r.code), r.action) << r.code;
}

class TrackerTest : public ::testing::Test {
 protected:
  // One successful synchronisation of the requested datastores with the given category errors.
  void Sync(uint32_t requested, std::vector<std::pair<uint32_t, std::string>> errors) {
    for (auto& [bit, code] : errors) tracker.AddCategoryError(bit, code);
    Anchors toStore = fresh;
    tracker.Finalize(requested, toStore, stored);
    stored = toStore;
  }

  MemoryLibrary library;
  SyncErrorTracker tracker{&library};
  Anchors stored{{1, 100}, {4, 400}, {128, 12800}};  // before this sync
  Anchors fresh{{1, 101}, {4, 401}, {128, 12801}};   // what the service answered
};

TEST_F(TrackerTest, CategoryErrorsFillMasks) {
  tracker.AddCategoryError(1, "SI0001");
  tracker.AddCategoryError(2, "SI0005");
  tracker.AddCategoryError(4, "SI0029");
  EXPECT_EQ(tracker.RetryMask(), 3u);
  EXPECT_EQ(tracker.ResetCategoryMask(), 4u);
  EXPECT_FALSE(tracker.ResetAll());
  // Nothing decided before the end of the sync.
  EXPECT_EQ(tracker.RecoveryMask(), 0u);
  tracker.AddCategoryError(8, "AD1007");
  EXPECT_TRUE(tracker.ResetAll());
  EXPECT_EQ(tracker.RecoveryMask(), 1023u);
}

TEST_F(TrackerTest, RetryEscalatesToResetCategoryThenResetAll) {
  Sync(4, {{4, "SI0001"}});
  EXPECT_EQ(tracker.History().at(4), (Entry{1, 2}));
  EXPECT_EQ(stored.at(4), 400);  // fetched again from the same point
  EXPECT_EQ(stored.at(1), 101);
  EXPECT_EQ(tracker.RecoveryMask(), 4u);
  Sync(4, {{4, "SI0018"}});
  EXPECT_EQ(tracker.History().at(4), (Entry{2, 2}));
  Sync(4, {{4, "SI0001"}});
  EXPECT_EQ(tracker.History().at(4), (Entry{1, 4}));  // RESETCAT
  Anchors next{{4, 401}};
  tracker.ResetAnchors(next);
  EXPECT_EQ(next.at(4), 0);
  EXPECT_EQ(stored.at(4), 401);  // no longer held back

  // Retries after a reset are not above its level: the run grows towards RESETALL.
  Sync(4, {{4, "SI0001"}});
  EXPECT_EQ(tracker.History().at(4), (Entry{2, 4}));
  Sync(4 | 8, {{4, "SI0001"}});
  EXPECT_EQ(tracker.History().at(4), (Entry{1, 5}));
  // The flag set there gives every later datastore of the pass level 5, earlier ones nothing.
  for (uint32_t bit : {8u, 16u, 32u, 64u, 128u, 256u, 512u})
    EXPECT_EQ(tracker.History().at(bit), (Entry{1, 5})) << bit;
  EXPECT_EQ(tracker.History().count(1), 0u);
  EXPECT_EQ(tracker.History().count(2), 0u);
  EXPECT_FALSE(tracker.ResetAll());
  EXPECT_EQ(tracker.RecoveryMask(), 1023u & ~3u);

  // At RESETALL three more times: no further level, the count keeps going.
  Sync(4, {{4, "SI0001"}});
  Sync(4, {{4, "SI0001"}});
  EXPECT_EQ(tracker.History().at(4), (Entry{3, 5}));
  Sync(4, {{4, "SI0001"}});
  EXPECT_EQ(tracker.History().at(4), (Entry{4, 5}));
  // The flag raised by 4 reached the later datastores twice more; the earlier ones never.
  EXPECT_EQ(tracker.History().at(8), (Entry{3, 5}));
  EXPECT_EQ(tracker.History().count(1), 0u);

  // A clean sync forgets what took part, and only that.
  Sync(4 | 8, {});
  EXPECT_EQ(tracker.History().count(4), 0u);
  EXPECT_EQ(tracker.History().count(8), 0u);
  EXPECT_EQ(tracker.History().at(512), (Entry{3, 5}));
}

TEST_F(TrackerTest, RefusedItemsEscalateNothingUnlessTheServiceAsksForAReset) {
  // Refused at every sync: no retry, no reset, the datastore forgotten as one that synced.
  for (int sync = 0; sync < 7; ++sync) {
    for (const char* code : {"SI00000000", "SI0001", "SI0005"}) tracker.AddItemRefusal(1, code);
    EXPECT_EQ(tracker.RetryMask(), 0u);
    Anchors toStore = fresh;
    tracker.Finalize(1, toStore, stored);
    EXPECT_EQ(toStore.at(1), 101) << sync;
    EXPECT_TRUE(tracker.History().empty()) << sync;
  }
  EXPECT_EQ(tracker.RecoveryMask(), 0u);
  // A refusal that asks for a reset is the category's error.
  tracker.AddItemRefusal(4, "SI0029");
  EXPECT_EQ(tracker.ResetCategoryMask(), 4u);
  tracker.AddItemRefusal(2, "AD1007");
  EXPECT_TRUE(tracker.ResetAll());
}

TEST_F(TrackerTest, ResetAllFromTheServer) {
  Sync(2, {{2, "AD1007"}});
  for (uint32_t bit : TMClient::kDatastoreBits)
    EXPECT_EQ(tracker.History().at(bit), (Entry{1, 5})) << bit;
  EXPECT_EQ(tracker.RecoveryMask(), 1023u);
  Anchors next{{1, 5}, {2, 6}, {512, 7}};
  tracker.ResetAnchors(next);
  for (auto& [bit, anchor] : next) EXPECT_EQ(anchor, 0) << bit;
}

TEST_F(TrackerTest, LibraryResetKeepsSideloadedBooks) {
  lumo::test::TempDir dir;
  const std::string bookFile = dir.File("imported.epub");
  std::ofstream(bookFile) << "side-loaded book";
  library.Add("LibraryItemStateV2", "s-cloud", {{"ean", "9780000000001"}});
  library.Add("LibraryItemStateV2", "s-side", {{"ean", "a1b2"}, {"tm_sideloaded", "1"}});
  library.Add("LibraryItemV2", "i-cloud", {{"tm_sideloaded", "0"}});
  library.Add("LibraryItemV2", "i-side", {{"tm_sideloaded", "1"}, {"tm_localPath", bookFile}});
  library.links = {{"LibraryItemStateV2", "s-cloud", "LibraryItemV2", "i-cloud"},
                   {"LibraryItemStateV2", "s-side", "LibraryItemV2", "i-side"},
                   {"LibraryItemV2", "i-side", "LibraryProductV2", "p-side"},
                   {"LibraryItemV2", "i-cloud", "LibraryProductV2", "p-cloud"}};
  library.Add("AnnotationV1", "a1", {});

  Sync(128, {{128, "SI0029"}});
  EXPECT_EQ(tracker.History().at(128), (Entry{1, 4}));
  EXPECT_TRUE(tracker.RecoveryMask() & 128);
  Anchors next = stored;
  tracker.ResetAnchors(next);
  EXPECT_EQ(next.at(128), 0);

  // The fresh answer's category arrives without error: the library is emptied first.
  EXPECT_FALSE(tracker.PrepareCategoryReset(128).IsError());
  EXPECT_EQ(library.removed,
            (std::vector<std::string>{"service:LibraryItemStateV2", "service:LibraryItemV2"}));
  EXPECT_FALSE(library.Has("LibraryItemStateV2", "s-cloud"));
  EXPECT_FALSE(library.Has("LibraryItemV2", "i-cloud"));
  EXPECT_FALSE(library.Linked("i-cloud", "p-cloud"));
  EXPECT_TRUE(library.Has("LibraryItemStateV2", "s-side"));
  EXPECT_TRUE(library.Has("LibraryItemV2", "i-side"));
  EXPECT_TRUE(library.Linked("s-side", "i-side"));
  EXPECT_TRUE(library.Linked("i-side", "p-side"));
  EXPECT_TRUE(std::filesystem::exists(bookFile));
  EXPECT_TRUE(library.Has("AnnotationV1", "a1"));  // other datastores untouched

  // Categories not being reset are left alone.
  library.removed.clear();
  tracker.PrepareCategoryReset(1);
  EXPECT_TRUE(library.removed.empty());

  // That sync ends cleanly: the datastore is forgotten, nothing is reset again.
  Sync(128, {});
  EXPECT_EQ(tracker.History().count(128), 0u);
  tracker.PrepareCategoryReset(128);
  EXPECT_TRUE(library.removed.empty());
}

TEST_F(TrackerTest, OtherCategoriesResetByTable) {
  library.Add("AnnotationV1", "a1", {{"tm_sideloaded", "1"}});
  Sync(1, {{1, "SI0029"}});
  tracker.PrepareCategoryReset(1);
  EXPECT_EQ(library.removed, (std::vector<std::string>{"table:AnnotationV1"}));
}

TEST_F(TrackerTest, ItemErrors) {
  ReturnCode rc = tracker.AddItemError("", "", 1, 0);
  EXPECT_EQ(rc.GetCode(), kReturnCode_IllegalArgumentException);
  EXPECT_EQ(rc.GetInfoText(), "Neither GUID nor LUID specified.");
  EXPECT_EQ(tracker.RecoveryMask(), 0u);

  EXPECT_FALSE(tracker.AddItemError("g1", "", 2, 1).IsError());
  EXPECT_FALSE(tracker.AddItemError("", "l2", 512, 2).IsError());
  EXPECT_EQ(tracker.RecoveryMask(), 514u);
  std::vector<SyncErrorTracker::ItemError> taken;
  tracker.TakeItemErrors(taken);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].guid, "g1");
  EXPECT_EQ(taken[0].datastore, 2u);
  EXPECT_EQ(taken[1].luid, "l2");
  EXPECT_EQ(taken[1].action, 2);
  tracker.TakeItemErrors(taken);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(tracker.RecoveryMask(), 0u);
}

TEST_F(TrackerTest, AbsentDatastoreKeepsItsHistoryAndFailedSyncKeepsItsErrors) {
  Sync(4, {{4, "SI0001"}});
  Sync(1, {});  // 4 not requested, no error
  EXPECT_EQ(tracker.History().at(4), (Entry{1, 2}));
  // A sync that fails before its end leaves its errors for the next one.
  tracker.AddCategoryError(4, "SI0001");
  Sync(4, {{4, "SI0001"}});
  EXPECT_EQ(tracker.History().at(4), (Entry{2, 2}));
}

}  // namespace
