#include "library/SideloadedImport.h"

#include <cerrno>

#include <filesystem>
#include <memory>
#include <vector>

#include "cloudops/Account.h"
#include "cloudops/UniqueObject.h"
#include "cloudops/AccountWrappers.h"
#include "cloudops/AnalyticsWrappers.h"
#include "cloudops/ProductWrappers.h"
#include "foundation/StringHelpers.h"
#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/Platform.h"
#include "platform/SystemInfo.h"
#include "reader/kithost/Surface.h"
#include "port/File.h"
#include "port/Locks.h"
#include "port/PathInside.h"
#include "library/LibraryChanges.h"
#include "library/LibraryHooks.h"
#include "port/Text.h"
#include "reader/Document.h"
#include "reader/Reader.h"
#include "reader/ResourceUrls.h"
#include "store/FieldAccessors.h"

namespace {

constexpr const char* kImportFunction = "TMRVU_CopyFileToSideloadedLibrary";

void ReportImportError(int line, const std::string& message) {
  TMRVU_Client().LogAndReportError("GLUE", kImportFunction, ".\\Utils", line, kImportFunction,
                                   message);
}

// A reader for one file: no window, provider or view.
std::unique_ptr<TMRVU_Reader> TemporaryReader() {
  return std::make_unique<TMRVU_Reader>(nullptr, std::string(), std::string(), false, std::string(),
                                        true);
}

// The file that a relative name denotes under the "HTML" folder, or empty when the name
// leads out of it.
std::string ConfinedHtmlPath(const std::string& html, const std::string& relative) {
  if (html.empty()) return {};
  const std::string path = TMRVP_JoinPath(html, relative, true);
  // The file may be missing: the import says so itself.
  return lumo::port::IsPathInside(path, html, {.folderItself = false, .mustExist = false})
             ? path
             : std::string();
}

// A title and an author the book does not name: its file's name, "Unknown Author".
void FillMissingMetadata(const std::string& path, TMRVU_BookMetadata& metadata) {
  if (metadata.title.empty()) metadata.title = TMRVP_GetFileName(path);
  if (metadata.author.empty()) metadata.author = "Unknown Author";
}

// Why the reader cannot open the file, in words; empty when it opens. A book that only wants a
// password is a book: the reader asks for it when the book is opened. The one open of an import
// gives the book's title and author as well, and its document (kept in book when it opens, loaded
// as a cover reader loads it) gives the cover. The caller has checked the file's type.
std::string UnreadableReason(const std::string& path, TMRVU_BookMetadata& metadata,
                             std::unique_ptr<TMRVU_Document>& book) {
  if (TMRVU_GetFileSize(path) == 0) return "The file is empty.";
  ReturnCode loaded(kReturnCode_OK);
  std::unique_ptr<TMRVU_Document> document =
      TMRVU_Document_CreateAndLoadOwn(path, true, loaded, true);
  if (document) {
    metadata.title = document->GetTitle();
    metadata.author = document->GetAuthor();
  }
  if (document && document->GetPageCount() > 0) {
    book = std::move(document);
    return {};
  }
  std::string detail = loaded.GetErrorText();
  if (detail.rfind("E_SECURITY_PASSWORD", 0) == 0) return {};
  // The kit's own words follow its error name (E_, W_ or F_ and capitals), which is for the log.
  const size_t space = detail.find(' ');
  const std::string name = detail.substr(0, space);
  if (name.size() > 2 && (name[0] == 'E' || name[0] == 'W' || name[0] == 'F') && name[1] == '_' &&
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos)
    detail = space == std::string::npos ? std::string() : detail.substr(space + 1);
  if (document && detail.empty()) detail = "it has no pages";
  const bool pdf = TMRVU_ToLowerUtf8(TMRVP_GetFileExtension(path)) == ".pdf";
  return std::string("The file does not open as ") + (pdf ? "a PDF document" : "an EPUB book") +
         (detail.empty() ? "." : ": " + detail + ".");
}

// The first page of the reader's open book as a PNG of at most 200 x 200 in the cached-images
// folder. Under the kit lock.
bool RenderCoverImage(TMRVU_Reader& reader, int& width, int& height, std::string& imagePath) {
  if (!reader.IsDocumentOpen()) return false;
  imagePath = TMRVU_GetCachedImagesFolder() + TMRVU_MakeSafeFileName(TMRVP_NewGuidString(), false);
  TMRVP_RenameExtension(".png", imagePath);
  TMRVP_Rect box;
  box.right = 200;
  box.bottom = 200;
  const bool result = reader.RenderPageImage(imagePath, box);
  if (result) {
    width = box.right - box.left;
    height = box.bottom - box.top;
  }
  return result;
}

void SetLargeImage(const TMClient::Product& product, int width, int height,
                   const std::string& imagePath) {
  const std::string url = TMRVU_GetResourceStream(imagePath, "file").str();
  TMClient::UniqueObject image = product.largeImage();
  image.GetField("imageType").setInt(5);
  image.GetField("url").setString(url);
  image.GetField("width").setInt(width);
  image.GetField("height").setInt(height);
}

// The cover of an imported book from the document its readability check loaded.
void UpdateCoverArtFrom(const TMClient::Product& product, std::unique_ptr<TMRVU_Document> book) {
  if (!book || product.GetProperty("AssetPath").getString().empty()) return;
  int width = 0, height = 0;
  std::string imagePath;
  bool made = false;
  {
    TMUtil::MutexLock kitLock(TMRVU_ReaderKitLock);
    auto reader = TemporaryReader();
    if (reader->OpenLoadedDocument(std::move(book)).IsCode(kReturnCode_OK))
      made = RenderCoverImage(*reader, width, height, imagePath);
    reader->Close();
  }
  if (made) SetLargeImage(product, width, height, imagePath);
}

}  // namespace

