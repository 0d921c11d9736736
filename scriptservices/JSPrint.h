// `Scaffold.print`: the printer list, a printer's set-up dialog and printing pages of a book file
// on a worker, page by page. Printers and their dialogs are the platform provider's; the job
// itself goes to CUPS unless a test installs its own.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/ReturnCode.h"
#include "scriptbridge/JSThreads.h"

class JSPrint {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Print"; }

  // Prints the listed pages of data.filePath on data.printerName; calls pagePrinted(position)
  // after each printed page whose position is not the last. 1009 without printing when the
  // printer is not in the provider's list or the file is gone.
  using PrintJob = std::function<ReturnCode(const TMRVWKG_PrintData& data,
                                            const std::function<void(int32_t)>& pagePrinted)>;
  // Empty restores the CUPS job.
  static void SetPrintJob(PrintJob job);
  static ReturnCode CupsPrintDocumentPages(const TMRVWKG_PrintData& data,
                                           const std::function<void(int32_t)>& pagePrinted);
};
