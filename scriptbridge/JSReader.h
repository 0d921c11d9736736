// The page's "Reader" object: its whole handle on one reader. UI thread only, except the print
// worker, which touches the page only through the queued progress call.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"
#include "reader/PagePosition.h"
#include "scriptbridge/JSBridgeHost.h"
#include "scriptbridge/JSThreads.h"

class TMRVU_Reader;

// What the "Reader" object and its "find" object hold: the reader, until the provider lets go of
// it. Both objects share one slot, so clearing it detaches them together.
struct JSReaderSlot {
  // A mark the store could not take while another program held it: what it takes to make it
  // again once the store is free.
  struct WaitingMark {
    std::string kind;  // "note", "highlight" or "bookmark"
    std::string ean;   // of the book it was made in
    // The page's description of a note or highlight: its locations, and the other properties
    // as JSON texts.
    std::vector<std::pair<std::string, PagePosition>> positions;
    std::vector<std::pair<std::string, std::string>> values;
    std::string location, name;  // a bookmark's
    int tries = 0;
  };

  TMRVU_Reader* reader = nullptr;
  std::string name;
  JSVoiceHandle voice = nullptr;
  std::vector<WaitingMark> waiting;
  ~JSReaderSlot();
};

// Prints the job's pages of the open book of its key on its printer, with its page-range text
// in the citation, telling pagePrinted the position of each page done; the print service's.
using JSPrintDocumentPages = std::function<ReturnCode(
    const TMRVWKG_PrintData& job, const std::function<void(int32_t)>& pagePrinted)>;
void JSSetPrintDocumentPages(JSPrintDocumentPages print);

class JSReader {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Reader"; }
  static std::string GetPropertyName() { return "reader"; }
  // The object for the reader, with "id", "find" and the constant groups; null when none can
  // be made. slot is the one the object holds.
  static JSObjectRef MakeObject(JSContextRef context, TMRVU_Reader* reader, const std::string& name,
                                std::shared_ptr<JSReaderSlot>& slot);
  // The reader behind a "Reader" object; null for other values and after the release.
  static TMRVU_Reader* GetReader(JSContextRef context, JSValueRef value);
};

// The "Find" class of the reader's find object.
JSClassRef JSReaderFindClass();
