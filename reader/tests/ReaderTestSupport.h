// A private home (data, config, cache, runtime folders) and a real store for reader tests, and
// the books they open.
#pragma once

#include <optional>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/PrivateHome.h"
#include "cloudops/tests/ObjectTestSupport.h"
#include "platform/tests/PlatformFixture.h"
#include "testsupport/BookFixtures.h"

namespace reader_test {

// The environment of PlatformFixture under a store fixture.
class ReaderFixture : public cloudops_test::ObjectFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string AppData() const;

  lumo::test::TempDir home_;
  lumo::test::FakeClientServices client_;
  std::optional<lumo::test::PrivateHome> privateHome_;
};

// A PDF of n pages with "Page <i>" lines and an outline entry per chapter page.
lumo::test::PdfSpec PdfBook(int pages, std::vector<int> chapterPages = {});
// An EPUB of the given chapters (titles "Chapter <i>").
lumo::test::EpubSpec EpubBook(int chapters, int wordsPerChapter = 40);

}  // namespace reader_test
