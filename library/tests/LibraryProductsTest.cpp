// Product helpers over a real store and real files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "cloudops/Product.h"
#include "cloudops/UniqueObject.h"
#include "platform/AppDataLayout.h"
#include "library/LibraryProducts.h"
#include "library/tests/UtilsTestSupport.h"

namespace utils_test {
namespace {

namespace fs = std::filesystem;
using TMClient::Product;
using TMClient::UniqueObject;

UniqueObject Contributor(const std::string& last, const std::string& role) {
  UniqueObject c = TMClient::ContributorV1Ref();
  c.GetField("lastName").setString(last);
  c.GetField("role").setString(role);
  return c;
}

// Keeps the order of the list, so a test that can't rely on that order has to sort the result.
std::vector<std::string> Names(const std::vector<UniqueObject>& list) {
  std::vector<std::string> out;
  for (const UniqueObject& c : list) out.push_back(TMClient::GetContributorLastName(c));
  return out;
}

class LibraryProductsTest : public UtilsFixture {};

// The pieces of "a,b" and "b,,c" give a once, b twice and c once; the empty piece between the
// commas and the empty third string count for nothing. c starts at 4 and ends at 5, because the
// given counts are added to and not reset.
TEST_F(LibraryProductsTest, TagsAreCountedPerPieceAndAddedToTheGivenCounts) {
  std::vector<TMClient::Annotation> notes(3);
  notes[0].GetField("tags").setString("a,b");
  notes[1].GetField("tags").setString("b,,c");
  notes[2].GetField("tags").setString("");
  std::map<std::string, int32_t> counts{{"c", 4}};
  TMRVU_CountTags(notes, counts);
  EXPECT_EQ(counts, (std::map<std::string, int32_t>{{"a", 1}, {"b", 2}, {"c", 5}}));
}

// The filter works in place, keeps the order and ignores case in the role, so "AUTHOR" passes
// while "Illustrator" is dropped.
TEST_F(LibraryProductsTest, AuthorsAreTheContributorsWithoutARoleOrWithTheAuthorRole) {
  std::vector<UniqueObject> list{Contributor("A", "Author"), Contributor("N", ""),
                                 Contributor("I", "Illustrator"), Contributor("L", "AUTHOR")};
  TMRVU_GetAuthorsList(list);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"A", "N", "L"}));

  StoreBook("1");
  Product book("9781");
  ASSERT_EQ(
      book.SetContributors({Contributor("A", "Author"), Contributor("E", "Editor")}).GetCode(),
      kReturnCode_OK);
  // Replaces the authors and leaves other roles alone: A gives way to B, and the editor E stays.
  EXPECT_EQ(TMRVU_SetProductAuthors(book, {Contributor("B", "Author")}).GetCode(), kReturnCode_OK);
  std::vector<UniqueObject> now;
  book.GetContributorRecords(now);
  // A bought book's records are marked deleted, for the next sync to report.
  std::erase_if(now, [](const UniqueObject& c) { return c.GetField("tm_deleted").getBool(); });
  std::vector<std::string> names = Names(now);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "E"}));
}

// 9782 is the lend offer and 9789 is not in the store; both are dropped from a request. The last
// row asks for 9783 before 9781 and gets them back the other way round, so the result doesn't
// follow the order of the request.
TEST_F(LibraryProductsTest, SearchableProductsFollowTheStoreAndSkipLendOffers) {
  StoreBook("1");
  StoreBook("2", "80");
  StoreBook("3");
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"9789"}, {}},
      {{"9781"}, {"9781"}},
      {{"9782", "9781"}, {"9781"}},
      {{"9783", "9789", "9781"}, {"9781", "9783"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    TMRVU_SelectSearchableProducts(c.in, out, nullptr);
    EXPECT_EQ(out, c.out) << c.in.front();
  }
  // The stop flag is already set when the call starts, so two ids that would otherwise be selected
  // give an empty result.
  std::atomic<bool> stop{true};
  std::vector<std::string> out;
  TMRVU_SelectSearchableProducts({"9781", "9783"}, out, &stop);
  EXPECT_TRUE(out.empty());
}

// Compares a book whose file was copied into the library with one registered where it lies in the
// "HTML" folder. Deleting either removes its product and its extras file, but a book file goes
// only in the first case.
TEST_F(LibraryProductsTest, DeletingASideloadedBookRemovesOnlyTheFilesTheLibraryOwns) {
  WritePdf(home_.File("downloads/copied.pdf"), 0);
  WritePdf(Html() + "guide.pdf", 1);
  const std::string copied = Import(home_.File("downloads/copied.pdf"));
  const std::string guide = Import("guide.pdf");
  // Has to be read before the deletion, as the product no longer has an item afterwards to ask for
  // its path.
  const std::string copiedPath = Product(copied).GetProperty("AssetPath").getString();
  WriteText(TMRVU_GetExtrasFilePath(copied), "<docExtras/>");
  WriteText(TMRVU_GetExtrasFilePath(guide), "<docExtras/>");

  EXPECT_EQ(TMRVU_DeleteProduct(copied).GetCode(), kReturnCode_OK);
  EXPECT_EQ(TMRVU_DeleteProduct(guide).GetCode(), kReturnCode_OK);
  EXPECT_FALSE(Product(copied).HasItem());
  EXPECT_FALSE(Product(guide).HasItem());
  EXPECT_FALSE(fs::exists(copiedPath));
  EXPECT_FALSE(fs::exists(TMRVU_GetExtrasFilePath(copied)));
  // The guide in the program's folder and the user's source file are not the library's.
  EXPECT_TRUE(fs::exists(Html() + "guide.pdf"));
  EXPECT_TRUE(fs::exists(home_.File("downloads/copied.pdf")));
  EXPECT_FALSE(fs::exists(TMRVU_GetExtrasFilePath(guide)));
}

}  // namespace
}  // namespace utils_test
