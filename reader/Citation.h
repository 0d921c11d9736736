// The citation that follows copied book text on the clipboard and closes printed pages.
#pragma once

#include <string>
#include <vector>

struct TMRVU_CitationParts {
  std::vector<std::string> titles;        // in record order
  std::vector<std::string> contributors;  // display names, in record order
  std::string publisher;
  std::string firstName, lastName, email;  // of the signed-in user
};

// "Page(s): " + pages, the titles, contributors and publisher, the user and the copyright notice;
// the long form (printing) adds the full notice.
std::string TMRVU_FormatCitation(const std::string& pages, bool longForm,
                                 const TMRVU_CitationParts& parts);

// Every line feed not already preceded by a carriage return becomes "\r\n"; existing pairs stay.
std::string TMRVU_ToCrLf(const std::string& text);
