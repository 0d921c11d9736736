// The products and store-product page objects, and the list objects synchronised from the page,
// driven from a real script engine through the real client library and store against the
// loopback cloud service, with real book files in a private home.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "cloud/CurlProxy.h"
#include "cloud/external/accounts/Purchase.pb.h"
#include "cloud/external/community/CommunityList.pb.h"
#include "cloud/external/product/ProductInfoV2.pb.h"
#include "cloud/external/sync/sync.pb.h"
#include "cloudops/Product.h"
#include "cloudops/AccountWrappers.h"
#include "cloudops/ClientWrappers.h"
#include "cloudops/ProductWrappers.h"
#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/Platform.h"
#include "platform/SettingsFile.h"
#include "library/LibraryChanges.h"
#include "library/LibraryHooks.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptservices/JSCirrolink.h"
#include "scriptservices/JSProducts.h"
#include "scriptservices/JSStoreProduct.h"
#include "scriptservices/tests/objects/ServiceFixture.h"
#include "store/Librarian.h"
#include "testsupport/BookFixtures.h"
#include "cloudsim/LoopbackAccountModel.h"
#include "testsupport/LoopbackClient.h"
#include "cloudsim/LoopbackCloudService.h"
#include "cloudsim/LoopbackSyncModel.h"

// JavaScriptCore leaves this call out of its public headers, so it is declared here. It finishes
// collecting before it returns, which the live counts below depend on.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef context);

namespace lumo::test {
using namespace lumo::cloudsim;
namespace {

namespace fs = std::filesystem;

// The same pair registers the account with the loopback service and signs in to it, so the two
// uses must stay in step.
constexpr const char* kEmail = "reader@example.org";
constexpr const char* kPassword = "correct horse battery";


// A signed-in client on the loopback service, the page's cloud object, and the library hooks
// pointed at the test (its "HTML" folder, a counted indexer refresh).
class ProductsObject : public ServiceFixture {
 protected:
  // The order matters: the private home and the cloud hosts are in place before the client is
  // initialised, and the account exists before the sign-in that needs it.
  void SetUp() override {
    ServiceFixture::SetUp();
    UsePrivateHome();
    // Remembered folders outlive a test, so they are forgotten once the home has changed and
    // before any folder is looked up.
    TMRVP_ForgetRememberedFolders();
    PointCloudHostsAt(cloud_);
    html_ = home_.File("program/HTML/");
    TMRVP_CreateDirectoryTree(html_);
    TMRVU_LibraryHooks& hooks = TMRVU_GetLibraryHooks();
    // The hooks are shared by the whole process. Clearing them first drops whatever was set
    // before, and the two set below capture this fixture, so TearDown has to clear them again.
    hooks = {};
    hooks.htmlFolder = [this] { return html_; };
    hooks.refreshIndexer = [this] { ++refreshes_; };
    client_ = TMClient::Client::GetInstance();
    // Only the list test synchronises; elsewhere no sync may run beside the test.
    if (!realSync_) client_->SetSyncScheduler(&noSync_);
    // The client keeps a pointer to a member of this fixture, as it does for the scheduler above;
    // TearDown takes both back before the members are destroyed.
    client_->SetTimeKeeper(&noTime_);
    TMClient::ClientInitParams params = LoopbackClientParams(dir_.path(), &SharedCurlProxy());
    ReturnCode rc = TMRVCL_InitializeClient(params);
    ASSERT_EQ(rc.GetCode(), kReturnCode_OK) << rc.Describe();
    // Set only once initialisation has succeeded. If the check above stops SetUp, TearDown still
    // runs and must not shut down a client that did not start.
    started_ = true;
    // The numeric account id is kept as text, the form in which the sync model is asked for the
    // account's records.
    account_ = std::to_string(accounts_.AddAccount(kEmail, kPassword, "Ada", "Lovelace"));
    rc = TMRVCL_SignIn({kEmail, kPassword});
    ASSERT_EQ(rc.GetCode(), kReturnCode_OK) << rc.Describe();
    SetGlobal("cirrolink", JSCirrolink::MakeObject(ctx_));
    // A null result means success and is written as 1000. The imported callback records
    // code:status,partial,total:EAN length, so "1000:2,1,3:64" reads as success, status 2, the
    // first of three files, and an EAN of 64 characters.
    Eval(
        "var products = cirrolink.products, lists = cirrolink.lists;"
        "function code(rc) { return rc === null ? 1000 : rc.legacyErrorCode; }"
        "function cb(rc, extra) { calls.push(code(rc) + (extra === undefined ? '' : '|' + extra)); }"
        "function imported(rc, p, ean) {"
        "  calls.push(code(rc) + ':' + p.status + ',' + p.partial + ',' + p.total + ':' + ean.length); }");
  }
  // Worker threads are joined first, then the calls they left are delivered while the client and
  // the page still exist. Only after that is the client shut down and detached from this fixture.
  void TearDown() override {
    JoinThreads();
    PumpReady();
    if (started_) TMRVCL_ShutdownClient(false);
    client_->SetSyncScheduler(nullptr);
    client_->SetTimeKeeper(nullptr);
    TMRVU_SetClientServices(nullptr);
    TMRVU_GetLibraryHooks() = {};
    // Cached uids belong to this test's store and would otherwise be found by a later test that
    // uses the same EAN.
    for (const std::string& ean : eans_) TMClient::Product::ForgetCachedUids(ean);
    TMRVP_ForgetRememberedFolders();
    ServiceFixture::TearDown();
  }

