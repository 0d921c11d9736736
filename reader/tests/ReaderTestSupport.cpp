/*
 * Gives each reader test its own home folders and client services, and describes generated books
 * whose text can be worked out in advance. TearDown undoes the steps of SetUp before the base
 * fixture ends. The book functions only return descriptions; the caller writes the files.
 */
#include "reader/tests/ReaderTestSupport.h"

#include <cstdlib>

#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/Platform.h"

namespace reader_test {

void ReaderFixture::SetUp() {
  cloudops_test::ObjectFixture::SetUp();
  privateHome_.emplace(home_);
  // A folder layout remembered from an earlier test would point elsewhere, so it is dropped once
  // the private home is in place.
  TMRVU_ForgetRememberedLayout();
  TMRVU_SetClientServices(&client_);
}

void ReaderFixture::TearDown() {
  TMRVU_SetClientServices(nullptr);
  TMRVU_ForgetRememberedLayout();
  privateHome_.reset();
  cloudops_test::ObjectFixture::TearDown();
}

std::string ReaderFixture::AppData() const { return TMRVU_GetAppDataFolder(); }

// chapterPages holds page indexes, while the printed page numbers start at 1.
lumo::test::PdfSpec PdfBook(int pages, std::vector<int> chapterPages) {
  lumo::test::PdfSpec spec;
  for (int i = 0; i < pages; ++i) {
    lumo::test::PdfPage page;
    page.lines = {"Page " + std::to_string(i + 1) + " begins here", "and goes on with words"};
    spec.pages.push_back(page);
  }
  for (size_t c = 0; c < chapterPages.size(); ++c)
    spec.outline.push_back({"Chapter " + std::to_string(c + 1), chapterPages[c], {}});
  spec.title = "A Generated Paper";
  spec.author = "Pat Writer";
  return spec;
}

lumo::test::EpubSpec EpubBook(int chapters, int wordsPerChapter) {
  lumo::test::EpubSpec spec;
  for (int i = 0; i < chapters; ++i) {
    lumo::test::EpubChapter chapter;
    chapter.title = "Chapter " + std::to_string(i + 1);
    chapter.body =
        "<h1>" + chapter.title + "</h1><p>" + lumo::test::Words(wordsPerChapter, i) + "</p>";
    spec.chapters.push_back(chapter);
  }
  return spec;
}

}  // namespace reader_test
