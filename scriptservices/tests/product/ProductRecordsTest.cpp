// The Product object's titles, authors, contributors and images as the page reads and writes
// them, and returning a borrowed book to its lender.
#include <gtest/gtest.h>

#include <algorithm>

#include "cloud/external/accounts/Lending.pb.h"
#include "cloud/external/sync/sync.pb.h"
#include "cloud/external/sync/sync2.pb.h"
#include "cloudops/Product.h"
#include "scriptservices/tests/product/ProductFixture.h"

namespace lumo::test {
using namespace lumo::cloudsim;
namespace {

// The book that SetUp stores for every test; tests that need another state store their own book
// under a neighbouring number, so this one stays as SetUp left it.
constexpr const char* kEan = "9780000000021";

class ProductRecords : public ProductFixture {
 protected:
  // The base fixture is set up first. The book then gets one contributor for each case of role:
  // "author", another role, and no role at all. It has no lend fields, so the lending test can
  // also use it as a book that is owned.
  void SetUp() override {
    ProductFixture::SetUp();
    Book book{kEan};
    book.contributors = {
        {"Herman", "Melville", "author"}, {"Ann", "Editor", "editor"}, {"Jo", "Anon", ""}};
    book.smallImageUrl = "http://img/small.jpg";
    book.largeImageUrl = "http://img/large.jpg";
    StoreBook(book);
    ExposeProduct("p", kEan);
    // Contributors as "fullName:role", sorted: the store keeps no order of its own for them.
    Eval(
        "function people(list) {"
        "  return list.map(function(c) { return c.fullName + ':' + c.role; }).sort().join('|'); }");
  }
};

TEST_F(ProductRecords, AuthorsAreTheContributorsWithoutAnotherRole) {
  // An empty role counts as an author's: Jo Anon is listed beside Melville, and the editor alone
  // is left out.
  EXPECT_EQ(EvalText("people(p.getAuthors())"), "Herman Melville:author|Jo Anon:");
  EXPECT_EQ(EvalText("people(p.getContributors())"),
            "Ann Editor:editor|Herman Melville:author|Jo Anon:");
  EXPECT_TRUE(
      EvalBool("p.getAuthors().every(function(c) { return !!c.id && c.lastName.length > 0; })"));

  // New authors replace the old ones; the editor stays.
  EXPECT_EQ(EvalNumber("code(p.setAuthors([{fullName: 'Ishmael Narrator', role: 'author'},"
                       "                   {firstName: 'Jane', lastName: 'Doe'}]))"),
            1000);
  EXPECT_EQ(EvalText("people(p.getAuthors())"), "Ishmael Narrator:author|Jane Doe:");
  EXPECT_EQ(EvalText("people(p.getContributors())"),
            "Ann Editor:editor|Ishmael Narrator:author|Jane Doe:");
  // A second page object for the same EAN sees the new authors, so they went to the store and are
  // not merely held by p.
  ExposeProduct("again", kEan);
  EXPECT_EQ(EvalText("people(again.getAuthors())"), "Ishmael Narrator:author|Jane Doe:");

  // Lists that do not convert change nothing.
  for (const char* refused : {"p.setAuthors()", "p.setAuthors([])", "p.setAuthors([{id: 'x'}])",
                              "p.setAuthors.call({}, [{lastName: 'Q'}])"}) {
    // The four refusals are a missing list, an empty list, an entry that has an id but no name,
    // and a receiver that is not a product. An empty list therefore cannot be used to clear the
    // authors.
    EXPECT_EQ(EvalNumber(std::string("code(") + refused + ")"), 1007) << refused;
  }
  EXPECT_EQ(EvalText("people(p.getContributors())"),
            "Ann Editor:editor|Ishmael Narrator:author|Jane Doe:");
  // On a foreign receiver the getters answer null, where the setter answers a result object with
  // code 1007.
  EXPECT_TRUE(EvalBool("p.getAuthors.call({}) === null && p.getContributors.call({}) === null"));
}

TEST_F(ProductRecords, TitlesAreAddedFromTheObjectsValues) {
  // Titles come back in the store's order, not the order they were written in: compare sorted.
  EXPECT_EQ(EvalText("p.getTitles().join('|')"), "Moby Dick");
  // Each property value becomes a title and the keys main and sub are dropped. The old title
  // stays, so one title plus two gives three.
  EXPECT_EQ(EvalNumber("code(p.setTitles({main: 'Moby-Dick', sub: 'or, The Whale'}))"), 1000);
  EXPECT_EQ(EvalText("p.getTitles().sort().join('|')"), "Moby Dick|Moby-Dick|or, The Whale");
  std::vector<std::string> stored;
  // Reads past the page object, through the client library, to show that the titles were stored.
  TMClient::Product(kEan).GetTitles(stored);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"Moby Dick", "Moby-Dick", "or, The Whale"}));

  EXPECT_EQ(EvalNumber("code(p.setTitles())"), 1007);
  EXPECT_EQ(EvalNumber("code(p.setTitles.call({}, {a: 'x'}))"), 1007);
  // Still three titles: neither refused call added one, not even the 'x' passed with a foreign
  // receiver.
  EXPECT_EQ(EvalNumber("p.getTitles().length"), 3);
}

