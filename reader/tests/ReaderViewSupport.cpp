#include "reader/tests/ReaderViewSupport.h"

#include "cloudops/tests/ObjectTestSupport.h"
#include "reader/Document.h"

namespace reader_test {

void ReaderViewFixture::SetUp() {
  ReaderFixture::SetUp();
  Store(*cloudops_test::Book("0000000000"));
  Store(*cloudops_test::Book("0000000001"));
  Store(*cloudops_test::Book("0000000002"));
  pdf_ = home_.Write("book.pdf", lumo::test::MakePdf(PdfBook(12, {0, 3, 7})));
  epub_ = home_.File("book.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(epub_, EpubBook(3, 300)));
  sentences_ = home_.File("sentences.epub");
  lumo::test::EpubSpec spec;
  // The book is one chapter without an image, so the sentences stand together at its start, where
  // the click tests look for them.
  spec.withImage = false;
  spec.chapters.push_back(
      {"One",
       "<p>Mr. Smith went home. He said \"Stop.\" Then he left! Dr. Who came in. "
       "The caf\xC3\xA9s \xC3\xA9tait ferm\xC3\xA9 \xC3\xA0 cl\xC3\xA9 \xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.</p>",
       ""});
  ASSERT_TRUE(lumo::test::WriteEpub(sentences_, spec));
  std::map<std::string, std::string> paths = {
      {kViewPdfEan, pdf_}, {kViewEpubEan, epub_}, {kSentenceEan, sentences_}};
  // The map is captured by value because the lookup is called long after this function has
  // returned. An unknown number gives an empty path.
  TMRVU_SetAssetPathLookup([paths](const std::string& ean) {
    auto it = paths.find(ean);
    return it == paths.end() ? std::string() : it->second;
  });
  TMRVU_SetNoteStore(&store_);
  TMRVP_SetPlatformProvider(&timers_);
  TMRVU_SetReaderProviderFactory(
      [this](TMRVU_Reader&) -> TMRVUI_IReaderProvider* { return new RecordingProvider(&log_); });
}

void ReaderViewFixture::TearDown() {
  // Documents are closed first, while the note store, timers and path lookup are still installed.
  TMRVU_DocumentManager::CloseAll();
  TMRVU_SetReaderProviderFactory(nullptr);
  TMRVP_SetPlatformProvider(nullptr);
  TMRVU_SetNoteStore(nullptr);
  TMRVU_SetAssetPathLookup(nullptr);
  for (const char* ean : {kViewPdfEan, kViewEpubEan, kSentenceEan})
    TMClient::Product::ForgetCachedUids(ean);
  ReaderFixture::TearDown();
}

std::unique_ptr<TMRVU_Reader> ReaderViewFixture::Window(const std::string& ean,
                                                        const std::string& id, bool primary) {
  // The reader gets raw pointers to surface_ and clock_, so it must be destroyed before the
  // fixture.
  auto reader = std::make_unique<TMRVU_Reader>(&surface_, id, ean, primary, "", false);
  reader->SetClock(&clock_);
  return reader;
}

std::unique_ptr<TMRVU_Reader> ReaderViewFixture::Headless(const std::string& path, bool attach) {
  auto reader = std::make_unique<TMRVU_Reader>(nullptr, "", "", false, "", true);
  EXPECT_EQ(reader->OpenDocument(path, attach).GetCode(), 1000);
  return reader;
}

bool ReaderViewFixture::FindWord(TMRVU_Reader& reader, const std::string& text, int& x, int& y,
                                 std::vector<OverlayRect>* rects) {
  TMRVU_Document* doc = reader.GetDocument();
  dp::ref<dpdoc::Location> from, to;
  reader.GetCurrentScreenLocations(from, to);
  if (!from || !to) return false;
  dpdoc::Range found;
  // Searches only between the start and end of the current screen, matching case. Text on another
  // page gives false and leaves x, y and rects untouched.
  if (!doc->FindText(from.get(), to.get(), dpdoc::kFindMatchCase, text, &found, 10000))
    return false;
  std::vector<OverlayRect> out;
  if (!reader.GetRangeRects("", found.beginning.get(), found.end.get(), out, 0, 0)) return false;
  // A match can have several rectangles; the point is the centre of the first, rounded down to
  // whole pixels.
  x = static_cast<int>(out[0].x + out[0].width / 2);
  y = static_cast<int>(out[0].y + out[0].height / 2);
  if (rects) *rects = out;
  return true;
}

}  // namespace reader_test
