/*
 * Builds the source line that goes with text taken from a book. BuildCitation collects the user's
 * account fields and the product's titles, contributors and publisher, then hands them to
 * TMRVU_FormatCitation, which does the wording alone and reads no records.
 * CopySelectionToClipboard takes the selected text, converts its line ends, works out the page or
 * page range and puts the text and the short citation on the clipboard.
 */
#include "reader/Citation.h"

#include "cloudops/AccountWrappers.h"
#include "platform/SystemInfo.h"
#include "port/Locks.h"
#include "port/Text.h"
#include "reader/Document.h"
#include "store/FieldAccessors.h"

namespace {

constexpr const char* kShortNotice = "This material is protected by copyright.";
constexpr const char* kLongNotice =
    " No part of any book may be reproduced or transmitted by any means without the publisher's "
    "prior permission.  Use (other than qualified fair use) in violation of the law or Terms of "
    "Service is prohibited.  Violators will be prosecuted to the full extent of the law.";

}  // namespace

std::string TMRVU_FormatCitation(const std::string& pages, bool longForm,
                                 const TMRVU_CitationParts& parts) {
  const std::string nl = TMRVU_NewLine();
  std::string out = "Page(s): " + pages;
  const size_t titles = parts.titles.size();
  // Titles after the first share one pair of brackets: A, B and C on page 5 give "Page(s): 5, A
  // (B, C)".
  for (size_t i = 0; i < titles; ++i) {
    out += i == 1 ? " (" : ", ";
    out += parts.titles[i];
  }
  if (titles >= 2) out += ")";
  const size_t n = parts.contributors.size();
  if (n > 0) {
    out += " by";
    // X, Y and Z give " by X, Y and Z"; two names are joined by "and" alone.
    for (size_t j = 0; j < n; ++j) {
      if (j > 0) out += (n > 1 && j == n - 1) ? " and" : ",";
      out += " " + parts.contributors[j];
    }
  }
  if (!parts.publisher.empty()) out += ", " + parts.publisher;
  out += nl + "LUMO Study (" + parts.firstName + " " + parts.lastName + ", " + parts.email + ")";
  out += longForm ? nl + nl : std::string(". ");
  out += kShortNotice;
  if (longForm) out += kLongNotice;
  return out;
}

std::string TMRVU_ToCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Gives an empty string, not a partial citation, when the book has no EAN or the user, contributor
// or title records cannot be read.
std::string TMRVU_Document::BuildCitation(const std::string& pages, bool longForm) {
  const std::string ean = GetEan();
  if (ean.empty()) return std::string();
  PropertyMap user;
  if (TMRVCL_ReadLocalUserInfo(user).GetCode() != kReturnCode_OK) return std::string();
  std::vector<TMClient::UniqueObject> contributors;
  if (GetProductContributorRecords(product_, contributors).GetCode() != kReturnCode_OK)
    return std::string();
  TMRVU_CitationParts parts;
  if (GetProductTitleRecords(product_, parts.titles).GetCode() != kReturnCode_OK)
    return std::string();
  for (const auto& c : contributors) parts.contributors.push_back(GetContributorDisplayName(c));
  parts.publisher = product_.GetProperty("publisher").getString();
  parts.firstName = GetAccountFirstName(user);
  parts.lastName = GetAccountLastName(user);
  parts.email = GetAccountEmail(user);
  return TMRVU_FormatCitation(pages, longForm, parts);
}

ReturnCode TMRVU_Document::CopySelectionToClipboard(dpdoc::Location* start, dpdoc::Location* end,
                                                    const std::string& pageNames) {
  std::string text;
  GetText(text, 0, start, end);
  if (text.empty()) return ReturnCode(kReturnCode_OK);
  // A pair already in the text must not become "\r\r\n".
  text = TMRVU_ToCrLf(text);
  std::string pages = pageNames;
  if (pages.empty()) {
    double startPosition = 0, endPosition = 0;
    {
      // The kit lock covers just the two position reads and is released before GetPageLabel runs.
      // A null location leaves its position at 0.
      TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
      if (start) startPosition = start->getPositionValue();
      if (end) endPosition = end->getPositionValue();
    }
    // The page as the reader sees it: a flowing book has no page names, only its page numbers.
    const std::string startName = GetPageLabel(PositionKey{startPosition});
    const std::string endName = GetPageLabel(PositionKey{endPosition});
    pages = startName;
    // A selection from page 12 to 15 gives "12-15"; one within page 12 gives "12".
    if (endName != startName) pages += "-" + endName;
  }
  // An empty citation does not stop the copy: the text then ends in the two line breaks.
  text += "\r\n\r\n" + BuildCitation(pages, false);
  if (!TMRVP_SetClipboardText(text))
    return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  return ReturnCode(kReturnCode_OK);
}
