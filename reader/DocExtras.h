// The document-extras file of a book (its table of contents and page information, kept so that
// the kit need not compute them again) and the small JSON texts that annotation records hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/XMLParser.h"
#include "reader/PagePosition.h"

struct PageInfo {
  PageInfo() = default;
  PageInfo(std::string name, int32_t number, std::string chapter, int32_t chapterNo)
      : pageName(std::move(name)),
        pageNumber(number),
        chapterName(std::move(chapter)),
        chapterNumber(chapterNo) {}
  std::string pageName;
  int32_t pageNumber = 0;
  std::string chapterName;
  int32_t chapterNumber = -1;
};

// Attribute text with its character and predefined entity references resolved (the parser
// hands them over unresolved).
std::string TMRVU_DecodeXmlReferences(const std::string& text);

std::string TocItem_ToXml(const TocItem& item);
std::string PageInfo_ToXml(const PageInfo& info);
// The whole file text.
std::string DocExtras_ToXml(const std::vector<TocItem>& toc, const std::vector<PageInfo>& pages);
// Writes a temporary file beside the target and renames it over, so a reader of the file never
// sees it missing or half written.
bool DocExtras_Write(const std::string& path, const std::vector<TocItem>& toc,
                     const std::vector<PageInfo>& pages);

class ExtrasXMLParser : public TMRVU_XMLParser {
 public:
  ExtrasXMLParser(std::vector<TocItem>& toc, std::vector<PageInfo>& pages)
      : toc_(toc), pages_(pages) {}
  void startElement(const xmlChar* name, const xmlChar** attributes) override;
  void endElement(const xmlChar* name) override;
  // Ends the document fed through parseChunk, so an unfinished one counts as an error.
  void finish() {
    if (pushParser_) xmlParseChunk(pushParser_, nullptr, 0, 1);
  }

 private:
  std::vector<TocItem>& toc_;
  std::vector<PageInfo>& pages_;
};

// False when the file is missing or empty, or does not parse (both lists then empty).
bool TMRVU_DeserializeTocAndPageInfo(const std::string& path, std::vector<TocItem>& toc,
                                     std::vector<PageInfo>& pages);

std::string PageRange_ToText(const PositionKey& start, const PositionKey& end,
                             const std::string& pageName, const std::string& chapterName,
                             const std::string& existing);
void PageRange_FromText(const std::string& text, PositionKey& start, PositionKey& end,
                        std::string& pageName, std::string& chapterName);
bool PageRange_StartFromText(const std::string& text);
void TitleDescription_FromText(const std::string& text, std::string& title,
                               std::string& description);
