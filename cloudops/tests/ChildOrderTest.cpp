// A record's repeated fields come back in the order they were given, also when the uids made for
// their entries sort the other way round.
#include <gtest/gtest.h>

#include <atomic>

#include "cloudops/Lists.h"
#include "cloudops/UniqueObject.h"
#include "cloudops/tests/ObjectTestSupport.h"
#include "foundation/OSSystem.h"
#include "store/Librarian.h"
#include "store/UidGenerator.h"

namespace cloudops_test {
namespace {

using TMClient::UidGenerator;

// Milliseconds since 1970 that advance by one at every reading, from a start the test sets.
class SteppingClock : public ExtendedTime {
 public:
  std::vector<uint8_t> GetTimeBytes() override {
    const int64_t now = next.fetch_add(1);
    const int64_t seconds = now / 1000;
    const int millis = int(now % 1000);
    std::vector<uint8_t> out;
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(uint64_t(seconds) >> (8 * i)));
    out.push_back(uint8_t(millis));
    out.push_back(uint8_t(millis >> 8));
    return out;
  }
  double GetTimeSeconds() override { return double(next.load()) / 1000.0; }
  std::atomic<int64_t> next{0};
};

// Where two uids first differ.
std::pair<char, char> FirstDifference(const std::string& a, const std::string& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return {a[i], b[i]};
  }
  return {0, 0};
}

// The alphabet's neighbours whose byte order is the other way round, and two where it is not.
struct Crossing {
  char from, to;
  bool bytesInvert;
};
const Crossing kCrossings[] = {
    {'Z', 'a', false}, {'z', '0', true}, {'9', '_', false}, {'_', '-', true}};

class ChildOrderTest : public ObjectFixture {
 protected:
  void TearDown() override {
    UidGenerator::Instance().SetClock(nullptr);
    ObjectFixture::TearDown();
  }

  // Sets the process-wide generator's clock so that its next two ids, one millisecond apart,
  // first differ where the first has `from` and the second `to`. Found by trying instants with a
  // generator of the same layout; all far ahead of the machine's clock, so none is refused as past.
  void NextTwoIdsCross(const Crossing& crossing) {
    SteppingClock probeClock;
    UidGenerator probe(TheMACAddress(), probeClock, 0);
    const int64_t start = searchFrom_;
    probeClock.next = start;
    std::string previous = probe.NewId();
    for (int64_t at = start + 1; at < start + 8192; ++at) {
      std::string id = probe.NewId();
      if (FirstDifference(previous, id) == std::make_pair(crossing.from, crossing.to)) {
        clock_.next = at - 1;
        UidGenerator::Instance().SetClock(&clock_);
        searchFrom_ = at + 8;
        return;
      }
      previous = std::move(id);
    }
    FAIL() << "no instant where ids cross from " << crossing.from << " to " << crossing.to;
  }

  // Fails when the two uids do not cross as the case says, so the case shows what it claims.
  static void ExpectCrossing(const Crossing& crossing, const std::string& first,
                             const std::string& second) {
    EXPECT_EQ(FirstDifference(first, second), std::make_pair(crossing.from, crossing.to))
        << first << " " << second;
    EXPECT_EQ(second < first, crossing.bytesInvert) << first << " " << second;
  }

  std::vector<std::string> LinkedUids(const std::string& parent, const std::string& field) {
    return Rows("SELECT c_id FROM tm_internal_link_table WHERE p_id='" + parent +
                "' AND p_fieldname='" + field + "' ORDER BY id");
  }

  SteppingClock clock_;
  // 2200-01-01, well after any clock a test machine has; it only rises, as the process-wide
  // generator refuses instants before its last id.
  inline static int64_t searchFrom_ = 7258118400000;
};

