// A signed-in user with a real store, a private home with the library folders, and the
// program's "HTML" folder in the test's own temporary folder.
#pragma once

#include <string>
#include <vector>

#include "cloudops/Product.h"
#include "reader/tests/ReaderTestSupport.h"

namespace utils_test {

class UtilsFixture : public reader_test::ReaderFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  void SignIn();
  void SignOut();
  // Main library folder, the user's folder and its sideloaded folder (each ends with "/").
  std::string Main() const;
  std::string User() const;
  std::string Sideloaded() const;
  std::string Html() const { return html_; }

  // A generated book written to path; distinct seeds give distinct contents.
  void WritePdf(const std::string& path, int seed = 0,
                const std::string& title = "A Generated Paper");
  void WriteEpub(const std::string& path, int seed = 0);
  void WriteText(const std::string& path, const std::string& text);

  // Imports and remembers the EAN for clean-up; expects success.
  std::string Import(const std::string& path, bool deleteSource = false, bool remember = false);
  // A stored book "978<n>" with the given lend status.
  void StoreBook(const std::string& n, const std::string& lendStatus = "2", bool sideloaded = false,
                 const std::string& assetPath = "", bool deleted = false);
  std::vector<std::string> Dead() { return client_.List("dead"); }

  std::string html_;
  std::vector<std::string> released_;
  int indexerRefreshes_ = 0;
  std::vector<std::string> eans_;
};

}  // namespace utils_test
