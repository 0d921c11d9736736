// Side-loaded import: a user's own EPUB or PDF file becomes a library product (copied into the
// sideloaded folder under a free name, or registered where it lies when it is already in a
// library folder or the "HTML" folder), with its title, author and a cover from its first page.
#pragma once

#include <string>

#include "cloudops/Product.h"
#include "foundation/ReturnCode.h"

struct TMRVU_BookMetadata {
  std::string title;
  std::string author;
  std::string isbn;
  std::string publisher;
  std::string rights;
  std::string other;
};

ReturnCode TMRVU_CopyFileToSideloadedLibrary(const std::string& source, bool deleteSource,
                                             bool rememberAsAdded, std::string& ean);
// Title and author of the book; the file name and "Unknown Author" stand in for missing ones.
void TMRVU_ReadBookMetadata(const std::string& path, TMRVU_BookMetadata& metadata);
ReturnCode TMRVU_OpenBookForPrinting(const std::string& path);
// The first page as a PNG of at most 200 x 200 in the cached-images folder.
bool TMRVU_CreateCoverImage(int& width, int& height, const std::string& path,
                            std::string& imagePath);
void TMRVU_UpdateCoverArt(const TMClient::Product& product);
