/*
 * Feeds a book to the index writer. The opener loads a document by EAN and wraps it; the wrapper
 * then supplies contents entries, page names and an iterator that walks the text from the book's
 * beginning. Contents entries and text units get their places through the same conversion, so the
 * two can be compared. Direct kit calls hold TMRVU_ReaderKitLock just for the call, so a long
 * indexing run leaves gaps for readers.
 */
#include "reader/IndexableDocument.h"

#include "foundation/Log.h"
#include "port/Locks.h"

namespace {

// Words and marks as units of their own, leading space skipped, each with the white space after
// it, which the index keeps as the spacing of the next unit and not as part of the word.
constexpr int kIndexUnitFlags =
    dpdoc::kIterJoinAlphanumeric | dpdoc::kIterTrailingSpace | dpdoc::kIterSkipLeadingSpace;

TmIndexer::IndexPosition ToIndexPosition(const PositionKey& key) {
  return {key.p, static_cast<int64_t>(key.sp1), static_cast<int64_t>(key.sp2)};
}

class DocumentUnits : public TmIndexer::IndexUnitIterator {
 public:
  explicit DocumentUnits(dp::ref<dpdoc::ContentIterator> it) : it_(std::move(it)) {}
  TmIndexer::IndexPosition Position() override {
    dp::ref<dpdoc::Location> at;
    {
      TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
      at = it_->currentPosition();
    }
    return ToIndexPosition(PositionKeyOfLocation(at.get()));
  }
  std::string NextUnit() override {
    std::string text;
    {
      TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
      dp::String unit = it_->next(kIndexUnitFlags);
      if (!unit.isNull()) text = unit.str();
    }
    // The space cut from one unit is reported with the next: after "the " and "cat", the second
    // call returns "cat" and SpaceBeforeLastUnit gives 1. A unit that is a lone space fails the
    // size test and is returned whole.
    spaceBefore_ = spaceAfter_;
    spaceAfter_ = text.size() > 1 && text.back() == ' ';
    if (spaceAfter_) text.pop_back();
    return text;
  }
  int SpaceBeforeLastUnit() override { return spaceBefore_ ? 1 : 0; }

 private:
  dp::ref<dpdoc::ContentIterator> it_;
  bool spaceBefore_ = false, spaceAfter_ = false;
};

}  // namespace

std::vector<TmIndexer::IndexTocEntry> TMRVU_IndexableDocument::TableOfContents() {
  std::vector<TmIndexer::IndexTocEntry> out;
  for (const TocItem& item : document_->GetToc())
    out.push_back({item.title, ToIndexPosition(item.position)});
  return out;
}

std::vector<std::string> TMRVU_IndexableDocument::PageNames() {
  std::vector<std::string> out;
  int count = document_->GetPageCount();
  for (int i = 0; i < count; ++i) out.push_back(document_->GetPageName(i));
  return out;
}

std::unique_ptr<TmIndexer::IndexUnitIterator> TMRVU_IndexableDocument::Units() {
  dp::ref<dpdoc::Location> start;
  {
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    if (document_->GetKitDocument()) start = document_->GetKitDocument()->getBeginning();
  }
  if (!start) return nullptr;
  dp::ref<dpdoc::ContentIterator> it = document_->CreateTextIterator(start.get());
  if (!it) return nullptr;
  return std::make_unique<DocumentUnits>(std::move(it));
}

std::unique_ptr<TmIndexer::IndexableBook> TMRVU_DocumentBookOpener::Open(const std::string& ean) {
  ReturnCode rc;
  // Reset on each call, so LastOpenFailedOnTheBook speaks of the latest attempt only.
  badBook_ = false;
  std::unique_ptr<TMRVU_Document> document = TMRVU_Document_CreateAndLoad(ean, "", "", true, rc);
  if (!document) {
    // A file that is not there (yet) may come; one the kit read and refused stays refused.
    badBook_ =
        !rc.IsCode(kReturnCode_NotFoundException) && rc.GetErrorText().rfind("E_IO_", 0) != 0;
    TMUtil::Log("GLUE", TMUtil::kLogError, __FILE__, __LINE__, __func__, "cannot open %s: %s",
                ean.c_str(), rc.Describe().c_str());
    return nullptr;
  }
  // Done before wrapping, because TableOfContents and PageNames read what the document holds
  // without loading it themselves.
  document->EnsureTocAndPageInfo(true);
  return std::make_unique<TMRVU_IndexableDocument>(std::move(document));
}
