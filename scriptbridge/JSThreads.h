// Slow work of a script method runs on a worker thread that carries the page callback in its
// thread data and delivers the outcome through QueueJSCall.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"

// Base of every operation's thread data. Made on the UI thread, then owned by the worker.
class BeginThreadParam {
 public:
  // Registers (and so protects) the callback when there is one.
  BeginThreadParam(JSValueRef callback, JSContextRef context);
  virtual ~BeginThreadParam() = default;
  BeginThreadParam(const BeginThreadParam&) = delete;
  BeginThreadParam& operator=(const BeginThreadParam&) = delete;

  JSValueRef callback = nullptr;
  std::string threadName;
  JSContextRef context = nullptr;
};

using JSThreadProcedure = ReturnCode (*)(BeginThreadParam* data);

// The one start of a worker: the procedure runs on a new thread named threadName, which owns
// data from then on and deletes it once the procedure has returned; answer 1000. No thread
// starts when guard is an error (an exclusive name is held: the answer is guard) or when none
// can be made (1009 from ".\BeginThread"); data is then dropped at once and its callback
// released, as no call will ever reach it. Null data: 1009.
ReturnCode BeginThread(std::unique_ptr<BeginThreadParam> data, JSThreadProcedure procedure,
                       const std::string& threadName,
                       const ReturnCode& guard = ReturnCode(kReturnCode_OK));

// Drops a record whose worker never starts, releasing its callback.
void JSDiscardThreadData(std::unique_ptr<BeginThreadParam> data);


// How threads are started; tests replace it to make a start fail. Answers false when the
// thread did not start (body not run).
using JSThreadStarter = bool (*)(std::function<void()> body);
void JSSetThreadStarter(JSThreadStarter starter);

// Names of the running worker threads, as the process-wide registry lists them.
std::vector<std::string> JSRunningThreadNames();

// The next key of the process-wide progress counter (first 1234): every operation that reports
// progress takes its own, so that two operations never coalesce their reports.
int32_t TMRVU_NextProgressKey();

// Thread data of a print job.
class TMRVWKG_PrintData : public BeginThreadParam {
 public:
  // Takes the next progress key.
  TMRVWKG_PrintData(JSValueRef callback, JSContextRef context);

  std::string ean;
  std::string printerName;
  std::string pageRangeText;
  std::vector<int32_t> pages;
  int32_t progressKey = 0;
  std::string filePath;
  std::string outputPath;  // a PDF file the user chose instead of the printer; empty: the printer
  // The sheets the job wrote, set by the job itself on its thread; -1 while not known.
  mutable int32_t sheets = -1;
  // Printing the screen on show: the location texts of where it begins and ends, and how the
  // window lays it out (viewport in layout units, font size, margin; 0 when not known).
  std::string screenStart, screenEnd;
  double screenWidth = 0, screenHeight = 0, screenFontSize = 0;
  int32_t screenMargin = 0;
  // The authors whose notes the window shows; empty when not printed from a window.
  std::vector<std::string> noteAuthors;
};

// Queues one progress call of a print job: every one reaches the page once, in order; the one
// with done set releases the callback.
void JSPrintProgress_Post(const TMRVWKG_PrintData& data, const ReturnCode& result,
                          int32_t currentPage, bool done);
