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
  // Renders the page into image (already sized to the page box, white); false fails the job.
  virtual bool RenderPage(int page, BookImage& image) = 0;
};

struct PrintRequest {
  std::vector<int> pages;   // 0-based, in print order; empty prints every page
  std::string printer;      // CUPS queue; ignored when outputPath is set and toFile
  std::string title;
  std::string pageRange;    // handed to the citation
  std::string outputPath;   // where the PDF is written
  bool toFile = false;      // keep the PDF instead of sending it to the queue
  // index of the last printed page in pages; not called for the last one.
  std::function<void(size_t index)> progress;
};

// Page size in PDF points (A4 by default).
struct PrintPageSize {
  double width = 595, height = 842;
};

// 1000 when every page printed; 1009 when the document cannot be opened or a page failed
// (the partial file is removed), 1007 when the PDF cannot be written or the queue refuses it.
ReturnCode PrintDocumentPages(PrintSource& source, PrintRequest request,
                              PrintPageSize size = {});

}  // namespace lumo::shell