ReturnCode TMRVU_CopyFileToSideloadedLibrary(const std::string& source, bool deleteSource,
                                             bool rememberAsAdded, std::string& ean) {
  ReturnCode rc(kReturnCode_OK);
  ean.clear();
  std::string targetFolder = TMRVU_GetSideloadedFolder();
  const std::string main = TMRVU_GetMainLibraryFolder();
  const std::string html = lumo::utils::HtmlFolder();

  bool copyNeeded = true;
  bool inPlace = false;
  std::string path = source;
  if (TMRVP_IsRelativePath(source)) {
    copyNeeded = false;
    targetFolder = html;
    path = ConfinedHtmlPath(html, source);
  }
  const std::string folder = TMRVP_GetFolderOfPath(path);
  if (!folder.empty() &&
      (TMRVP_PathsEqual(folder, html) || TMRVP_PathsEqual(folder, targetFolder) ||
       TMRVP_PathsEqual(folder, main))) {
    copyNeeded = false;
  }
  // Registered where it lies: the file is the book now, whatever the caller asked.
  inPlace = !copyNeeded;

  TMRVU_BookMetadata metadata;
  std::unique_ptr<TMRVU_Document> book;
  if (!TMRVCL_IsSignedIn()) {
    rc = ReturnCode(kReturnCode_NotRegisteredException, __FILE__, __LINE__);
  } else if (path.empty() || !TMUtil::GetFileAttributesUtf8(path)) {
    rc = ReturnCode(kReturnCode_NotFoundException, __FILE__, __LINE__);
    ReportImportError(__LINE__, TMRVU_FormatString("Cannot find source file: %s",
                                                   (path.empty() ? source : path).c_str()));
  } else if (!TMRVU_IsLibraryFileType(path)) {
    rc = ReturnCode(kReturnCode_FileTypeNotSupported, __FILE__, __LINE__);
    ReportImportError(__LINE__, TMRVU_FormatString("File type not supported: %s", path.c_str()));
  } else if (const std::string reason = UnreadableReason(path, metadata, book); !reason.empty()) {
    // Before the hash: every empty file has the same one, and a file that is no book is no
    // duplicate of anything.
    rc = ReturnCode(kReturnCode_FileTypeNotSupported, 0, true, reason, "", __FILE__, __LINE__);
    ReportImportError(
        __LINE__, TMRVU_FormatString("Not a readable book: %s: %s", path.c_str(), reason.c_str()));
  }

  if (rc.IsCode(kReturnCode_OK)) {
    ean = lumo::utils::TakeMigratedValue(path);
    if (ean.empty()) ean = GetFileSha256Hex(path);
    std::string found;
    if (TMRVCL_IsProductInLibrary(ean, found)) {
      rc = ReturnCode(kReturnCode_FilesExistsException, __FILE__, __LINE__);
      ReportImportError(
          __LINE__,
          TMRVU_FormatString("File already in local lybrary (checked by EAN): %s", path.c_str()));
    }
  }

  if (rc.IsCode(kReturnCode_OK)) {
    FillMissingMetadata(path, metadata);
    std::string target = path;
    if (copyNeeded) {
      const std::string ext = TMRVP_GetFileExtension(path);
      std::string base = TMRVP_GetFileName(path);
      TMRVP_RemoveExtension(base);
      if (base.empty()) base = TMRVU_MakeSafeFileName(metadata.isbn, false);
      for (uint64_t i = 0;; ++i) {
        target = targetFolder + base + (i == 0 ? std::string() : "_" + std::to_string(i)) + ext;
        if (!TMUtil::GetFileAttributesUtf8(target)) break;
      }
    }
    int64_t time = lumo::utils::AdjustedTime();
    if (copyNeeded) {
      if (!TMUtil::CopyFileUtf8(path, target, true)) {
        const int error = errno;
        rc = lumo::port::IsDiskFull(error)
                 ? ReturnCode(kReturnCode_ErrorCopyingFile, error, true,
                              lumo::port::DiskFullText(targetFolder), "", __FILE__, __LINE__)
                 : ReturnCode(kReturnCode_ErrorCopyingFile, __FILE__, __LINE__);
        ReportImportError(
            __LINE__, TMRVU_FormatString("Error copying %s to %s", path.c_str(), target.c_str()));
        return rc;
      }
      TMUtil::TouchFile(target);
      // The library's copy is the user's alone, as a downloaded book is, whatever the original's mode.
      lumo::port::KeepFileToOwner(target, false);
    } else {
      TMUtil::GetFileTimeSeconds(target, time);
    }
    std::string productEan = ean;
    rc = TMRVCL_AddSideLoadedContent(target, time, productEan);
    if (rc.IsCode(kReturnCode_OK)) {
      TMClient::Product product(ean);
      GetProductTitles(product, std::vector<std::string>{metadata.title});
      TMClient::UniqueObject author = TMClient::ContributorV1Ref();
      author.GetField("lastName").setString(metadata.author);
      author.GetField("role").setString("Author");
      GetProductContributors(product, std::vector<TMClient::UniqueObject>{author});
      UpdateCoverArtFrom(product, std::move(book));
      if (rememberAsAdded) TMRVU_NotePendingAddedProduct(ean);
    }
  }

  // Never the file the library now points at.
  if (deleteSource && rc.IsCode(kReturnCode_OK) && !inPlace) TMUtil::DeleteFileUtf8(source);
  return rc;
}

