// The kit's resource provider: "res:///" URLs mapped onto the program's kit resource folders,
// "data:" URLs decoded; nothing else is served.
#pragma once

#include <string>

#include "reader/kit/dpres.h"

// Folders (ending in "/") that "res:///" URLs may reach.
struct TMRVU_ResourceFolders {
  std::string fonts;         // "res:///fonts/..."
  std::string dictionaries;  // "res:///hyphenDicts/..."
  std::string resources;     // any other "res:///..."
};

// The program's folders: the kit fonts folder, the dictionaries folder and the program folder.
TMRVU_ResourceFolders TMRVU_DefaultResourceFolders();

class ResourceProvider : public dpres::ResourceProvider {
 public:
  // Installs itself as the kit's provider and makes folders the ones the mapping uses.
  explicit ResourceProvider(TMRVU_ResourceFolders folders = TMRVU_DefaultResourceFolders());
  ~ResourceProvider() override;
  dpio::Stream* getResourceStream(const dp::String& url, unsigned caps) override;
};

// When the first occurrence of prefix is at the start of url, it is replaced by replacement (a
// backslash is added to the replacement when the prefix ends with one and it does not).
dp::String TMRVU_ReplaceUrlPrefix(const dp::String& prefix, const dp::String& url,
                                  const dp::String& replacement);

// A stream for a resource URL, or null: "data:" URLs are decoded; "res:///fonts/",
// "res:///hyphenDicts/" and other "res:///" URLs are read from their folder, and "file:" URLs
// only when they name a file inside one of the folders. A URL that leaves its folder (through
// "..", a link or an encoded separator) and every other scheme is refused.
dpio::Stream* TMRVU_MapResourceUrl(const dp::String& url, unsigned caps);
// The file URL a resource URL maps to (empty when refused), for the book reader's own use.
std::string TMRVU_MapResourceUrlText(const std::string& url);
