// Builds the dictionary database from WordNet's data files:
//   wordnet_to_dictionary <wordnet folder> <output .sqlite>
// One row per word and part of speech. The part of speech a word first has (noun, verb,
// adjective, adverb) keeps the plain word as its id; the others get "word(verb)" and so on, which
// the lookup finds through its bracketed-suffix form.
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "port/Text.h"

namespace {

// Turns WordNet's four data files into one SQLite table of XML entries. ReadPart runs once per
// part of speech and adds each line's gloss and words to a shared map keyed by lower-cased word,
// so a word found in several files gathers its senses in one place. Only when all four files are
// read does main open the database, render each word's senses through EntryXml and insert them in
// a single transaction. The finished file is then closed and renamed to the output path.
struct Sense {
  std::string gloss;
  std::vector<std::string> synonyms;
};

struct Word {
  std::map<int, std::vector<Sense>> senses;  // by part of speech, in kPartsOfSpeech order
};

// File name suffixes for ReadPart; kPosNames holds the wording for ids and XML. Both are indexed
// by the same number, so their order must match.
const char* const kPartsOfSpeech[] = {"noun", "verb", "adj", "adv"};
const char* const kPosNames[] = {"noun", "verb", "adjective", "adverb"};

// Cuts at the first bracket, then turns underscores into spaces: "ready_to_hand(p)" becomes "ready
// to hand".
std::string Readable(std::string lemma) {
  // Adjective markers: "(a)", "(p)", "(ip)".
  size_t bracket = lemma.find('(');
  if (bracket != std::string::npos) lemma.erase(bracket);
  for (char& c : lemma)
    if (c == '_') c = ' ';
  return lemma;
}

std::string Xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool ReadPart(const std::string& folder, int pos, std::map<std::string, Word>& words) {
  std::ifstream in(folder + "/data." + kPartsOfSpeech[pos]);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ' ') continue;  // the licence header
    size_t bar = line.find(" | ");
    std::string gloss = bar == std::string::npos ? std::string() : line.substr(bar + 3);
    while (!gloss.empty() && (gloss.back() == ' ' || gloss.back() == '\r')) gloss.pop_back();
    // With no bar found, substr(0, npos) takes the whole line and the gloss stays empty.
    std::istringstream fields(line.substr(0, bar));
    std::string offset, lexFile, type, countHex;
    if (!(fields >> offset >> lexFile >> type >> countHex)) continue;
    // The word count is hexadecimal: "0a" means ten lemma and id pairs follow.
    unsigned long count = std::stoul(countHex, nullptr, 16);
    std::vector<std::string> lemmas;
    for (unsigned long i = 0; i < count; ++i) {
      std::string lemma, lexId;
      if (!(fields >> lemma >> lexId)) break;
      lemmas.push_back(Readable(lemma));
    }
    for (const std::string& lemma : lemmas) {
      // Every word of the line gets its own copy of the gloss, with the line's other words as
      // synonyms.
      Sense sense{gloss, {}};
      for (const std::string& other : lemmas)
        if (other != lemma) sense.synonyms.push_back(other);
      // Lower-casing merges spellings that differ only in case under one key; synonyms keep their
      // case.
      words[TMRVU_ToLowerUtf8(lemma)].senses[pos].push_back(std::move(sense));
    }
  }
  return true;
}

std::string EntryXml(const std::string& word, int pos, const std::vector<Sense>& senses) {
  std::string xml = "<entry><word>" + Xml(word) + "</word><pos>" + kPosNames[pos] + "</pos>";
  for (const Sense& s : senses) {
    xml += "<sense><def>" + Xml(s.gloss) + "</def>";
    if (!s.synonyms.empty()) {
      xml += "<syn>";
      for (size_t i = 0; i < s.synonyms.size(); ++i) xml += (i ? ", " : "") + Xml(s.synonyms[i]);
      xml += "</syn>";
    }
    xml += "</sense>";
  }
  return xml + "</entry>";
}

bool Check(int rc, sqlite3* db, const char* what) {
  // A completed INSERT step returns SQLITE_DONE, while exec and prepare return SQLITE_OK.
  if (rc == SQLITE_OK || rc == SQLITE_DONE) return true;
  std::cerr << what << ": " << sqlite3_errmsg(db) << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: wordnet_to_dictionary <wordnet folder> <output .sqlite>\n";
    return 2;
  }
  std::map<std::string, Word> words;
  for (int pos = 0; pos < 4; ++pos)
    if (!ReadPart(argv[1], pos, words)) {
      std::cerr << "cannot read data." << kPartsOfSpeech[pos] << " in " << argv[1] << "\n";
      return 1;
    }
  // Written beside the target and renamed, so an interrupted build leaves no half database.
  const std::string output = argv[2], partial = output + ".part";
  // A leftover partial file would already hold the table, and CREATE TABLE would fail.
  std::remove(partial.c_str());
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(partial.c_str(), &db) == SQLITE_OK;
  ok = ok &&
       Check(sqlite3_exec(db,
                          "CREATE TABLE xmldictionary (id TEXT NOT NULL, xmldesc TEXT NOT NULL);"
                          "BEGIN;",
                          nullptr, nullptr, nullptr),
             db, "create");
  sqlite3_stmt* insert = nullptr;
  ok = ok && Check(sqlite3_prepare_v2(db, "INSERT INTO xmldictionary (id, xmldesc) VALUES (?1, ?2)",
                                      -1, &insert, nullptr),
                   db, "prepare");
  for (auto w = words.begin(); ok && w != words.end(); ++w) {
    bool first = true;
    for (const auto& [pos, senses] : w->second.senses) {
      // Senses iterate in part-of-speech order, so a word with verb and adjective senses gets
      // "word" for the verb and "word(adjective)" for the other.
      std::string id = first ? w->first : w->first + "(" + kPosNames[pos] + ")";
      std::string xml = EntryXml(w->first, pos, senses);
      first = false;
      // SQLITE_TRANSIENT makes SQLite copy the text, as id and xml end with each pass.
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, xml.c_str(), -1, SQLITE_TRANSIENT);
      ok = Check(sqlite3_step(insert), db, "insert");
      // The statement must be reset before it can be bound and stepped again.
      sqlite3_reset(insert);
      if (!ok) break;
    }
  }
  // An unfinalized statement would keep sqlite3_close from closing the database; finalizing null
  // does nothing.
  sqlite3_finalize(insert);
  // exec stops at the first error, so a failed index build never reaches COMMIT.
  ok = ok &&
       Check(sqlite3_exec(
                 db, "CREATE INDEX xmldictionary_id ON xmldictionary (id COLLATE NOCASE); COMMIT;",
                 nullptr, nullptr, nullptr),
             db, "commit");
  sqlite3_close(db);
  if (!ok || std::rename(partial.c_str(), output.c_str()) != 0) {
    std::remove(partial.c_str());
    std::cerr << "cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