TEST_F(ChildOrderTest, TitlesContributorsAndListEntriesKeepTheirOrderAcrossUidCrossings) {
  Store(*Book("1"));
  const TMClient::LibraryProduct product("p1");
  for (const Crossing& crossing : kCrossings) {
    SCOPED_TRACE(std::string("crossing ") + crossing.from + " to " + crossing.to);
    const std::string tag(1, crossing.from);

    NextTwoIdsCross(crossing);
    ASSERT_EQ(product.SetTitles({"Title " + tag, "Subtitle " + tag}).GetCode(), 1000);
    auto titleUids = LinkedUids("p1", "titles");
    ASSERT_GE(titleUids.size(), 2u);
    ExpectCrossing(crossing, titleUids[titleUids.size() - 2], titleUids.back());
    std::vector<std::string> titles;
    ASSERT_EQ(product.GetTitles(titles).GetCode(), 1000);
    ASSERT_GE(titles.size(), 2u);
    EXPECT_EQ(titles[titles.size() - 2], "Title " + tag);
    EXPECT_EQ(titles.back(), "Subtitle " + tag);

    NextTwoIdsCross(crossing);
    const TMClient::LibraryProduct authored("a" + tag);
    const TMClient::UniqueObject author = TMClient::ContributorV1Ref(UidGenerator::Generate());
    const TMClient::UniqueObject editor = TMClient::ContributorV1Ref(UidGenerator::Generate());
    ExpectCrossing(crossing, author.GetUid(), editor.GetUid());
    author.GetField("lastName").setString("Writer");
    editor.GetField("lastName").setString("Keeper");
    ASSERT_EQ(authored.SetContributors({author, editor}).GetCode(), 1000);
    std::vector<TMClient::UniqueObject> contributors;
    ASSERT_EQ(authored.GetContributorRecords(contributors).GetCode(), 1000);
    ASSERT_EQ(contributors.size(), 2u);
    EXPECT_EQ(TMClient::GetContributorLastName(contributors[0]), "Writer");
    EXPECT_EQ(TMClient::GetContributorLastName(contributors[1]), "Keeper");

    NextTwoIdsCross(crossing);
    const TMClient::ListSyncV1Ref list("L" + tag);
    ASSERT_EQ(TMClient::Lists().AddNewItem(list, "9780000000001", "first").GetCode(), 1000);
    ASSERT_EQ(TMClient::Lists().AddNewItem(list, "9780000000002", "second").GetCode(), 1000);
    auto entries = TMClient::Lists().GetContents(list);
    ASSERT_EQ(entries.size(), 2u);
    ExpectCrossing(crossing, entries[0].GetUid(), entries[1].GetUid());
    EXPECT_EQ(entries[0].GetField("description").getString(), "first");
    EXPECT_EQ(entries[1].GetField("description").getString(), "second");
  }
}

TEST_F(ChildOrderTest, ARecordReceivedWithNewUidsKeepsTheOrderOfItsRepeatedFields) {
  // As the sync stores a received product: each entry of a repeated field gets a new uid, in the
  // order of the message, and the rows reach the file in one flush.
  for (const Crossing& crossing : kCrossings) {
    SCOPED_TRACE(std::string("crossing ") + crossing.from + " to " + crossing.to);
    const std::string uid = std::string("r") + crossing.from;
    NextTwoIdsCross(crossing);
    auto product = Node("LibraryProductV2", {{"tm_uid", uid}});
    const std::string firstUid = UidGenerator::Generate();
    const std::string secondUid = UidGenerator::Generate();
    ExpectCrossing(crossing, firstUid, secondUid);
    product->AddChild("titles", Node("tmr_titles", {{"tm_uid", firstUid}, {"titles", "Title"}}));
    product->AddChild("titles",
                      Node("tmr_titles", {{"tm_uid", secondUid}, {"titles", "Subtitle"}}));
    Store(*product);
    std::vector<std::string> titles;
    ASSERT_EQ(TMClient::LibraryProduct(uid).GetTitles(titles).GetCode(), 1000);
    EXPECT_EQ(titles, (std::vector<std::string>{"Title", "Subtitle"}));
    // The tree read back for an upload keeps the order too.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    auto node = lock->getNode("LibraryProductV2", uid);
    ASSERT_TRUE(node && node->children);
    std::vector<std::string> read;
    for (const auto& [key, child] : *node->children) {
      if (key == "titles") read.push_back(child->attributes->at("titles"));
    }
    EXPECT_EQ(read, (std::vector<std::string>{"Title", "Subtitle"}));
  }
}

}  // namespace
}  // namespace cloudops_test
