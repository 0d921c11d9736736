// The application side of the two library searches: the search of the user's annotations, the
// hand-over of a product list to the index search, and the scoring of a book's full-text hits
// with the marking of what lies inside the user's annotations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "search/SearchIndex.h"

namespace LibrarySearch {

using SearchIndex::IndexPosition;

// One occurrence of a term: UTF-16 offsets in the searched text (a tag match: start = the tag's
// index, end = -1).
struct Match {
  int32_t start = 0;
  int32_t end = 0;
  int32_t term = 0;
  bool operator==(const Match&) const = default;
};
using MatchList = std::vector<Match>;

// What the annotation search reads of one stored annotation.
struct StoredAnnotation {
  std::string uid;
  std::string ean;
  std::string note;
  std::string style;
  std::string tags;  // comma-separated
  std::string linkUrl;
  std::string linkTitle;
  std::string linkDescription;
  IndexPosition start;  // from the stored page range
  IndexPosition end;
  std::string pageName;
  std::string chapterName;
};

// Where the searches get the user's annotations and the library from.
class AnnotationSource {
 public:
  virtual ~AnnotationSource() = default;
  virtual std::vector<StoredAnnotation> AllAnnotations() = 0;
  virtual bool IsProductInLibrary(const std::string& ean) = 0;
  // The stored annotations of one book; empty when they cannot be listed.
  virtual std::vector<StoredAnnotation> AnnotationsOf(const std::string& ean) = 0;
  // The books of the list a full-text search may look at, until stopped answers true; here
  // those in the library.
  virtual std::vector<std::string> SearchableProducts(const std::vector<std::string>& eans,
                                                      const std::function<bool()>& stopped);
};

struct AnnotationResult {
  std::map<std::string, MatchList> matches;  // by field name
  StoredAnnotation annotation;
  double score = 0.0;
};
using AnnotationResults = std::map<std::string, std::vector<AnnotationResult>>;  // by EAN

// True when term occurs in text (ASCII case ignored); appends every occurrence when matches is given.
bool FindTermMatches(const std::string& term, const std::string& text, MatchList* matches,
                     int32_t termIndex);
// Appends each new match whose start is not yet in target; the number appended.
int MergeNewMatches(MatchList& target, const MatchList& added);
// Scores one term over the four text fields (in name order) and the tags.
void ScoreTermInFields(const std::string& term, int32_t termIndex,
                       const std::map<std::string, std::string>& fields,
                       const std::vector<std::string>& tags, double& score,
                       std::map<std::string, MatchList>& matches, double weight);
// Orders: 1 score, 2 position, 3 score then position, 4 position then score.
bool AnnotationResultLess(const AnnotationResult& a, const AnnotationResult& b, int order);

void SearchAnnotations(AnnotationResults& out, AnnotationSource& source,
                       const std::vector<std::string>& styles,
                       const std::vector<std::string>& terms,
                       const std::vector<std::string>& products, int order, bool documentFlag,
                       bool combine);

// Told when the index search starts (with the engine's stop flag) and when it has finished.
class SearchEventSink {
 public:
  virtual ~SearchEventSink() = default;
  virtual void SearchStarted(SearchIndex::AbortFlag* engineStop) = 0;
  virtual void SearchFinished() = 0;
};

// The books of eans that are in the library, each with its index file path, searched through the
// index files. False when nothing was searched or the search was stopped.
using IndexPathOf = std::function<std::string(const std::string& ean)>;
bool SearchLibraryIndex(SearchIndex::ResultsMap& out, const std::vector<std::string>& eans,
                        const std::vector<std::string>& terms, bool phrase,
                        const SearchIndex::AbortFlag* stop, SearchEventSink* sink,
                        AnnotationSource& library, const IndexPathOf& indexPath);

// Scores the entries by term frequency and proximity, and more for the hits inside annotations of
// the book, whose ranges the set keeps for marking the excerpts.
void AttachAnnotationsToSearchResults(SearchIndex::SearchResultSet& set, AnnotationSource& source);

// The page's form of entries first … first + count − 1 of the set in its current order, with the
// stretches of their excerpts that lie inside the annotations found by the scoring step.
std::vector<SearchIndex::SearchResultEntry> SearchResultDetails(
    const SearchIndex::SearchResultSet& set, size_t first, size_t count);

}  // namespace LibrarySearch
