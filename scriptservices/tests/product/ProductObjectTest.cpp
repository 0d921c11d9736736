// The Product object's properties and synchronous methods against a real store: the computed
// state values, the fields a page may and may not write, archiving and the table of contents.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud/external/accounts/Lending.pb.h"
#include "cloud/external/product/ProductInfo.pb.h"
#include "cloudops/Product.h"
#include "platform/AppDataLayout.h"
#include "reader/DocExtras.h"
#include "scriptservices/tests/product/ProductFixture.h"

namespace lumo::test {
using namespace lumo::cloudsim;
namespace {

constexpr const char* kEan = "9780000000007";

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

class ProductObject : public ProductFixture {
 protected:
  // p is made from a book without a file; tests that need one set AssetPath themselves.
  void SetUp() override {
    ProductFixture::SetUp();
    StoreBook({kEan});
    ExposeProduct("p", kEan);
  }
};

TEST_F(ProductObject, IndexAndThumbnailStatesFollowTheFilesAndReadingDeletesNothing) {
  const std::string indices = TMRVU_GetIndicesFolder();
  const std::string index = TMRVU_GetIndexFilePath(kEan);
  // The two markers differ by one underscore: three for a book the indexer skipped, two for a
  // leftover.
  const std::string skipped = indices + kEan + "___.txt";
  const std::string leftover = indices + kEan + "__.txt";
  struct Case {
    const char* what;
    std::vector<std::string> files;
    // The expected state: an index file gives 1 even beside a skipped marker, a skipped marker
    // without an index gives 2, and a leftover marker counts for nothing.
    int indexed;
  } cases[] = {
      {"nothing", {}, 0},
      {"a leftover marker only", {leftover}, 0},
      {"skipped by the indexer", {skipped, leftover}, 2},
      {"indexed", {index, skipped}, 1},
  };
  for (const Case& c : cases) {
    // Clears what the previous case wrote. remove does not fail on a file that is not there, so
    // the first case needs no special path.
    for (const std::string& f : {index, skipped, leftover}) std::filesystem::remove(f);
    for (const std::string& f : c.files) WriteFile(f, "x");
    EXPECT_EQ(EvalNumber("p.indexedState"), c.indexed) << c.what;
    // Reading the state must leave the files alone, the leftover marker included.
    for (const std::string& f : c.files)
      EXPECT_TRUE(std::filesystem::exists(f)) << c.what << ": " << f;
  }

  EXPECT_EQ(EvalNumber("p.thumbnailState"), 0);
  WriteFile(TMRVU_GetThumbnailImagePath(0, kEan), "jpeg");
  EXPECT_EQ(EvalNumber("p.thumbnailState"), 1);
  EXPECT_TRUE(EvalBool("p.isPageThumbnailAvailable(0) && !p.isPageThumbnailAvailable(1)"));
  EXPECT_FALSE(EvalBool("p.isPageThumbnailAvailable(-1)"));
  // The file for index -1 moves the state from 1 to 2. It is no page: the call just above refuses
  // -1 as a page number.
  WriteFile(TMRVU_GetThumbnailImagePath(-1, kEan), "done");
  EXPECT_EQ(EvalNumber("p.thumbnailState"), 2);
}

// State 0 follows the stored flag. States 1 and 2 give false although the flag is true, and states
// 3 and 4 give true although it is false.
TEST_F(ProductObject, DownloadableFollowsTheArchivingState) {
  struct Case {
    int32_t archivingState;
    bool stored;
    bool downloadable;
  } cases[] = {
      {0, true, true},  {0, false, false}, {1, true, false},
      {2, true, false}, {3, false, true},  {4, false, true},
  };
  int n = 10;
  for (const Case& c : cases) {
    // Starting at 10 keeps the EAN at 13 digits and apart from kEan, with a new book for each
    // case, so no state carries over.
    const std::string ean = "97800000000" + std::to_string(n++);
    Book book{ean};
    book.archivingState = c.archivingState;
    book.isDownloadable = c.stored;
    StoreBook(book);
    ExposeProduct("b", ean);
    SCOPED_TRACE(c.archivingState);
    EXPECT_EQ(EvalBool("b.isDownloadable"), c.downloadable);
    EXPECT_FALSE(EvalBool("b.isDownloaded"));
    EXPECT_EQ(EvalText("b.ean"), ean);
  }
}

TEST_F(ProductObject, OnlyTheBooksDescriptionIsWritable) {
  const std::string book = dir_.Write("library/moby.epub", "the book");
  TMClient::Product(kEan).GetProperty("AssetPath").setString(book);
  // Exposed again so that the object is made after the path was stored.
  ExposeProduct("p", kEan);
  const std::string outside = dir_.Write("outside/precious.txt", "keep me");
  // The path would be deleted by the next archive or deleteDownloadedFile.
  Eval("p.AssetPath = '" + outside + "';");
  EXPECT_EQ(Field(kEan, "AssetPath"), book);
  EXPECT_EQ(EvalText("p.AssetPath"), book);
  // The file deleted is the one in the store, not the one the page tried to set, and the stored
  // path is emptied with it.
  EXPECT_EQ(EvalNumber("code(p.deleteDownloadedFile())"), 1000);
  EXPECT_EQ(TempDir::Read(outside), "keep me");
  EXPECT_FALSE(std::filesystem::exists(book));
  EXPECT_EQ(Field(kEan, "AssetPath"), "");
  for (const char* field : {"tm_sideloaded", "status", "lendable", "deliveryId"}) {
    const std::string before = Field(kEan, field);
    // The assignment raises no script error; it is just not taken over into the store.
    Eval(std::string("p.") + field + " = 'changed';");
    EXPECT_EQ(Field(kEan, field), before) << field;
  }

  EXPECT_EQ(EvalText("p.publisher"), "Old House");
  // A writable field goes through to the store, and the page object reads the new value back.
  Eval("p.publisher = 'New House';");
  EXPECT_EQ(Field(kEan, "publisher"), "New House");
  EXPECT_EQ(EvalText("p.publisher"), "New House");
  // A name the object never exposed is a plain property of the page.
  EXPECT_TRUE(EvalBool("p.neverSeen === undefined"));
  Eval("p.neverSeen = 5;");
  EXPECT_EQ(EvalNumber("p.neverSeen"), 5);
  // The value stays on the script object and does not become a field of the book.
  EXPECT_EQ(Field(kEan, "neverSeen"), "");
}

TEST_F(ProductObject, ArchiveKeepsASideloadedFileAndDeletesADownloadedOne) {
  const std::string file = dir_.Write("library/book.epub", "book");
  TMClient::Product(kEan).GetProperty("AssetPath").setString(file);
  Eval("var events = [];"
       "cirrolink.registerEventListener('onSynchronizeComplete', function(d) {"
       "  events.push(d.productUpdated.join(',')); });");
  // The calls follow the book's state: unArchive is refused before an archive, and a second
  // archive is refused after the first. The file goes with the first archive.
  EXPECT_EQ(EvalNumber("code(p.unArchive())"), 1007);
  EXPECT_EQ(EvalNumber("code(p.archive())"), 1000);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Field(kEan, "AssetPath"), "");
  EXPECT_EQ(EvalNumber("code(p.archive())"), 1007);
  EXPECT_FALSE(EvalBool("p.isDownloadable"));
  EXPECT_EQ(EvalNumber("code(p.unArchive())"), 1000);
  PumpUntil([&] { return EvalNumber("events.length") >= 2; });
  // One event for the archive and one for the unArchive; the two refused calls add none.
  EXPECT_EQ(EvalText("events.join(' / ')"), std::string(kEan) + " / " + kEan);

