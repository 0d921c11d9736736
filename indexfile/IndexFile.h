// The full-text index file (".tmx"): one 512-byte header and six or seven sections per block.
// Layout and rules: doc/index-file.md. The indexer writes these files; the main program only reads them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace TmIndexer {

inline constexpr uint32_t kIndexHeaderSize = 512;
inline constexpr int32_t kIndexFormatVersion = 11;
inline constexpr size_t kIndexScrambleTextLength = 64;
// Default of the "IndexScrambleText" setting; writer and reader must use the same text.
inline constexpr const char* kDefaultIndexScrambleText =
    "Q7vK2mXe9LpR4sTa8WnB3cYh6JdF1gUz5MqE0rVi7NoS2kHb4PxC9tGw3AyL6uDj";
inline constexpr const char* kIndexScrambleSetting = "IndexScrambleText";

// A page position as the index keeps it: integer part of p = 0-based page index.
struct IndexPosition {
  double p = 0.0;
  int64_t sp1 = 0;
  int64_t sp2 = 0;
  bool operator==(const IndexPosition&) const = default;
};

struct IndexFileHeader {
  int32_t version = kIndexFormatVersion;
  uint32_t headerCrc = 0;
  uint32_t dataOffset = 0;
  uint32_t dataLength = 0;
  int32_t firstOccurrence = 0;
  int32_t lastOccurrence = 0;
  uint8_t lastBlock = 0;
  int32_t documentKind = 0;  // 1 = PDF, 2 = anything else
  std::array<char, 256> identifier{};
  int32_t wordCount = 0;
  int32_t wordTextsLength = 0;
  int32_t occurrenceCount = 0;
  int32_t occurrenceListsLength = 0;
  int32_t positionsLength = 0;
  int32_t pageNameCount = 0;
  int32_t pageNamesLength = 0;
  int32_t chapterTitleCount = 0;
  int32_t chapterTitlesLength = 0;
  int32_t chaptersLength = 0;
  int32_t spacingLength = 0;  // 0: the block has no section 7

  // The EAN with its NUL when it fits; false (identifier left zero) when it does not.
  bool SetIdentifier(std::string_view ean);
  std::string Identifier() const;
};

using HeaderBytes = std::array<uint8_t, kIndexHeaderSize>;

HeaderBytes EncodeIndexHeader(const IndexFileHeader& header);
// Decodes the fields; says nothing about whether they make sense (see CheckIndexHeader).
IndexFileHeader DecodeIndexHeader(const uint8_t* bytes);
// CRC-32 over the header with headerCrc and dataLength zeroed.
uint32_t ComputeIndexHeaderCrc(const IndexFileHeader& header);
// CRC-32 over 512 stored header bytes with headerCrc and dataLength zeroed.
uint32_t ComputeIndexHeaderCrcOfBytes(const uint8_t* bytes);
// Magic, version, CRC and the section lengths against dataLength.
bool CheckIndexHeader(const uint8_t* bytes);

// XORs byte i with text[i mod 64]; its own inverse.
void ScrambleIndexBytes(uint8_t* buffer, size_t length, std::string_view scrambleText);

// One zlib stream (default level) of the raw bytes.
std::vector<uint8_t> DeflateSection(const uint8_t* raw, size_t length);
// Inflates one complete zlib stream. With an expected length, output of any other length fails.
std::optional<std::vector<uint8_t>> InflateSection(const uint8_t* stored, size_t length,
                                                   std::optional<size_t> expectedLength = {});

// Everything one block holds, decoded.
struct IndexBlockContent {
  int32_t documentKind = 2;
  std::string identifier;
  std::vector<std::string> words;                 // ascending byte order, distinct
  std::vector<std::vector<int32_t>> occurrences;  // per word, ascending
  std::vector<IndexPosition> positions;           // per occurrence
  std::vector<std::string> pageNames;
  std::vector<std::string> chapterTitles;
  std::vector<int32_t> chapters;  // per occurrence, -1 = none
  // Per occurrence, 1 when white space stands before it in the book; empty when not known.
  std::vector<uint8_t> spaceBefore;
};

// Writes one last block (header and its sections) and flushes; false when the stream failed.
bool WriteIndexBlock(std::ostream& out, const IndexBlockContent& content,
                     std::string_view scrambleText, uint32_t dataOffset = kIndexHeaderSize);

// --- reading ---

// The stored bytes of one block: its header and its sections, back to back.
struct IndexBlockData {
  IndexFileHeader header;
  std::vector<uint8_t> stored;              // dataLength bytes from dataOffset
  size_t SectionOffset(int section) const;  // 1..7
  size_t SectionLength(int section) const;
};

// Every block of a file image, each header checked (magic, version, CRC, lengths, chaining).
// Nothing when any part is not sound: a damaged file is rejected whole.
std::optional<std::vector<IndexBlockData>> ParseIndexBlocks(const uint8_t* data, size_t size);
std::optional<std::vector<IndexBlockData>> ReadIndexBlocks(const std::string& path);

// True when the block has the sections the search needs (words, lists and positions).
bool BlockHasWords(const IndexFileHeader& header);

// Sections 1 and 2: the words and where each occurs.
struct IndexWords {
  std::vector<char> texts;              // section 1, unscrambled
  std::vector<std::string_view> words;  // W, ascending byte order
  std::vector<int32_t> lists;           // section 2 as stored: count, then numbers, per word
  std::vector<uint32_t> listStart;      // per word: index of its count in lists

  int32_t OccurrenceCount(size_t word) const { return lists[listStart[word]]; }
  const int32_t* Occurrences(size_t word) const { return lists.data() + listStart[word] + 1; }
};
// Checks every count and number: words strictly ascending, numbers ascending below N, each
// occurrence in exactly one list.
std::optional<IndexWords> DecodeIndexWords(const IndexBlockData& block,
                                           std::string_view scrambleText);
// The same in two steps, for a reader that looks words up before it needs their lists: section 1
// alone (lists left empty), then section 2 from its stored bytes (into lists and listStart only).
std::optional<IndexWords> DecodeIndexWordTexts(const IndexBlockData& block,
                                               std::string_view scrambleText);
bool DecodeIndexLists(const IndexFileHeader& header, const uint8_t* stored, size_t length,
                      IndexWords& words);
// Section 2 turned round, for a reader that asks which word stands at an occurrence: per
// occurrence, the number of the word whose list holds it, with DecodeIndexLists' checks and
// without keeping the lists. Into narrow when W < 65536, else into wide (the other left empty).
bool DecodeOccurrenceWords(const IndexFileHeader& header, const uint8_t* stored, size_t length,
                           std::vector<uint16_t>& narrow, std::vector<uint32_t>& wide);

// Sections 3 to 7.
struct IndexDetails {
  std::vector<IndexPosition> positions;    // N
  std::vector<std::string> pageNames;      // P
  std::vector<std::string> chapterTitles;  // C
  std::vector<int32_t> chapters;           // N, each -1 or below C
  std::vector<uint8_t> spaceBefore;        // N, each 0 or 1; empty for a block without section 7
};
std::optional<IndexDetails> DecodeIndexDetails(const IndexBlockData& block);
// The same from sections 3 to 7 alone (their stored bytes back to back), for a reader that keeps
// only those once it has decoded the words.
std::optional<IndexDetails> DecodeIndexDetails(const IndexFileHeader& header,
                                               const uint8_t* sections, size_t length);

}  // namespace TmIndexer