  // The seed goes into both the title and the page text, so different seeds give books with
  // different content.
  std::string Pdf(const std::string& name, int seed) {
    PdfSpec spec;
    spec.title = "Paper " + std::to_string(seed);
    spec.pages.resize(1);
    spec.pages[0].lines = {"A page of paper " + std::to_string(seed)};
    const std::string path = home_.File("downloads/" + name);
    TMRVP_CreateDirectoryTree(TMRVP_GetFolderOfPath(path));
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is handed out.
    std::ofstream(path, std::ios::binary) << MakePdf(spec);
    return path;
  }
  std::string Epub(const std::string& name) {
    EpubSpec spec;
    spec.title = "A Reader's Book";
    spec.chapters = {{"Chapter 1", "<p>Words of the first chapter.</p>"}};
    const std::string path = home_.File("downloads/" + name);
    TMRVP_CreateDirectoryTree(TMRVP_GetFolderOfPath(path));
    EXPECT_TRUE(WriteEpub(path, spec));
    return path;
  }
  // Texts are put between single quotes without escaping, so they must not contain a quote or a
  // backslash. The size check adds the comma from the second item on: a and b give ['a','b'].
  static std::string JsArray(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& t : texts) out += (out.size() > 1 ? ",'" : "'") + t + "'";
    return out + "]";
  }
  // Runs importFiles with the recording callback, waits for the worker and every call it left.
  std::string Import(const std::vector<std::string>& paths) {
    // Starts a fresh list, so the returned text holds the calls of this import alone.
    Eval("calls = [];");
    EXPECT_EQ(EvalNumber("code(products.importFiles(imported, " + JsArray(paths) + "))"), 1000);
    DeliverAllKeyed();
    return Calls();
  }
  // Finds the new book by looking for its file name inside each product's AssetPath. This is a
  // substring match, so a file name must not be contained in that of another book in the same
  // test.
  std::string ImportOne(const std::string& path) {
    Import({path});
    std::vector<std::string> eans;
    TMRVCL_FetchAllProducts(eans);
    for (const std::string& ean : eans) {
      if (TMClient::Product(ean)
              .GetProperty("AssetPath")
              .getString()
              .find(TMRVP_GetFileName(path)) != std::string::npos) {
        // Remembered so that TearDown can forget the uids cached for this book.
        eans_.push_back(ean);
        return ean;
      }
    }
    // Marks the test as failed but lets it run on with an empty EAN.
    ADD_FAILURE() << "not imported: " << path;
    return "";
  }
  std::string CallAndWait(const std::string& call) {
    Eval("calls = [];");
    EXPECT_EQ(EvalNumber("code(" + call + ")"), 1000) << call;
    // Waits for the first call, then joins the threads and delivers what is left. A second,
    // unwanted call would therefore show up in the returned text after " / " and fail the
    // comparison.
    PumpUntil([&] { return EvalNumber("calls.length") >= 1; });
    JoinThreads();
    PumpReady();
    return Calls();
  }

