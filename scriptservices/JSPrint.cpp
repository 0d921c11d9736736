/*
 * Lets a page list printers, open a printer's set-up dialog and print chosen pages of a book.
 * PrintFile checks its arguments and opens the book on the calling thread, then hands a
 * TMRVWKG_PrintData to a worker and answers with the outcome of starting it. The worker runs the
 * job set through SetPrintJob, or CupsPrintDocumentPages when none is set, and posts progress for
 * the pages, then one closing post with the result. The job is shared between threads, so it is
 * read and written under g_jobLock.
 */
#include "scriptservices/JSPrint.h"

#include <cups/cups.h>

#include <mutex>
#include <vector>

#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "platform/PlatformProvider.h"
#include "library/SideloadedImport.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSServiceObjects.h"
#include "scriptbridge/PageObjects.h"
#include "scriptservices/ServiceThreads.h"

namespace {

constexpr const char* kSource = ".\\JSPrint";

std::mutex g_jobLock;
JSPrint::PrintJob g_job;

TMRVP_IPlatformProvider& Provider() {
  // Stands in while no provider is registered, so callers get a usable reference either way. The
  // provider is looked up on each call, so one registered later takes over from the stub.
  static PlatformProviderStub stub;
  TMRVP_IPlatformProvider* p = TMRVP_GetPlatformProvider();
  return p ? *p : stub;
}

bool IsKnownPrinter(const std::string& name) {
  std::vector<PrinterName> printers;
  Provider().GetPrinters(printers);
  for (const auto& p : printers) {
    if (p.name == name) return true;
  }
  return false;
}

JSValueRef DisplayPrinterSetupDialog(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                     const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 1, {JSArg(1, kJSArgNonEmptyText)});
  if (!call.ok()) return JSMakeStringValue(ctx, "");
  Provider().ShowPrinterSetup(call.text(1));
  return JSMakeStringValue(ctx, call.text(1));
}

JSValueRef GetPrinters(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                       JSValueRef*) {
  std::vector<PrinterName> printers;
  Provider().GetPrinters(printers);
  JSObjectRef array = JSMakePrinterArray(ctx, printers);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(ctx);
}

ReturnCode PrintFileThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kSource, __LINE__);
  auto* data = static_cast<TMRVWKG_PrintData*>(param);
  if (!data) return result;
  JSPrint::PrintJob job;
  {
    // The job is copied under the lock and run outside it, so a long print does not block
    // SetPrintJob. A job installed meanwhile serves the next print, not this one.
    std::lock_guard<std::mutex> lock(g_jobLock);
    job = g_job;
  }
  auto pagePrinted = [data](int32_t position) {
    JSPrintProgress_Post(*data, ReturnCode(kReturnCode_OK), position, false);
  };
  result = job ? job(*data, pagePrinted) : JSPrint::CupsPrintDocumentPages(*data, pagePrinted);
  JSLogCallingBack("PrintFileThreadProc", result);
  // Carries the last position, which the job leaves out of its own reports: for three pages
  // CupsPrintDocumentPages reports 0 and 1, and this post reports 2 together with the final
  // result.
  JSPrintProgress_Post(*data, result, static_cast<int32_t>(data->pages.size()) - 1, true);
  return result;
}

JSValueRef PrintFile(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                     const JSValueRef argv[], JSValueRef* exception) {
  ReturnCode answer = JSRefused(kSource, __LINE__);
  JSCall call(ctx, argc, argv, exception, 4,
              {JSArg(1, kJSArgValue), JSArg(2, kJSArgNonEmptyText), JSArg(3, kJSArgIntArray),
               JSArg(4, kJSArgNonEmptyText)});
  if (!call.ok()) return JSAnswer(ctx, answer);
  // Checked before the thread data exists, so a refused file protects no callback.
  ReturnCode check = TMRVU_OpenBookForPrinting(call.text(2));
  if (!check.IsCode(kReturnCode_OK)) return JSAnswer(ctx, check);
  auto data = std::make_unique<TMRVWKG_PrintData>(call.value(1), ctx);
  data->printerName = call.text(4);
  data->pages = call.integers(3);
  data->filePath = call.text(2);
  answer = BeginThread(std::move(data), PrintFileThreadProc, "PrintFileThread");
  return JSAnswer(ctx, answer);
}

}  // namespace

void JSPrint::SetPrintJob(PrintJob job) {
  std::lock_guard<std::mutex> lock(g_jobLock);
  g_job = std::move(job);
}

ReturnCode JSPrint::CupsPrintDocumentPages(const TMRVWKG_PrintData& data,
                                           const std::function<void(int32_t)>& pagePrinted) {
  if (!IsKnownPrinter(data.printerName) || TMRVU_ReadFileToString(data.filePath).empty() ||
      !TMRVU_IsLibraryFileType(data.filePath)) {
    return ReturnCode(kReturnCode_GenericErrorException, kSource, __LINE__);
  }
  // CUPS selects pages of a PDF itself; a flowing book has no fixed pages to hand it.
  std::string extension = TMRVP_GetFileExtension(data.filePath);
  // Lower-cases ASCII letters alone, so ".PDF" passes as ".pdf" whatever the locale.
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (extension != ".pdf") return ReturnCode(kReturnCode_FileTypeNotSupported, kSource, __LINE__);
  for (size_t i = 0; i < data.pages.size(); ++i) {
    if (data.pages[i] < 0)
      return ReturnCode(kReturnCode_IllegalArgumentException, kSource, __LINE__);
    // The list counts pages from 0 and CUPS counts from 1, so page 4 becomes the range "5". Each
    // page is a CUPS job of its own, so pages queued before a failure stay queued.
    const std::string range = std::to_string(data.pages[i] + 1);
    cups_option_t* options = nullptr;
    int count = cupsAddOption("page-ranges", range.c_str(), 0, &options);
    int job = cupsPrintFile(data.printerName.c_str(), data.filePath.c_str(),
                            TMRVP_GetFileName(data.filePath).c_str(), count, options);
    // Freed before the job number is looked at, so the failure return below needs no clean-up.
    // CUPS reports failure as job number 0.
    cupsFreeOptions(count, options);
    if (job == 0) {
      TM_LOG("GLUE", TMUtil::kLogError, "PrintDocumentPages: cupsPrintFile failed: %s",
             cupsLastErrorString());
      return ReturnCode(kReturnCode_GenericErrorException, kSource, __LINE__);
    }
    if (i + 1 < data.pages.size()) pagePrinted(static_cast<int32_t>(i));
  }
  return ReturnCode(kReturnCode_OK);
}

JSClassRef JSPrint::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "Print",
      .methods = {{"displayPrinterSetupDialog", DisplayPrinterSetupDialog},
                  {"getPrinters", GetPrinters},
                  {"printFile", PrintFile}},
  });
  return jsClass;
}
