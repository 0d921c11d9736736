// Printing book pages from the program: the print-mode reader as the document side of a job,
// the printer and its paper from CUPS, and the whole job behind the page's print objects.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"
#include "reader/SurfaceProxy.h"
#include "shell/core/PrintJob.h"

class TMRVU_Reader;

namespace lumo::shell {

// How a book window lays its screen out: the viewport in layout units, the font size and the
// margin. Laid out the same way, the printed screen breaks where the screen does.
struct ScreenLayout {
  double width = 0, height = 0, fontSize = 0;
  int margin = 0;
  bool Known() const { return width > 0 && height > 0 && fontSize > 0 && margin >= 0; }
};

// A second reader of its own, in print mode: a library book by EAN, or (EAN empty) a
// side-loaded file by path. Library books get the citation footer; side-loaded files do not.
class ReaderPrintSource : public PrintSource, private TMRVU_ISurfaceProxy {
 public:
  ReaderPrintSource(std::string ean, std::string path);
  ~ReaderPrintSource() override;
  ReaderPrintSource(const ReaderPrintSource&) = delete;
  ReaderPrintSource& operator=(const ReaderPrintSource&) = delete;

  bool Open() override;
  int PageCount() override;
  bool WithFooter() override { return !ean_.empty(); }
  std::string Citation(const std::string& pageRange) override;
  bool RenderPage(int page, BookImage& image) override;
  // A flowing book goes on screen by screen; a fixed-layout book page by page.
  Sheet NextSheet(int through, BookImage& image, int& first) override;
  std::string FailureText() override { return failure_; }
  // The job's name: the book's first title; empty for a side-loaded file.
  std::string Title();
  // The authors whose notes are drawn (after Open).
  void SetNoteAuthors(const std::vector<std::string>& authors);
  // Printing the screen on show (location texts of where it begins and ends, and how it is laid
  // out): a flowing book is printed from there to there, not from the start of its page to the
  // end.
  void SetScreen(std::string start, std::string end, const ScreenLayout& layout = {}) {
    screenStart_ = std::move(start);
    screenEnd_ = std::move(end);
    screenLayout_ = layout;
  }

 private:
  // The reader's drawing target: no window, only the size of the page being rendered.
  bool IsViewValid() override { return false; }
  bool GetViewRect(TMRVP_Rect& rect) override;
  void InvalidateArea(const TMRVP_Rect&) override {}
  void ScheduleRedraw() override {}
  void ScheduleRender() override {}
  void ResetSurface() override {}
  void ReleaseSurface() override {}

  // Paints the renderer's current screen, at the last fit, centred in image, with the reader's
  // marks over it. Called without the kit lock: the marks take the document manager's lock first.
  bool PaintScreen(BookImage& image);

  std::string ean_, path_;
  std::unique_ptr<TMRVU_Reader> reader_;
  int viewWidth_ = 0, viewHeight_ = 0;
  int sheetPage_ = -1;   // the page the last sheet began on; -1 before the first
  std::string failure_;  // why the last page failed, in the user's words; empty when unknown
  std::string screenStart_, screenEnd_;
  ScreenLayout screenLayout_;
};

// The paper of a CUPS "media" value (PWG self-describing, legacy or PPD names), in points; A4
// when the name is unknown.
PrintPageSize PaperSizeForMedia(const std::string& media);
// The paper of a queue: its "media" default; A4 when CUPS does not know it.
PrintPageSize PrinterPaperSize(const std::string& printer);
// Fills the printer cache from CUPS (the capture queues left out), with a connect time-out.
void InstallCupsPrinterList();

struct BookPrintOrder {
  std::string ean;       // a library book; empty for a side-loaded file
  std::string filePath;  // the side-loaded file when ean is empty
  std::string printer;
  std::string pageRange;   // the text the citation names
  std::vector<int> pages;  // 0-based, in print order; empty prints every page of a file
  // Where the PDF goes instead of the printer; empty: the setting "PrintToFile" under
  // "Software/Tallmark/LumoStudy", and without it the printer's queue.
  std::string outputFile;
  std::function<void(size_t index)> progress;
  int32_t* sheets = nullptr;  // when set: the sheets written
  // The screen on show when that is what is printed (location texts); empty otherwise.
  std::string screenStart, screenEnd;
  ScreenLayout screenLayout;
  // The authors whose notes the window shows, and so the printed page; empty: the reader's own
  // filter (notes without an author).
  std::vector<std::string> noteAuthors;
};

// 1009 when the printer is not in the cache (unless the job goes to a file), a book has no
// pages, a file is missing or of another type, or the document cannot be opened or a page
// fails; else the job's code.
ReturnCode PrintBookPages(const BookPrintOrder& order);

}  // namespace lumo::shell