TEST_F(ProductRecords, ImagesHoldOneImageObjectPerStoredImage) {
  // Kept in a page variable so that the checks below all read the same object.
  Eval("var images = p.getImages();");
  EXPECT_EQ(EvalText("Object.prototype.toString.call(images)"), "[object Images]");
  EXPECT_EQ(
      EvalText(
          "Object.prototype.toString.call(images.small) + Object.prototype.toString.call(images.large)"),
      "[object Image][object Image]");
  // The test stored only the two addresses; the widths 60 and 600 are supplied with them.
  EXPECT_EQ(
      EvalText(
          "images.small.url + ' ' + images.small.width + ' ' + images.large.url + ' ' + images.large.width"),
      "http://img/small.jpg 60 http://img/large.jpg 600");

  // A book with one image, and one with none: both properties are there, null when absent.
  const std::string oneImage = "9780000000022";
  Book book{oneImage};
  book.largeImageUrl = "http://img/only-large.jpg";
  StoreBook(book);
  StoreBook({"9780000000023"});
  ExposeProduct("one", oneImage);
  ExposeProduct("none", "9780000000023");
  // The "in" check asks whether the property exists, and === null asks for its value; a property
  // left undefined would fail the second.
  EXPECT_TRUE(
      EvalBool("var o = one.getImages(); 'small' in o && o.small === null && o.large.url === "
               "'http://img/only-large.jpg'"));
  EXPECT_TRUE(
      EvalBool("var n = none.getImages(); 'small' in n && 'large' in n && n.small === null && "
               "n.large === null"));
  EXPECT_TRUE(EvalBool("p.getImages.call({}) === null"));
}

TEST_F(ProductRecords, ReturningABorrowedBookTellsTheServiceAndCallsBack) {
  // An owned book is not returned: nothing is started, nothing is sent.
  EXPECT_EQ(EvalNumber("code(p.returnToLender(cb))"), 1007);

  const std::string borrowed = "9780000000024";
  Book book{borrowed};
  // The lend status and lend id are what set this book apart from p, and with them the same call
  // is accepted once it has a callback.
  book.lendStatus = 20;
  book.lendId = "6001";
  StoreBook(book);
  ExposeProduct("b", borrowed);
  EXPECT_EQ(EvalNumber("code(b.returnToLender())"), 1007);  // no callback
  // Covers both refusals above, the owned book and the missing callback: neither reached the
  // service.
  EXPECT_TRUE(cloud_.RequestsFor("LendOfferReturned").empty());

  // The reply carries a sync item with the book's new library state, and the client has to apply
  // it to the store for the status check below to hold.
  model_.ServeSignedIn("LendOfferReturned", [borrowed](const CloudRequest&) {
    account::LendOfferReturnedResponseV1 reply;
    reply.set_lenditemid(6001);
    tmsync::LibraryItemStateV2 state;
    state.set_ean(borrowed);
    state.set_deliveryid(77);
    state.set_lendstatus(tmsync::RETURNED);
    tmsync::SyncItem* item = reply.mutable_items();
    item->set_guid("i" + borrowed);
    // The partial form does not insist on required fields, so the state can carry just the three
    // values set here.
    item->set_data(state.SerializePartialAsString());
    item->set_categorytype(tmsync::LIBRARYSTATE);
    item->set_action(tmsync::UPDATE);
    return CloudReply::WithPayload(reply);
  });
  EXPECT_EQ(CallAndWait("b.returnToLender(cb)"), "1000");
  auto sent = cloud_.RequestsFor("LendOfferReturned");
  // Stops the test here if the count is wrong, because sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  account::LendOfferReturnedRequestV1 request;
  ASSERT_TRUE(sent[0].PayloadAs(&request));
  // The lend id is stored as the text "6001" and goes out as a number.
  EXPECT_EQ(request.lenditemid(), 6001);
  // The stored status was 20 before the call; 50 is what RETURNED in the reply's item became.
  EXPECT_EQ(TMClient::Product(borrowed).itemState().GetField("lendStatus").getInt(), 50);
  // Returned, it is no longer borrowed.
  EXPECT_EQ(EvalNumber("code(b.returnToLender(cb))"), 1007);
}

TEST_F(ProductRecords, AServiceRefusalReachesTheReturnCallback) {
  const std::string borrowed = "9780000000025";
  Book book{borrowed};
  book.lendStatus = 20;
  book.lendId = "6002";
  StoreBook(book);
  ExposeProduct("b", borrowed);
  model_.ServeSignedIn("LendOfferReturned", [](const CloudRequest&) {
    return CloudReply::WithError("AD1401", "lend not found");
  });
  // Records two codes: the page's own number, and in rc.code the service's text code. The expected
  // "2001|AD1401" shows that the second passes through unchanged.
  Eval("function answer(rc) { calls.push(code(rc) + '|' + rc.code); }");
  EXPECT_EQ(CallAndWait("b.returnToLender(answer)"), "2001|AD1401");
  // A refused return leaves the status at 20, so the book still counts as borrowed.
  EXPECT_EQ(TMClient::Product(borrowed).itemState().GetField("lendStatus").getInt(), 20);
}

}  // namespace
}  // namespace lumo::test
