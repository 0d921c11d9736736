/*
 * Feeds SyncML answers and direct handler calls to a SyncSession and checks what they do to the
 * local tables. A request is begun with newRequest(), the answer goes in whole through
 * handleResponse() or in pieces through receiveChunk(), and commit() or abort() then decides
 * whether the changes last. The handler works in a transaction on the library's single connection,
 * so LibQuery sees pending changes while Query, which opens the file by path, sees what was
 * committed.
 */
#include <gtest/gtest.h>

#include "LegacyFixtures.h"
#include "legacyclient/sync/SyncML.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using namespace legacy_fixtures;
using lumo::test::TempDir;

namespace {

// Reads through the library's own connection, inside the handler's open transaction.
std::string LibQuery(const std::string& sql) {
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare(sql, stmt) != 1000 || !stmt->step()) return "<none>";
  return stmt->getText(0);
}

// Returns void because a fatal gtest assertion may only be used in such a function.
void LibExec(const std::string& sql) { ASSERT_EQ(SqliteDatabase::getInstance().exec(sql), 1000); }

class SyncHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("ClientAPI.db");
    ASSERT_EQ(SqliteDatabase::getInstance().openDatabaseFile(path), 1000);
  }
  void TearDown() override { SqliteDatabase::getInstance().close(); }
  // Builds a product in memory without saving it. The locker item carries the delivery id, by
  // which a later deletion finds the book.
  std::unique_ptr<Product> LibraryItem(const std::string& ean, const std::string& delivery) {
    auto product = std::make_unique<BookProduct>(
        ean, std::vector<std::string>{ean}, ContributorList{}, "", "", nullptr, nullptr, nullptr);
    auto locker = std::make_unique<LockerItem>();
    locker->setEan(ean);
    locker->setDeliveryId(delivery);
    product->setLockerItem(std::move(locker));
    return product;
  }
  TempDir dir;
  std::string path;
};

}  // namespace