void TMRVU_ReadBookMetadata(const std::string& path, TMRVU_BookMetadata& metadata) {
  if (TMRVU_IsLibraryFileType(path)) {
    auto reader = TemporaryReader();
    if (reader->OpenDocument(path, false).IsCode(kReturnCode_OK)) {
      metadata.title = reader->GetTitle();
      metadata.author = reader->GetAuthor();
      reader->Close();
    }
  }
  FillMissingMetadata(path, metadata);
}

ReturnCode TMRVU_OpenBookForPrinting(const std::string& path) {
  if (!TMRVU_IsLibraryFileType(path))
    return ReturnCode(kReturnCode_FileTypeNotSupported, __FILE__, __LINE__);
  auto reader = TemporaryReader();
  ReturnCode rc = reader->OpenDocument(path, false);
  reader->Close();
  return rc;
}

bool TMRVU_CreateCoverImage(int& width, int& height, const std::string& path,
                            std::string& imagePath) {
  TMUtil::MutexLock kitLock(TMRVU_ReaderKitLock);
  auto reader = TemporaryReader();
  bool result = false;
  if (reader->OpenDocument(path, true).IsCode(kReturnCode_OK))
    result = RenderCoverImage(*reader, width, height, imagePath);
  reader->Close();
  return result;
}

void TMRVU_UpdateCoverArt(const TMClient::Product& product) {
  const std::string path = product.GetProperty("AssetPath").getString();
  int width = 0, height = 0;
  std::string imagePath;
  if (path.empty() || !TMRVU_CreateCoverImage(width, height, path, imagePath)) return;
  SetLargeImage(product, width, height, imagePath);
}
