// The one place that knows where a user's files live: the application-data folder (database,
// logs, indexes, extras, thumbnails, cached images, markers), the library folders under the
// Documents folder, and the run's temporary folder. The indexer builds the same names.
#pragma once

#include <cstdint>
#include <list>
#include <string>

// The application folder name (configuration "applicationDataFolderName"; "Pagewell").
std::string TMRVU_GetApplicationFolderName();
void TMRVU_SetApplicationFolderName(const std::string& name);  // an empty name keeps the old

// An EAN that may become part of a path: 13 letters or digits (a product), or 64 lower-case
// hexadecimal digits (a side-loaded file). Paths of any other text are empty.
bool TMRVU_IsValidEan(const std::string& ean);

// Folders (each ends with "/" and is created when asked for).
std::string TMRVU_GetAppDataFolder(bool withAppFolders = true);
std::string TMRVU_GetPreviousVersionFolder();
std::string TMRVU_GetLogsFolder();
std::string TMRVU_GetIndicesFolder();
std::string TMRVU_GetExtrasFolder();
std::string TMRVU_GetThumbsFolder();
std::string TMRVU_GetProductThumbsFolder(const std::string& ean);
std::string TMRVU_GetCachedImagesFolder();
std::string TMRVU_GetSessionTempFolder();
std::string TMRVU_GetMainLibraryFolder(bool force = false);
std::string TMRVU_GetUserLibraryFolder(const std::string& userName = std::string());
std::string TMRVU_GetSideloadedFolder(const std::string& userName = std::string());
std::string TMRVU_GetDropboxFolder();
// Where the print capture leaves a printed PDF for this user's program (readable by the user
// only); a PDF waits there until it is in the library.
std::string TMRVU_GetPrintedFolder();
// Forgets the signed-in user's library folder (the e-mail address changed).
void TMRVU_ForgetUserLibraryFolder();
// Forgets every remembered folder (tests, a new home folder).
void TMRVU_ForgetRememberedLayout();

// Files.
std::string IndexFileName(const std::string& ean);
std::string TMRVU_GetIndexFilePath(const std::string& ean);
std::string TMRVU_GetExtrasFilePath(const std::string& ean);
std::string TMRVU_GetThumbnailImagePath(int n, const std::string& ean);
std::string TMRVU_GetThumbnailTextPath(const std::string& ean, int n);
std::string TMRVU_GetNewTempFilePath();
std::string TMRVU_GetPartialDownloadPath(const std::string& name);
std::string TMRVU_GetSignedOutMarkerPath();
std::string TMRVU_GetTestingLogPath();
std::string TMRVU_GetDatabasePath();  // application-data folder + "Cirrolink.db"

bool TMRVU_IsIndexingAbandoned(const std::string& ean);
bool TMRVU_WriteSignedOutMarker();
void TMRVU_DeleteSignedOutMarker();
bool TMRVU_IsSignedOutMarkerPresent();

bool TMRVU_IsLibraryFileType(const std::string& path);
std::string TMRVU_FilterFileNameChars(const std::string& text, bool keepSpaces);
std::string TMRVU_MakeSafeFileName(const std::string& text, bool keepSpaces);
// The product file base name from the product's first title (empty when it has none).
std::string TMRVU_MakeProductFileName(const std::string& firstTitle, const std::string& ean);
// folder + "<n>" + name for the first n from 1 whose file does not exist; empty after 10,000.
std::string TMRVU_GetFreeNumberedFilePath(const std::string& name, const std::string& folder);
// parent + "<n>/" for the first n from 1 that does not exist, created; empty after 10,000.
std::string TMRVU_CreateUnzipFolder(const std::string& parent);

int TMRVU_ListLibraryContents(std::list<std::string>& list);
int TMRVU_CountSideloadedFiles();
int TMRVU_CountLibraryFolderFiles();
int TMRVU_CountIndexFiles();

// Whole files. Writing goes to a temporary file that replaces the old one only when complete.
std::string TMRVU_ReadFileToString(const std::string& path);
bool TMRVU_WriteStringToFile(const std::string& path, const std::string& text);
uint32_t TMRVU_GetFileSize(const std::string& path);
bool TMRVU_MoveFolderFiles(const std::string& sourceFolder, const std::string& targetFolder);
bool TMRVU_MoveDatabaseFile(const std::string& target, const std::string& source);

// Deletes a product's book file and, unless kept, its index, extras and thumbnails; what
// cannot be deleted goes on the "dead" list. Stops and restarts the indexer around it when
// the indexer is working on that product.
bool TMRVU_DeleteProductFiles(const std::string& path, const std::string& ean,
                              bool keepDerivedFiles);
// Retries the deletions on the "dead" list (and those a failed sign-out left).
void TMRVU_DeletePendingFiles();

bool TMRVU_IsSolidHighlightStyle(const std::string& style);
bool TMRVU_IsUnderlineHighlightStyle(const std::string& style);
std::string TMRVU_GetAppVersion();