TEST_F(SyncHandlerTest, RepeatedAddUpdatesAndDeleteTakesTheBooksRecordsAlong) {
  SyncSession session(nullptr, nullptr, 31);
  SyncResponseCommandHandler& handler = session.handler();
  std::string ean;
  auto first = LibraryItem("978", "77");
  handler.addLibraryItem(*first, "srv|77", ean);
  EXPECT_EQ(ean, "978");
  auto again = LibraryItem("978", "77");
  again->setFormat("epub");
  // The same EAN again updates the row: the count stays at 1 and the format becomes "epub".
  handler.addLibraryItem(*again, "srv|77", ean);
  EXPECT_EQ(LibQuery("SELECT count(*) FROM tm_client_products"), "1");
  EXPECT_EQ(LibQuery("SELECT format FROM tm_client_products"), "epub");

  LibExec(R"SQL(
    INSERT INTO tm_client_product_states (product_ean) VALUES ('978');
    INSERT INTO tm_client_bookmarks (product_ean) VALUES ('978');
    INSERT INTO tm_client_text_annotations (product_ean) VALUES ('978');
    INSERT INTO tm_client_folder_product (folder_id, product_ean) VALUES ('f', '978');
  )SQL");
  std::string file;
  handler.deleteLibraryItem("x", ean, file);  // one piece: nothing found
  EXPECT_EQ(LibQuery("SELECT count(*) FROM tm_client_products"), "1");
  // The middle piece, 77, is matched against the delivery id. The EAN comes back through the
  // argument, and the rows that name it in the other four tables go as well.
  handler.deleteLibraryItem("x|77|y", ean, file);
  EXPECT_EQ(ean, "978");
  for (const char* table : {"tm_client_products", "tm_client_product_states", "tm_client_bookmarks",
                            "tm_client_text_annotations", "tm_client_folder_product"}) {
    EXPECT_EQ(LibQuery(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  session.commit();  // no answer yet: nothing to commit
  session.abort();   // the handler's transaction goes back, the first Add included
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_products"), "0");
}

TEST_F(SyncHandlerTest, AnswerStatusAndItemStatusRules) {
  SyncSession session(nullptr, nullptr, 4);
  const std::string sid = std::to_string(session.sessionId());
  // Builds an answer with two statuses for the same store, so that the order of good and bad can
  // be swapped. It carries the session's own id.
  auto answer = [&](const std::string& first, const std::string& second) {
    const std::string store = StoreUri(9);
    return "<SyncML><SyncHdr><SessionID>" + sid +
           "</SessionID></SyncHdr><SyncBody><Status><Cmd>Alert</Cmd><TargetRef>" + store +
           "</TargetRef><Data>" + first + "</Data></Status><Status><Cmd>Alert</Cmd><TargetRef>" +
           store + "</TargetRef><Data>" + second + "</Data></Status></SyncBody></SyncML>";
  };
  session.newRequest();
  EXPECT_EQ(session.handleResponse(answer("200", "508")).getStatus(), 508);
  session.newRequest();
  // The 508 stands even though a 200 follows, so the result is not simply the last status read.
  EXPECT_EQ(session.handleResponse(answer("508", "200")).getStatus(), 508);
  EXPECT_TRUE(session.refreshRequired());
  session.newRequest();
  // An answer without any status gives 0; the 508 of the request before does not carry over.
  EXPECT_EQ(
      session
          .handleResponse("<SyncML><SyncHdr><SessionID>" + sid + "</SessionID></SyncHdr></SyncML>")
          .getStatus(),
      0);
  // Ends the first session's transaction before another session starts on the same connection.
  session.abort();

  SyncSession other(nullptr, nullptr, 4);
  ASSERT_EQ(SyncItem::queueChange(9, 5, "", SyncItem::kAdd, ""), 1000);
  // A 500 marks the item as refused and leaves it unacknowledged, so the change is still pending.
  // The 200 below acknowledges it.
  other.handler().itemStatus(9, 5, "srv", 500, SyncItem::kAdd);
  EXPECT_TRUE(other.handler().isRefused(9, 5));
  EXPECT_EQ(LibQuery("SELECT acked FROM tm_client_sync_items"), "0");
  other.handler().itemStatus(9, 5, "srv", 200, SyncItem::kAdd);
  EXPECT_EQ(LibQuery("SELECT acked FROM tm_client_sync_items"), "1");
  ASSERT_EQ(SyncItem::insertRow(9, 6, "s6", SyncItem::kServer, SyncItem::kAdd, false, false, 0, ""),
            1000);
  // Map results follow other rules than item results: 500 leaves the row unmapped, while 418
  // counts as done. The queries name s6 because the table now holds two rows.
  other.handler().mapStatus(9, 500);
  EXPECT_EQ(LibQuery("SELECT mapped FROM tm_client_sync_items WHERE server_id = 's6'"), "0");
  other.handler().mapStatus(9, 418);
  EXPECT_EQ(LibQuery("SELECT mapped FROM tm_client_sync_items WHERE server_id = 's6'"), "1");
  other.abort();
}

TEST_F(SyncHandlerTest, AnswerAppliesReplacesAtOnceAndDeletionsBeforeAdditions) {
  // A stored book with an annotation, and a book the service will take away.
  auto kept = LibraryItem("978", "77");
  // Saved before the session exists, so these rows are not part of its transaction. save() also
  // gives the note the id that the answer names as its target.
  ASSERT_EQ(kept->save(), 1000);
  TextAnnotation note;
  note.setProductEan("978");
  note.setContent("old");
  ASSERT_EQ(note.save(), 1000);
  auto gone = LibraryItem("979", "88");
  gone->setLocalFilename("/b/979.epub");
  ASSERT_EQ(gone->save(), 1000);

  SyncSession session(nullptr, nullptr, 31);
  session.newRequest();
  const std::string sid = std::to_string(session.sessionId());
  // The Replace addresses the note by its local id. The Delete carries no EAN, just "a|88|b",
  // whose middle piece is the delivery id of book 979. The Add stands before the Delete in the
  // text.
  const std::string answer =
      "<SyncML><SyncHdr><SessionID>" + sid +
      "</SessionID></SyncHdr><SyncBody>"
      "<Status><Cmd>Alert</Cmd><TargetRef>" +
      StoreUri(1) +
      "</TargetRef><Data>200</Data></Status>"
      "<Sync><Source><LocURI>" +
      StoreUri(3) +
      "</LocURI></Source>"
      "<Replace><Item><Source><LocURI>srv-n</LocURI></Source><Target><LocURI>" +
      std::to_string(note.getId()) +
      "</LocURI></Target><Data><AnnotationItem><ProductID>978</ProductID><Content>new</Content></AnnotationItem>"
      "</Data></Item></Replace></Sync>"
      "<Sync><Source><LocURI>" +
      StoreUri(1) +
      "</LocURI></Source>"
      "<Add><Item><Source><LocURI>a|90|b</LocURI></Source><Data><LockerItem Ean=\"980\" DeliveryId=\"90\">"
      "<ProductData><product><ean>980</ean></product></ProductData></LockerItem></Data></Item></Add>"
      "<Delete><Item><Source><LocURI>a|88|b</LocURI></Source><Data></Data></Item></Delete></Sync>"
      "</SyncBody></SyncML>";
  SyncResponse& response = session.handleResponse(answer);
  EXPECT_EQ(response.getStatus(), 200);
  EXPECT_EQ(LibQuery("SELECT content FROM tm_client_text_annotations WHERE id = " +
                     std::to_string(note.getId())),
            "new");
  EXPECT_EQ(
      LibQuery("SELECT group_concat(ean) FROM (SELECT ean FROM tm_client_products ORDER BY ean)"),
      "978,980");
  const ChangeSummary* summary = session.getChangeSummary();
  ASSERT_TRUE(summary);
  // The summary is keyed by kind of change and then by EAN. A replaced annotation therefore counts
  // under its book, 978, and a deleted book is labelled with its local file name.
  EXPECT_EQ(summary->at("replaced").at("978").count, 1);
  EXPECT_EQ(summary->at("added").at("980").count, 1);
  EXPECT_EQ(summary->at("deleted").at("979").label, "/b/979.epub");
  session.commit();
  // Read by path after the commit, so the rows are really in the file: one each for the Replace,
  // the Add and the Delete.
  EXPECT_EQ(
      Query(path, "SELECT count(*) FROM tm_client_sync_items WHERE sync_operation_source = '2'"),
      "3");
}

TEST_F(SyncHandlerTest, AnswerInPiecesReadsAsAWholeAnswer) {
  SyncSession session(nullptr, nullptr, 4);
  session.newRequest();
  const std::string answer = "<SyncML><SyncHdr><SessionID>" + std::to_string(session.sessionId()) +
                             "</SessionID></SyncHdr><SyncBody><Status><Cmd>Alert</Cmd><TargetRef>" +
                             StoreUri(9) +
                             "</TargetRef><Data>200</Data></Status></SyncBody></SyncML>";
  // The first match is the opening tag, so the first piece ends in "<Tar". The parser has to keep
  // this rest until the next piece completes the name.
  const size_t cut = answer.find("TargetRef") + 3;  // inside an element name
  EXPECT_EQ(session.receiveChunk(answer.data(), static_cast<int>(cut)), 0);
  // A response object is there after the first piece, but its status stays 0 until the whole
  // answer has been read.
  EXPECT_EQ(session.getResponse()->getStatus(), 0);  // not whole yet
  EXPECT_EQ(session.receiveChunk(answer.data() + cut, static_cast<int>(answer.size() - cut)), 0);
  EXPECT_EQ(session.getResponse()->getStatus(), 200);
}