  // Read by SetUp, so a derived fixture has to set it in its constructor.
  bool realSync_ = false;
  TempDir dir_;
  // Declared before the two models that are built on it, so it is constructed first and destroyed
  // last.
  LoopbackCloudService cloud_;
  LoopbackAccountModel accounts_{cloud_};
  LoopbackSyncModel sync_{cloud_};
  IdleSyncScheduler noSync_;
  IdleTimeKeeper noTime_;
  TMClient::Client* client_ = nullptr;
  bool started_ = false;
  std::string account_;
  std::string html_;
  // Atomic, so the count holds whichever thread runs the hook.
  std::atomic<int> refreshes_{0};
  std::vector<std::string> eans_;
};

TEST_F(ProductsObject, ConstantTablesAreFixedAndReadOnly) {
  // The JSON texts fix the order of the keys as well as their values, since JSON.stringify writes
  // properties in the object's own order.
  const std::pair<const char*, const char*> tables[] = {
      {"LENDING_STATE",
       R"({"CANNOT_LEND":0,"READY_TO_LEND":1,"LENT":2,"BORROWED":3,"RETURNED":4})"},
      {"DOWNLOAD_RESTRICTION_CAUSE",
       R"({"INVALID_PURCHASE":1,"SUBSCRIPTION_PARENT":2,"ARCHIVED":3,"LENDING":4,"SAMPLE_NOT_AVAILABLE":5,)"
       R"("APP_VERSION_NOT_COMPATIBLE":6,"CONTENT_NOT_COMPATIBLE":7,"PREORDER":8,"UNKNOWN":100})"},
      {"PURCHASE_STATUS", R"({"NONE":0,"ACTIVE":1,"DISABLED":2,"DECLINED":3})"},
      {"STATUS", R"({"NONE":0,"ACTIVE":1,"DELETED":2,"ARCHIVED":3})"},
      {"INDEXED_STATE", R"({"NOT_INDEXED":0,"INDEXED":1,"BLOCKED":2})"},
      {"DELIVERY_FREQUENCY", R"({"NONE":1,"DAILY":2,"WEEKLY":3,"MONTHLY":4,"QUARTERLY":5})"},
      {"PRODUCT_TYPE", R"({"EBOOK":1,"EMAGAZINE":2,"ENEWS":3,"EXTRA":4})"},
      {"THUMBNAIL_STATE", R"({"NOT_AVAILABLE":0,"PARTIAL":1,"COMPLETE":2})"},
  };
  for (const auto& [name, json] : tables) {
    const std::string table = std::string("products.") + name;
    // Tries to overwrite each entry and then the table itself. Outside strict mode a write to a
    // read-only property is ignored without an exception, so the proof is the unchanged text
    // below.
    Eval("for (var k in " + table + ") " + table + "[k] = 99; " + table + " = 5;");
    EXPECT_EQ(EvalText("JSON.stringify(" + table + ")"), json) << name;
  }
  // The products object is fixed on its parent too: the assignment is ignored and the same object
  // is still there.
  Eval("cirrolink.products = null;");
  EXPECT_TRUE(
      EvalBool("cirrolink.products === products && typeof products.importFiles === 'function'"));
}

TEST_F(ProductsObject, ImportReportsEveryFileInOrderAndRefreshesTheIndexerOnce) {
  const std::string first = Pdf("first.pdf", 1);
  const std::string third = Epub("third.epub");
  // The missing file is reported in its place with code 1005 and an empty EAN, and it does not
  // stop the third. Status is 2 while files remain and 5 on the last call.
  EXPECT_EQ(Import({first, home_.File("downloads/missing.pdf"), third}),
            "1000:2,1,3:64 / 1005:2,2,3:0 / 1000:5,3,3:64");
  // Two books came in, yet the indexer is refreshed once for the whole import.
  EXPECT_EQ(refreshes_.load(), 1);
  std::vector<std::string> eans;
  TMRVCL_FetchAllProducts(eans);
  EXPECT_EQ(eans.size(), 2u);
  eans_ = eans;
  // The final call let the callback go.
  EXPECT_FALSE(IsRegisteredJSFunction(Eval("imported")));
  // The sources stay unless the page asks for their deletion.
  EXPECT_TRUE(fs::exists(first));
}

TEST_F(ProductsObject, ImportOfOnlyFailingFilesDoesNotRefreshTheIndexer) {
  const std::string downloads = home_.File("downloads/");
  // A folder with a book's extension; creating it also creates the downloads folder for the files
  // below.
  fs::create_directories(downloads + "folder.epub");
  const std::string bytes = downloads + "bytes.bin";
  // The bytes start like a PDF but the file is named .bin, and the link made next gives it a .pdf
  // name.
  std::ofstream(bytes) << "%PDF-1.4 not really";
  fs::create_symlink(bytes, downloads + "disguised.pdf");
  // A link with a book's name that leads to a device instead of a regular file.
  fs::create_symlink("/dev/null", downloads + "device.pdf");
  std::ofstream(downloads + "notes.txt") << "plain text";
  // The path that does not exist gives 1005; the four that exist but are not books give 1018. The
  // last call has status 5 although its file failed, so status 5 means the import has ended, not
  // that it succeeded.
  EXPECT_EQ(
      Import({downloads + "missing.epub", downloads + "folder.epub", downloads + "disguised.pdf",
              downloads + "device.pdf", downloads + "notes.txt"}),
      "1005:2,1,5:0 / 1018:2,2,5:0 / 1018:2,3,5:0 / 1018:2,4,5:0 / 1018:5,5,5:0");
  EXPECT_EQ(refreshes_.load(), 0);
  std::vector<std::string> eans;
  TMRVCL_FetchAllProducts(eans);
  EXPECT_TRUE(eans.empty());
  // No refused file leaves a copy behind in the folder for imported books.
  EXPECT_TRUE(fs::is_empty(TMRVU_GetSideloadedFolder()));
}

TEST_F(ProductsObject, ALinkToABookFileIsImportedAsTheBook) {
  const std::string book = Pdf("real.pdf", 2);
  const std::string link = home_.File("downloads/linked.pdf");
  fs::create_symlink(book, link);
  // The one file is both first and last, so its single call already has status 5. This is the
  // counterpart of the disguised link above: here the target is itself a named PDF.
  EXPECT_EQ(Import({link}), "1000:5,1,1:64");
  EXPECT_EQ(refreshes_.load(), 1);
}

TEST_F(ProductsObject, ImportRefusesMissingArgumentsAndAnEmptyListNeverCallsBack) {
  for (const char* call :
       {"products.importFiles()", "products.importFiles(imported)",
        "products.importFiles(null, [])", "products.importFiles(undefined, [])"}) {
    // Each call lacks a list or a usable callback, and both are required even when the list is
    // empty.
    EXPECT_EQ(EvalNumber(std::string("code(") + call + ")"), 1007) << call;
  }
  // A new function, so the registration check at the end concerns this import alone.
  Eval("calls = []; var empty = function () { calls.push('called'); };");
  // The empty list is accepted with 1000, but no file means no call, not even a final one.
  EXPECT_EQ(EvalNumber("code(products.importFiles(empty, []))"), 1000);
  DeliverAllKeyed();
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(refreshes_.load(), 0);
  // Nothing will ever call it, so nothing keeps it.
  EXPECT_FALSE(IsRegisteredJSFunction(Eval("empty")));
}

TEST_F(ProductsObject, ProductsAreFoundOnlyByAnEanOfTheLibrary) {
  const std::string ean = ImportOne(Pdf("found.pdf", 3));
  EXPECT_TRUE(EvalBool("products.fetchProductByEan('" + ean + "') !== null"));
  for (const char* call :
       {"products.fetchProductByEan()", "products.fetchProductByEan('')",
        "products.fetchProductByEan('9789999999999')", "products.fetchProductByEan(null)"}) {
    // String() keeps null and undefined apart, so this shows that the lookup answers exactly null
    // when it finds nothing.
    EXPECT_EQ(EvalText(std::string("String(") + call + ")"), "null") << call;
  }
  EXPECT_EQ(EvalNumber("products.fetchAllProducts().length"), 1);
}

TEST_F(ProductsObject, TagsAreCountedAndOrderedByTheirText) {
  // Without any tags the answer is null, not an empty array, so a page has to check before it uses
  // the list.
  EXPECT_EQ(EvalText("String(products.getTags())"), "null");
  {
    // The inner scope releases the store lock before the page reads the tags.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    // Tags are comma-separated text in which empty pieces are skipped: ",a,,b" gives a and b, and
    // "B,ab," below gives B and ab.
    DBFieldRef("AnnotationV1", "n1", "tags").setString(",a,,b");
    DBFieldRef("AnnotationV1", "n2", "tags").setString("b");
    DBFieldRef("AnnotationV1", "n3", "tags").setString("B,ab,");
    lock->commitAll(true);
  }
  // b is counted in n1 and in n2, hence 2. Case matters both in counting and in order: B is a tag
  // of its own and comes before the lower-case ones.
  EXPECT_EQ(
      EvalText(
          "products.getTags().map(function (t) { return t.name + ':' + t.occurrences; }).join(',')"),
      "B:1,a:1,ab:1,b:2");
  // The entries are read-only: both writes are ignored and the first tag still reads B with 1.
  Eval("var tag = products.getTags()[0]; tag.name = 'x'; tag.occurrences = 7;");
  EXPECT_EQ(EvalText("tag.name + tag.occurrences"), "B1");
}

TEST_F(ProductsObject, ArchivingChangesTheStateAndTellsThePage) {
  const std::string ean = ImportOne(Pdf("archived.pdf", 4));
  Eval(
      "var events = [];"
      "cirrolink.registerEventListener('onSynchronizeComplete', function (d) { events.push(JSON.stringify(d)); });");
  // An empty list is a success that changes nothing; the event counts below show that it sends no
  // event either.
  EXPECT_EQ(EvalText("String(products.archiveProducts([]))"), "null");
  EXPECT_EQ(EvalText("String(products.archiveProducts(['" + ean + "']))"), "null");
  PumpUntil([&] { return EvalNumber("events.length") >= 1; });
  EXPECT_NE(EvalText("events[0]").find(ean), std::string::npos) << EvalText("events[0]");
  EXPECT_NE(EvalText("events[0]").find("productUpdated"), std::string::npos)
      << EvalText("events[0]");
  // Status 3 is ARCHIVED in the page's STATUS table, and the 1 expected after unarchiving is
  // ACTIVE.
  EXPECT_EQ(TMClient::Product(ean).itemState().GetField("status").getInt(), 3);

  // Archiving it again changes nothing and sends nothing.
  EXPECT_EQ(EvalText("String(products.archiveProducts(['" + ean + "']))"), "null");
  EXPECT_EQ(EvalText("String(products.unArchiveProducts(['" + ean + "']))"), "null");
  PumpUntil([&] { return EvalNumber("events.length") >= 2; });
  PumpReady();
  // Exactly two after everything waiting was delivered: one event for archiving and one for
  // unarchiving. The repeated archive would have made a third.
  EXPECT_EQ(EvalNumber("events.length"), 2);
  EXPECT_EQ(TMClient::Product(ean).itemState().GetField("status").getInt(), 1);
  // A missing list is refused, unlike the empty one above.
  EXPECT_EQ(EvalNumber("code(products.archiveProducts())"), 1007);
  EXPECT_EQ(EvalNumber("code(products.persistAllProductStates())"), 1000);
}

productinfo::ProductDetailsResponseV2 Details(const std::string& ean) {
  // Builds a complete reply for the EAN that was asked for. It has two titles and two contributors
  // with different roles, so that a test can tell getAuthors from getContributors.
  productinfo::ProductDetailsResponseV2 reply;
  reply.set_hash("h");
  reply.set_expirytime(0);
  productinfo::ProductV2* product = reply.mutable_product();
  product->set_ean(ean);
  product->set_availableforsale(true);
  product->set_producttype(productinfo::EBOOK);
  product->set_isrecentlyreleased(false);
  product->set_iscomingsoon(false);
  product->set_isbrowsable(true);
  product->set_islendable(false);
  product->set_isfreeproduct(false);
  product->set_onlineprice(9.5f);
  product->set_publisher("Ink & Quill");
  product->add_titles("First title");
  product->add_titles("Second title");
  productinfo::ContributorV1* author = product->add_contributors();
  author->set_lastname("Writer");
  author->set_role("Author");
  productinfo::ContributorV1* editor = product->add_contributors();
  editor->set_lastname("Keeper");
  editor->set_role("Editor");
  return reply;
}

TEST_F(ProductsObject, AStoreProductReadsFromTheStoreAndKeepsWhatThePageAssigns) {
  cloud_.On("ProductDetails", [](const CloudRequest& r) {
    productinfo::ProductDetailsRequestV2 request;
    r.PayloadAs(&request);
    return CloudReply::WithPayload(Details(request.ean()));
  });
  // Records how many arguments the callback received and keeps the product in a page variable for
  // the checks that follow.
  Eval(
      "var store = null;"
      "function fetched(rc, product) { calls.push(code(rc) + ':' + arguments.length); store = product; }");
  EXPECT_EQ(CallAndWait("products.fetchStoreProductByEan(fetched, '9781111111111')"), "1000:2");
  EXPECT_EQ(EvalText("store.ean"), "9781111111111");
  // At first ean is the only property exposed. The service sent a publisher, yet it reads as
  // undefined until the page assigns one.
  EXPECT_EQ(EvalText("Object.keys(store).join(',')"), "ean");
  EXPECT_EQ(EvalText("String(store.publisher)"), "undefined");
  EXPECT_EQ(EvalText("store.getTitles().join('|')"), "First title|Second title");
  EXPECT_EQ(EvalText("store.getAuthors().map(function (c) { return c.lastName; }).join(',')"),
            "Writer");
  EXPECT_EQ(EvalNumber("store.getContributors().length"), 2);
  EXPECT_TRUE(EvalBool("var i = store.getImages(); 'small' in i && 'large' in i"));

  // The store's value is read at every read; an assignment writes it and exposes it.
  StoreProductEx* record = JSStoreProduct::GetPrivate(ctx_, Eval("store"));
  ASSERT_NE(record, nullptr);
  // A second handle on the same stored record, made from its EAN and uid, so the test can read and
  // write behind the page's back.
  const TMClient::StoreProduct stored(record->GetEan(), record->GetUid());
  Eval("store.publisher = 'Quill & Ink';");
  EXPECT_EQ(stored.GetField("publisher").getString(), "Quill & Ink");
  // Changed in the store without the page taking part; the next read must return it, which it
  // would not if the object kept its own copy.
  stored.GetField("publisher").setString("Third Press");
  EXPECT_EQ(EvalText("store.publisher"), "Third Press");
  // The assignment added publisher to the listed keys, which are sorted so that their order does
  // not matter.
  EXPECT_EQ(EvalText("Object.keys(store).sort().join(',')"), "ean,publisher");

  // Methods called on anything else answer null.
  EXPECT_EQ(EvalText("String(store.getTitles.call({}))"), "null");
}

// Hands the page a batch of store products it keeps no reference to.
void MakeDropped(JSContextRef context, const JSValueVariant& variant, int count) {
  // A separate function, so the page values live in a stack frame that is gone before the
  // collector scans the stack for references.
  for (int i = 0; i < count; ++i) {
    ASSERT_NE(JSStoreProduct::GetPrivate(context, JSValueVariantToPage(context, variant)), nullptr);
  }
}

TEST_F(ProductsObject, AStoreProductLivesWhileThePageHoldsItAndNoLonger) {
  cloud_.On("ProductDetails", [](const CloudRequest& r) {
    productinfo::ProductDetailsRequestV2 request;
    r.PayloadAs(&request);
    return CloudReply::WithPayload(Details(request.ean()));
  });
  TMClient::StoreProduct stored;
  ASSERT_EQ(TMRVCL_FetchProductDetails("9782222222222", stored).GetCode(), 1000);
  const JSValueVariant variant = JSStoreProductVariant(stored);
  // A baseline, since the count covers the whole process; the checks below look only at the
  // difference.
  const size_t before = JSStoreProductLiveCount();
  SetGlobal("held", JSValueVariantToPage(ctx_, variant));
  MakeDropped(ctx_, variant, 50);
  // Each conversion of the variant makes a new page object: one held and 50 dropped give 51.
  EXPECT_EQ(JSStoreProductLiveCount(), before + 51);
  JSSynchronousGarbageCollectForDebugging(ctx_);
  // The collector's look at the stack may keep a stray one; a protection would keep all.
  EXPECT_LE(JSStoreProductLiveCount(), before + 5);
  // The lower bound is the held object, which has to survive the collection.
  EXPECT_GE(JSStoreProductLiveCount(), before + 1);
  EXPECT_EQ(EvalText("held.ean"), "9782222222222");
}

TEST_F(ProductsObject, FailedFetchesAndPurchasesReportOnlyTheirCode) {
  cloud_.Enqueue("ProductDetails", CloudReply::WithError("2002", "unknown product"));
  Eval("function fetched(rc) { calls.push(code(rc) + ':' + arguments.length); }");
  const std::string failed =
      CallAndWait("products.fetchStoreProductByEan(fetched, '9783333333333')");
  // A failed fetch calls back with the result alone, so arguments.length is 1 where a successful
  // one gives 2. The code need only differ from 1000.
  EXPECT_NE(failed.substr(0, 4), "1000") << failed;
  EXPECT_EQ(failed.substr(failed.size() - 2), ":1") << failed;
  EXPECT_EQ(EvalNumber("code(products.fetchStoreProductByEan(fetched, ''))"), 1007);
  EXPECT_EQ(EvalNumber("code(products.fetchStoreProductByEan(fetched))"), 1007);

  account::PurchaseResponseV1 bought;
  bought.set_ean("9784444444444");
  cloud_.Enqueue("Purchase", CloudReply::WithPayload(bought));
  // Reading receipt.length would throw on undefined, so the callback can record a call only if it
  // is given a receipt, even an empty one.
  Eval(
      "function bought(rc, receipt) { calls.push(code(rc) + ':' + typeof receipt + ':' + receipt.length); }");
  EXPECT_EQ(CallAndWait("products.purchaseProduct(bought, '9784444444444')"), "1000:string:0");
  const auto sent = cloud_.RequestsFor("Purchase");
  // One purchase is one request; the check also guards the access to sent[0] below.
  ASSERT_EQ(sent.size(), 1u);
  account::PurchaseRequestV1 request;
  ASSERT_TRUE(sent[0].PayloadAs(&request));
  EXPECT_EQ(request.ean(), "9784444444444");
  EXPECT_EQ(request.receiptid(), "");
  cloud_.Enqueue("Purchase", CloudReply::WithError("2002", "refused"));
  const std::string refused = CallAndWait("products.purchaseProduct(bought, '9784444444444')");
  // Cut at the first colon, which leaves the receipt part whatever the code: a refused purchase
  // still passes an empty string.
  EXPECT_EQ(refused.substr(refused.find(':')), ":string:0") << refused;
  EXPECT_NE(refused.substr(0, 4), "1000") << refused;
  EXPECT_EQ(EvalNumber("code(products.purchaseProduct(bought, ''))"), 1007);
}

class ListsSynchronised : public ProductsObject {
 protected:
  // The constructor runs before SetUp, which reads the flag to decide whether the client keeps its
  // real scheduler.
  ListsSynchronised() { realSync_ = true; }
};

TEST_F(ListsSynchronised, ListsMadeOnThePageReachTheService) {
  // A list inside a folder, with one entry to keep and one to remove, so that a single
  // synchronisation covers nesting and removal.
  Eval("var folder = lists.createFolder({name: 'Term'}).list;"
       "var list = lists.createList({name: 'Reading', category: 2}).list;"
       "list.parentLuid = folder.id;"
       "var kept = list.addItem('9781111111111'), dropped = list.addItem('9782222222222');");
  EXPECT_EQ(EvalText("String(list.removeItem(dropped.listItem.id))"), "null");
  EXPECT_EQ(EvalText("list.getContents().map(function (e) { return e.ean; }).join(',')"),
            "9781111111111");
  // The page's ids are the keys under which the service's records are looked up below.
  const std::string folderId = EvalText("folder.id"), listId = EvalText("list.id");

  Eval("calls = []; function synced(rc, p) { calls.push(code(rc) + ':' + p.status); }");
  EXPECT_EQ(EvalNumber("code(cirrolink.synchronize(synced))"), 1000);
  // The worker ends with the sync; its final call is a keyed one.
  DeliverAllKeyed();
  // Searched for, not compared whole, because progress calls may come before the final one with
  // status 5.
  EXPECT_NE(Calls().find("1000:5"), std::string::npos) << Calls();

  std::map<std::string, community::ListSyncV1> held;
  for (const auto& record : sync_.Records(account_, tmsync::LIST)) {
    community::ListSyncV1 m;
    // The partial form accepts a record whose required fields are not all set.
    ASSERT_TRUE(m.ParsePartialFromString(record.data));
    held[record.luid] = m;
  }
  // Checked before held[...] is used, because that operator would insert an empty record for a
  // missing key and hide the loss.
  ASSERT_EQ(held.count(folderId), 1u);
  ASSERT_EQ(held.count(listId), 1u);
  EXPECT_EQ(held[folderId].name(), "Term");
  EXPECT_EQ(held[folderId].category(), community::FOLDER);
  const community::ListSyncV1& list = held[listId];
  EXPECT_EQ(list.name(), "Reading");
  EXPECT_EQ(list.parentluid(), folderId);
  std::vector<std::string> entries;
  for (const auto& item : list.items()) entries.push_back(item.ean());
  // Only the kept entry arrived; the one removed on the page did not reach the service.
  EXPECT_EQ(entries, std::vector<std::string>{"9781111111111"});
}

TEST_F(ListsSynchronised, ASynchronizeReportsTheBooksImportedSinceTheLastReport) {
  // A book the program added on its own (a file dropped into a watched folder) waits for the
  // next report.
  const std::string ean = ImportOne(Pdf("dropped.pdf", 7));
  // Importing from the page does not stand for a book the program found by itself, so the book is
  // put on the waiting list by hand.
  TMRVU_NotePendingAddedProduct(ean);

  Eval("var events = [];"
       "cirrolink.registerEventListener('onSynchronizeComplete', function (d) { events.push(d); });"
       "calls = []; function synced(rc, p) { calls.push(code(rc) + ':' + p.status); }");
  EXPECT_EQ(EvalNumber("code(cirrolink.synchronize(synced))"), 1000);
  DeliverAllKeyed();
  PumpUntil([&] { return EvalNumber("events.length") >= 1; });
  // The joined text equals the EAN exactly, so the book is reported once and nothing else is.
  EXPECT_EQ(EvalText("events[0].productAdded.join(',')"), ean);
  // Every change kind is there for the page to read, the empty ones too.
  EXPECT_TRUE(EvalBool(
      "['productRemoved', 'productUpdated', 'productUpgraded', 'folderAdded', 'folderUpdated']"
      ".every(function (k) { return Array.isArray(events[0][k]); })"));

  // The report took it: the next synchronisation does not name it again.
  EXPECT_EQ(EvalNumber("code(cirrolink.synchronize(synced))"), 1000);
  DeliverAllKeyed();
  PumpUntil([&] { return EvalNumber("events.length") >= 2; });
  // The second event arrives although nothing was added, and its productAdded is an empty list,
  // which joins to an empty text.
  EXPECT_EQ(EvalText("events[1].productAdded.join(',')"), "");
}

}  // namespace
}  // namespace lumo::test
