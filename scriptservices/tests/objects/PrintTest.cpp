/*
 * Prints from script against a small PDF and checks what the page's callback hears. The fixture
 * writes the file, lists two printers and defines a callback that flattens a call into one text.
 * The printing tests start a job with printFile, flush the queued calls with DeliverAllKeyed and
 * compare the joined record. The last test reads the printer list and the setup dialog through the
 * recording provider.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "scriptbridge/JSPageCalls.h"
#include "scriptservices/JSPrint.h"
#include "scriptservices/tests/objects/ServiceFixture.h"
#include "testsupport/BookFixtures.h"

namespace lumo::test {
namespace {

class PrintObject : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ExposeService("Print");
    PdfSpec spec;
    for (int i = 0; i < 4; ++i) spec.pages.push_back({{"Page " + std::to_string(i + 1)}, {}});
    pdf_ = home_.File("book.pdf");
    std::ofstream(pdf_, std::ios::binary) << MakePdf(spec);
    recorder_.printers = {{"Office", true}, {"Desk PDF", false}};
    // A call is recorded as code:status,partial/total, with 'ok' for a null code, so 'ok:2,1/3'
    // means status 2 with one of three pages done.
    Eval("function printed(rc, p) { calls.push((rc === null ? 'ok' : rc.legacyErrorCode) + ':' +"
         " p.status + ',' + p.partial + '/' + p.total); }");
  }
  void TearDown() override {
    // The job outlives the test object and may hold references to a test's locals, so it is
    // cleared before another test can print.
    JSPrint::SetPrintJob({});
    ServiceFixture::TearDown();
  }
  std::string pdf_;
};

TEST_F(PrintObject, ThreePagesGiveTwoProgressCallsThenTheFinalOne) {
  // Stands in for the PDF printer: keeps every page it is asked for.
  std::mutex lock;
  std::vector<std::string> pages;
  JSPrint::SetPrintJob(
      [&](const TMRVWKG_PrintData& data, const std::function<void(int32_t)>& done) {
        for (size_t i = 0; i < data.pages.size(); ++i) {
          {
            std::lock_guard<std::mutex> g(lock);
            pages.push_back(data.printerName + "#" + std::to_string(data.pages[i]));
          }
          // The last page reports no progress: pages 0, 2, 3 give done(0) and done(1), which the
          // page sees as 1/3 and 2/3, and 3/3 comes only with the final status 5 call.
          if (i + 1 < data.pages.size()) done(static_cast<int32_t>(i));
        }
        return ReturnCode(kReturnCode_OK);
      });
  EXPECT_TRUE(EvalBool("print.printFile(printed, '" + pdf_ + "', [0, 2, 3], 'Desk PDF') === null"));
  DeliverAllKeyed();
  EXPECT_EQ(Calls(), "ok:2,1/3 / ok:2,2/3 / ok:5,3/3");
  EXPECT_EQ(pages, (std::vector<std::string>{"Desk PDF#0", "Desk PDF#2", "Desk PDF#3"}));
}

TEST_F(PrintObject, UnknownPrinterGivesOnlyTheFinalCallWith1009) {
  EXPECT_TRUE(EvalBool("print.printFile(printed, '" + pdf_ + "', [0, 1], 'Nowhere') === null"));
  DeliverAllKeyed();
  EXPECT_EQ(Calls(), "1009:5,2/2");
}

TEST_F(PrintObject, RefusedFilesAnswerAtOnceAndProtectNothing) {
  const std::string text = home_.Write("notes.txt", "plain");
  JSValueRef cb = Eval("printed");
  EXPECT_EQ(EvalNumber("print.printFile(printed, '" + text + "', [0], 'Office').legacyErrorCode"),
            1018);
  EXPECT_FALSE(IsRegisteredJSFunction(cb));
  EXPECT_EQ(EvalNumber("print.printFile(printed, '" + pdf_ + "', [0]).legacyErrorCode"), 1007);
  DeliverAllKeyed();
  EXPECT_EQ(Calls(), "");
}

TEST_F(PrintObject, PrinterListAndSetupDialog) {
  EXPECT_EQ(EvalText("print.getPrinters().map(p => p.name + ':' + p.default).join()"),
            "Office:true,Desk PDF:false");
  // The name comes back whether or not such a printer exists, but only a listed one is recorded,
  // so Events holds Office alone.
  EXPECT_EQ(EvalText("print.displayPrinterSetupDialog('Ghost')"), "Ghost");
  EXPECT_EQ(EvalText("print.displayPrinterSetupDialog('Office')"), "Office");
  EXPECT_EQ(EvalText("print.displayPrinterSetupDialog('')"), "");
  EXPECT_EQ(Events(), "printerSetup:Office");
  recorder_.printers.clear();
  EXPECT_EQ(EvalNumber("print.getPrinters().length"), 0);
}

}  // namespace
}  // namespace lumo::test
