// One print job of book pages: each page is rendered into memory, drawn on a cairo PDF surface
// with the citation footer for library books, and the PDF goes to a CUPS queue or stays a file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"
#include "shell/core/BookPaint.h"

namespace lumo::shell {

// The document side of a job (the print-mode reader in the program, a fake in tests).
class PrintSource {
 public:
  virtual ~PrintSource() = default;
  virtual bool Open() = 0;
  virtual int PageCount() = 0;
  // Library books get a footer; side-loaded files do not.
  virtual bool WithFooter() = 0;
  virtual std::string Citation(const std::string& pageRange) = 0;
  // Renders the first sheet of the page into image (already sized to the page box, white);
  // false fails the job.
  virtual bool RenderPage(int page, BookImage& image) = 0;
  enum class Sheet { kRendered, kEnded, kFailed };
  // The sheet after the last one rendered, while it still shows pages up to `through` (a
  // flowing page can need several sheets, a fixed-layout page is one): kRendered with the page
  // the sheet begins on in `first`; kEnded when the next sheet begins after `through` or the
  // book ends; kFailed fails the job.
  virtual Sheet NextSheet(int through, BookImage& image, int& first) = 0;
  // Why the last sheet failed, for the user; empty when there is nothing to say.
  virtual std::string FailureText() { return {}; }
};

struct PrintRequest {
  std::vector<int> pages;  // 0-based, in print order; empty prints every page
  std::string printer;     // CUPS queue; ignored when outputPath is set and toFile
  std::string title;
  std::string pageRange;   // handed to the citation
  std::string outputPath;  // where the PDF is written
  bool toFile = false;     // keep the PDF instead of sending it to the queue
  // index in pages of each page whose sheets are printed, once a page; not for the last one.
  std::function<void(size_t index)> progress;
  // When set: the sheets the PDF holds, once the job has written it (a flowing page can take more
  // than one).
  int32_t* sheets = nullptr;
};

// Page size in PDF points (A4 by default).
struct PrintPageSize {
  double width = 595, height = 842;
};

// Runs of consecutive pages are printed sheet after sheet, so that a sheet shared by two
// flowing pages prints once. 1000 when every page printed; 1009 when the document cannot be
// opened, a page is past the end or a sheet failed (the partial file is removed; the source's
// failure text goes with the code), 1007 when the PDF cannot be written or the queue refuses it.
ReturnCode PrintDocumentPages(PrintSource& source, PrintRequest request, PrintPageSize size = {});

}  // namespace lumo::shell