  const std::string side = "9780000000008";
  StoreBook({side});
  // StoreBook writes this flag as 0, so it is set afterwards.
  TMClient::Product(side).item().GetField("tm_sideloaded").setBool(true);
  const std::string own = dir_.Write("sideloaded/own.pdf", "mine");
  TMClient::Product(side).GetProperty("AssetPath").setString(own);
  ExposeProduct("s", side);
  // Archiving succeeds as for a downloaded book, but the file is the user's own and stays.
  EXPECT_EQ(EvalNumber("code(s.archive())"), 1000);
  EXPECT_EQ(TempDir::Read(own), "mine");
}

TEST_F(ProductObject, TheTableOfContentsIsReadOnceAndKept) {
  // The null is not kept: once the file exists, the next call reads it.
  EXPECT_TRUE(EvalBool("p.getToc() === null"));
  std::vector<TocItem> toc = {TocItem(1, {1.0, 0, 0}, "Call me Ishmael", "LK1:P1:0", 0)};
  WriteFile(TMRVU_GetExtrasFilePath(kEan), DocExtras_ToXml(toc, {}));
  // Both calls give the same array object, not an equal copy.
  EXPECT_TRUE(EvalBool("var t = p.getToc(); t.length === 1 && t === p.getToc()"));
  EXPECT_EQ(EvalText("p.getToc()[0].title"), "Call me Ishmael");
  toc.push_back(TocItem(1, {2.0, 0, 0}, "Loomings", "LK1:P2:0", 1));
  WriteFile(TMRVU_GetExtrasFilePath(kEan), DocExtras_ToXml(toc, {}));
  // The file now has two entries, but the array from the first successful read is still returned.
  EXPECT_EQ(EvalNumber("p.getToc().length"), 1);
  // The kept array survives collections while the object lives and goes with it.
  Eval("t = null;");
  JSGarbageCollect(ctx_);
  EXPECT_EQ(EvalText("p.getToc()[0].title"), "Call me Ishmael");
  // With the object gone the kept array can be collected too; this step passes if the collection
  // runs without a crash.
  Eval("p = null;");
  JSGarbageCollect(ctx_);
}

TEST_F(ProductObject, NotesAreAddedInOrderUntilTheFirstRefusedOne) {
  Eval("var marks = [{name: 'first', snippet: 'a'}, {name: 'second', snippet: 'b'}];");
  EXPECT_EQ(EvalNumber("code(p.addBookmarks(marks))"), 1000);
  // The ids are written into the page's own objects, and they differ.
  EXPECT_TRUE(EvalBool("marks[0].id && marks[1].id && marks[0].id !== marks[1].id"));
  EXPECT_EQ(EvalText("p.getBookmarks().map(function(b) { return b.name; }).sort().join(',')"),
            "first,second");

  // The third note has an empty author and is refused. The two before it stay stored, with nothing
  // rolled back, and the fourth is not tried. The tags add up to a once and b twice, with no c or
  // d.
  Eval("var notes = [{author: 'me', tags: ['a', 'b']}, {author: 'me', tags: ['b']},"
       " {author: '', tags: ['c']}, {author: 'me', tags: ['d']}];");
  EXPECT_EQ(EvalNumber("code(p.addAnnotations(notes))"), 1007);
  EXPECT_TRUE(EvalBool(
      "!!notes[0].id && !!notes[1].id && notes[2].id === undefined && notes[3].id === undefined"));
  EXPECT_EQ(EvalNumber("p.getAnnotations().length"), 2);
  EXPECT_EQ(
      EvalText("p.getTags().map(function(t) { return t.name + ':' + t.occurrences; }).join(',')"),
      "a:1,b:2");
}

TEST_F(ProductObject, TheSynopsisIsFetchedOnceAndALendableBookIsLent) {
  model_.ServeSignedIn("ProductSynopsis", [](const CloudRequest&) {
    productinfo::ProductSynopsisResponseV1 reply;
    reply.set_ean(kEan);
    reply.set_synopsis("A whale of a tale.");
    reply.set_hash("h");
    reply.set_expirytime(0);
    return CloudReply::WithPayload(reply);
  });
  EXPECT_EQ(CallAndWait("p.getFullSynopsis(cb)"), "1000|A whale of a tale.");
  EXPECT_EQ(CallAndWait("p.getFullSynopsis(cb)"), "1000|A whale of a tale.");
  // The second call was answered from what the first one stored, although the reply gave an expiry
  // time of 0.
  EXPECT_EQ(cloud_.RequestsFor("ProductSynopsis").size(), 1u);

  const std::string lendable = "9780000000009";
  Book book{lendable};
  book.lendable = true;
  StoreBook(book);
  ExposeProduct("l", lendable);
  model_.ServeSignedIn("LendOffer", [lendable](const CloudRequest&) {
    account::LendOfferResponseV1 reply;
    reply.set_ean(lendable);
    return CloudReply::WithPayload(reply);
  });
  EXPECT_EQ(EvalNumber("code(l.lend(cb, 'friend@example.org'))"), 1007);  // all three arguments
  EXPECT_EQ(CallAndWait("l.lend(cb, 'friend@example.org', 'enjoy it')"), "1000");
  auto sent = cloud_.RequestsFor("LendOffer");
  // One request in total, so the call with a missing argument did not reach the service.
  ASSERT_EQ(sent.size(), 1u);
  account::LendOfferRequestV2 request;
  ASSERT_TRUE(sent[0].PayloadAs(&request));
  EXPECT_EQ(request.recipientemail(), "friend@example.org");
  EXPECT_EQ(request.lendmessage(), "enjoy it");
  // The delivery id comes from the stored item, where StoreBook put 77; the page does not pass it.
  EXPECT_EQ(request.deliveryid(), 77);
}

TEST_F(ProductObject, RefusedCallsAnswer1007OrNull) {
  EXPECT_EQ(EvalNumber("code(p.lend(cb, '', 'hi'))"), 1007);  // not lendable, and no e-mail
  EXPECT_EQ(EvalNumber("code(p.returnToLender(cb))"), 1007);  // not borrowed
  EXPECT_EQ(EvalNumber("code(p.getFullSynopsis())"), 1007);
  // The getters answer a wrong this with null, where the calls above return a code.
  EXPECT_TRUE(EvalBool("p.getTitles.call({}) === null && p.getToc.call({}) === null"));
  EXPECT_EQ(EvalText("p.getTitles().join('|')"), "Moby Dick");
  // A book without tags gives an empty array and not null, so a page can loop over it without a
  // check.
  EXPECT_TRUE(EvalBool("p.getTags().length === 0"));
}

}  // namespace
}  // namespace lumo::test
