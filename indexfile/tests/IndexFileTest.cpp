/*
 * Pins down the index file format by writing small books into memory and reading them back, both
 * at fixed byte offsets and through the decoders. SmallBook and Write supply the file that many
 * tests start from, then cut, flip or compare. Sound and Content reduce a whole file to one
 * answer, and on the way check that the two readers of the occurrence lists agree. The offsets and
 * expected bytes are written out by hand, so a change of layout fails here even when writer and
 * reader change together.
 */
#include "indexfile/IndexFile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <sstream>
#include <streambuf>
#include <thread>

namespace TmIndexer {
namespace {

const char* kText = kDefaultIndexScrambleText;

// The columns agree with each other, and tests that need a damaged book spoil a copy. Occurrence
// numbers 0 to 3 each stand in exactly one list and index both positions and chapters.
IndexBlockContent SmallBook() {
  // Units in reading order: "Hello" "," "world" "hello"; words sort by unsigned bytes.
  IndexBlockContent c;
  c.documentKind = 2;
  c.identifier = "9780000000001";
  c.words = {",", "Hello", "hello", "world"};
  c.occurrences = {{1}, {0}, {3}, {2}};
  // The -1 in the last position checks that a negative sp2 survives the round trip.
  c.positions = {{0.0, 1, 2}, {0.25, 0, 0}, {0.5, 0, 0}, {1.0, 7, -1}};
  c.pageNames = {"i", ""};
  c.chapterTitles = {"One"};
  // -1 marks a unit that stands before the first chapter; the others belong to title 0.
  c.chapters = {-1, 0, 0, 0};
  return c;
}

std::string Write(const IndexBlockContent& c) {
  std::ostringstream out;
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(WriteIndexBlock(out, c, kText));
  return out.str();
}

// Copies the bytes because an offset in the string need not be aligned for a uint32_t. The caller
// must make sure that four bytes stand at the offset.
uint32_t U32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

std::vector<uint8_t> Inflate(const std::string& file, size_t at, size_t len) {
  auto raw = InflateSection(reinterpret_cast<const uint8_t*>(file.data()) + at, len);
  EXPECT_TRUE(raw.has_value());
  // A section that does not inflate has already failed the test above; the empty vector only lets
  // the caller go on.
  return raw.value_or(std::vector<uint8_t>{});
}

template <typename T>
std::vector<uint8_t> Bytes(std::initializer_list<T> values) {
  // The values are taken in the machine's own byte order, as U32 reads them.
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

TEST(IndexFile, LayoutOfAFixedUnitStream) {
  std::string f = Write(SmallBook());
  ASSERT_GT(f.size(), 512u);
  // The explicit length keeps the NUL in the comparison; without it the literal would end after
  // three characters.
  EXPECT_EQ(f.substr(0, 4), std::string("TMX\0", 4));
  EXPECT_EQ(U32(f, 4), 11u);
  EXPECT_EQ(U32(f, 12), 512u);            // dataOffset
  EXPECT_EQ(U32(f, 16), f.size() - 512);  // dataLength: the six sections
  EXPECT_EQ(U32(f, 20), 0u);              // firstOccurrence
  EXPECT_EQ(U32(f, 24), 3u);              // lastOccurrence
  EXPECT_EQ(f[28], 1);                    // lastBlock
  EXPECT_EQ(U32(f, 32), 2u);              // not a PDF
  EXPECT_EQ(std::string(f.data() + 36), "9780000000001");
  // The letters are the counts the sections are read with: W words, N occurrences, P page names
  // and C chapter titles.
  EXPECT_EQ(U32(f, 292), 4u);  // W
  EXPECT_EQ(U32(f, 300), 4u);  // N
  EXPECT_EQ(U32(f, 312), 2u);  // P
  EXPECT_EQ(U32(f, 320), 1u);  // C
  // The rest of the header, 332 up to 512, is zero in a book without spacing.
  EXPECT_EQ(f.substr(332, 180), std::string(180, '\0'));

  // Section 1: the words with their NULs, scrambled with the text.
  const std::string words(",\0Hello\0hello\0world\0", 20);
  // Each word takes its length plus one NUL: 2 + 6 + 6 + 6 = 20 bytes.
  ASSERT_EQ(U32(f, 296), words.size());
  // The scramble text repeats every 64 bytes, counted from the start of the section and not of the
  // file.
  for (size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(static_cast<uint8_t>(f[512 + i]), static_cast<uint8_t>(words[i] ^ kText[i % 64]))
        << i;

  size_t at = 512 + words.size();
  // The stored lengths of sections 2 to 6. The offsets skip 312 and 320, which hold the counts P
  // and C.
  const size_t lens[] = {U32(f, 304), U32(f, 308), U32(f, 316), U32(f, 324), U32(f, 328)};
  std::vector<uint8_t> raws[5];
  for (int s = 0; s < 5; ++s) {
    raws[s] = Inflate(f, at, lens[s]);
    at += lens[s];
  }
  // The sections follow each other without gaps, and nothing stands after the last one.
  EXPECT_EQ(at, f.size());
  // Each word's list is its length followed by its occurrence numbers, in word order: "," once at
  // 1, "Hello" once at 0, "hello" once at 3, "world" once at 2.
  EXPECT_EQ(raws[0], Bytes<int32_t>({1, 1, 1, 0, 1, 3, 1, 2}));
  std::vector<uint8_t> positions(4 * 24);
  const IndexPosition p[] = {{0.0, 1, 2}, {0.25, 0, 0}, {0.5, 0, 0}, {1.0, 7, -1}};
  for (int i = 0; i < 4; ++i) {
    // A position takes 24 bytes: p, sp1 and sp2 with 8 each. They are copied field by field, so
    // the test does not depend on how the struct is laid out in memory.
    std::memcpy(&positions[i * 24], &p[i].p, 8);
    std::memcpy(&positions[i * 24 + 8], &p[i].sp1, 8);
    std::memcpy(&positions[i * 24 + 16], &p[i].sp2, 8);
  }
  EXPECT_EQ(raws[1], positions);
  // The empty second name still takes its NUL; without it the names after it would move to other
  // pages.
  EXPECT_EQ(raws[2], Bytes<char>({'i', '\0', '\0'}));
  EXPECT_EQ(raws[3], Bytes<char>({'O', 'n', 'e', '\0'}));
  EXPECT_EQ(raws[4], Bytes<int32_t>({-1, 0, 0, 0}));

  // The same book gives the same bytes.
  EXPECT_EQ(Write(SmallBook()), f);
}

TEST(IndexFile, HeaderCrcIsOverTheHeaderWithCrcAndLengthZeroed) {
  std::string f = Write(SmallBook());
  std::string copy = f.substr(0, 512);
  // Offset 8 holds the checksum itself and offset 16 the data length. Both count as zero in the
  // sum, so the test clears them in a copy and computes the value with zlib directly.
  std::memset(copy.data() + 8, 0, 4);
  std::memset(copy.data() + 16, 0, 4);
  uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(copy.data()), 512));
  EXPECT_EQ(U32(f, 8), crc);
  EXPECT_TRUE(CheckIndexHeader(reinterpret_cast<const uint8_t*>(f.data())));
}

TEST(IndexFile, ABookWithoutUnitsAndWithoutContents) {
  IndexBlockContent c;
  c.pageNames = {"", ""};
  std::string f = Write(c);
  EXPECT_EQ(U32(f, 292), 0u);
  EXPECT_EQ(U32(f, 300), 0u);
  // The last occurrence is N - 1, so a book without units stores -1 here.
  EXPECT_EQ(static_cast<int32_t>(U32(f, 24)), -1);
  EXPECT_EQ(U32(f, 296), 0u);
  auto blocks = ParseIndexBlocks(reinterpret_cast<const uint8_t*>(f.data()), f.size());
  ASSERT_TRUE(blocks);
  const auto& b = (*blocks)[0];
  // Even without content these sections are deflate streams that inflate to nothing. SectionOffset
  // counts from the end of the header, hence the 512.
  for (int s : {2, 3, 5, 6})
    EXPECT_EQ(Inflate(f, 512 + b.SectionOffset(s), b.SectionLength(s)).size(), 0u) << s;
  EXPECT_EQ(Inflate(f, 512 + b.SectionOffset(4), b.SectionLength(4)), Bytes<char>({'\0', '\0'}));
  EXPECT_FALSE(BlockHasWords(b.header));
}

TEST(IndexFile, AnEanTooLongForTheIdentifierLeavesItZero) {
  IndexBlockContent c = SmallBook();
  c.identifier = std::string(256, '7');
  std::string f = Write(c);
  EXPECT_EQ(f.substr(36, 256), std::string(256, '\0'));
  // The field has 256 bytes and keeps one for the NUL, so 255 characters is the longest identifier
  // stored.
  c.identifier = std::string(255, '7');
  EXPECT_EQ(Write(c).substr(36, 256), std::string(255, '7') + '\0');
}

TEST(IndexFile, ADecodedFileGivesBackItsContent) {
  std::string f = Write(SmallBook());
  auto blocks = ParseIndexBlocks(reinterpret_cast<const uint8_t*>(f.data()), f.size());
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  auto words = DecodeIndexWords((*blocks)[0], kText);
  ASSERT_TRUE(words);
  ASSERT_EQ(words->words.size(), 4u);
  EXPECT_EQ(words->words[1], "Hello");
  EXPECT_EQ(words->OccurrenceCount(3), 1);
  EXPECT_EQ(words->Occurrences(3)[0], 2);
  auto details = DecodeIndexDetails((*blocks)[0]);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->positions[3], (IndexPosition{1.0, 7, -1}));
  EXPECT_EQ(details->pageNames, (std::vector<std::string>{"i", ""}));
  EXPECT_EQ(details->chapterTitles, (std::vector<std::string>{"One"}));
  EXPECT_EQ(details->chapters, (std::vector<int32_t>{-1, 0, 0, 0}));
  // Another scramble text does not give the words back.
  EXPECT_FALSE(DecodeIndexWords((*blocks)[0], std::string(64, 'x')));

  // Sections 3 to 6 alone decode the same; cut short, they do not decode.
  const auto& b = (*blocks)[0];
  // The second form of DecodeIndexDetails takes only the bytes from section 3 on, so a reader need
  // not hold the word sections to get positions, names and chapters.
  const uint8_t* rest = b.stored.data() + b.SectionOffset(3);
  const size_t length = b.stored.size() - b.SectionOffset(3);
  auto alone = DecodeIndexDetails(b.header, rest, length);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->positions, details->positions);
  EXPECT_EQ(alone->chapters, details->chapters);
  EXPECT_EQ(alone->pageNames, details->pageNames);
  // One missing byte rejects all the details and not just the last section.
  EXPECT_FALSE(DecodeIndexDetails(b.header, rest, length - 1));
}

// The book's spacing is a seventh section named in the header's first reserved field: a file
// without it (every file written before) reads as it did, with no spacing.
TEST(IndexFile, TheSpacingOfTheBookIsASeventhSectionThatOlderFilesLack) {
  IndexBlockContent c = SmallBook();
  c.spaceBefore = {0, 0, 1, 1};  // "Hello, world hello"
  std::string f = Write(c);
  const std::string plain = Write(SmallBook());
  const uint32_t length = U32(f, 332);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(U32(f, 16), f.size() - 512);
  // The header keeps its size, so the new section accounts for the whole difference.
  EXPECT_EQ(f.size(), plain.size() + length);
  EXPECT_EQ(f.substr(512, plain.size() - 512), plain.substr(512));  // sections 1 to 6 unchanged
  // The spacing starts exactly where the plain file ends, one byte for each occurrence.
  EXPECT_EQ(Inflate(f, plain.size(), length), Bytes<uint8_t>({0, 0, 1, 1}));
  EXPECT_EQ(U32(plain, 332), 0u);
  for (const std::string* file : std::vector<const std::string*>{&f, &plain}) {
    auto blocks = ParseIndexBlocks(reinterpret_cast<const uint8_t*>(file->data()), file->size());
    ASSERT_TRUE(blocks);
    auto details = DecodeIndexDetails((*blocks)[0]);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->spaceBefore,
              file == &f ? std::vector<uint8_t>({0, 0, 1, 1}) : std::vector<uint8_t>());
    EXPECT_EQ(details->chapters, (std::vector<int32_t>{-1, 0, 0, 0}));
  }
  // Spacing for some occurrences only is no spacing; a value other than 0 or 1 is damage.
  c.spaceBefore = {0, 1};
  // Two values for four occurrences: the writer drops them and gives the very bytes of a book
  // without spacing.
  EXPECT_EQ(Write(c), plain);
  c.spaceBefore = {0, 2, 1, 1};
  // The writer stores the 2 as given and the block still parses; it is the decoding of the details
  // that refuses it.
  std::string odd = Write(c);
  auto blocks = ParseIndexBlocks(reinterpret_cast<const uint8_t*>(odd.data()), odd.size());
  ASSERT_TRUE(blocks);
  EXPECT_FALSE(DecodeIndexDetails((*blocks)[0]));
}

// A generated book of n occurrences over a few hundred words.
IndexBlockContent GeneratedBook(int n, uint32_t seed) {
  IndexBlockContent c;
  c.identifier = "978" + std::to_string(seed);
  const int words = 300;
  // Names run from w1000 to w1299. Being equally long, they are already in byte order as they are
  // appended.
  for (int w = 0; w < words; ++w) c.words.push_back("w" + std::to_string(1000 + w));
  c.occurrences.resize(words);
  uint32_t x = seed;
  for (int i = 0; i < n; ++i) {
    // A fixed generator, so that the same seed gives the same book in each run; the unsigned
    // overflow wraps by definition.
    x = x * 1103515245u + 12345u;
    // The shift drops the lowest bits, which repeat quickly in a generator of this kind. As i only
    // grows, each list comes out ascending.
    c.occurrences[(x >> 8) % words].push_back(i);
    // 300 occurrences share a page: number 450 stands at 1.5.
    c.positions.push_back({i / 300.0, static_cast<int64_t>(x % 977), -1});
    c.chapters.push_back(i / 5000);
  }
  // The bound is inclusive so that the last page has a name: 2000 occurrences reach page index 6
  // and get 7 names. The titles below follow the same rule with 5000 occurrences to a chapter.
  for (int p = 0; p <= n / 300; ++p) c.pageNames.push_back(std::to_string(p + 1));
  for (int t = 0; t <= n / 5000; ++t) c.chapterTitles.push_back("Chapter " + std::to_string(t + 1));
  return c;
}

TEST(IndexFile, BooksWrittenAtOnceAreByteForByteTheOnesWrittenOneAtATime) {
  std::vector<IndexBlockContent> books;
  for (uint32_t b = 0; b < 6; ++b)
    books.push_back(GeneratedBook(2000 + 9000 * static_cast<int>(b), b + 1));
  std::vector<std::string> alone;
  for (const auto& book : books) alone.push_back(Write(book));
  // Sized before the threads start, so each one writes its own element and none moves the vector
  // under another.
  std::vector<std::string> together(books.size());
  std::vector<std::thread> writers;
  for (size_t b = 0; b < books.size(); ++b)
    writers.emplace_back([&, b] { together[b] = Write(books[b]); });
  for (auto& writer : writers) writer.join();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole files.
  for (size_t b = 0; b < books.size(); ++b) EXPECT_TRUE(alone[b] == together[b]) << "book " << b;

  // Each section is the one deflate stream a single compression of it gives.
  const std::string& f = alone.back();
  auto blocks = ParseIndexBlocks(reinterpret_cast<const uint8_t*>(f.data()), f.size());
  ASSERT_TRUE(blocks);
  const IndexBlockData& block = (*blocks)[0];
  // Section 1 is left out because it is scrambled and not deflated.
  for (int s = 2; s <= 6; ++s) {
    const uint8_t* stored = block.stored.data() + block.SectionOffset(s);
    auto raw = InflateSection(stored, block.SectionLength(s));
    ASSERT_TRUE(raw) << s;
    // Equal content is not enough here: the stored bytes must match what one DeflateSection call
    // makes of the whole section.
    EXPECT_EQ(DeflateSection(raw->data(), raw->size()),
              std::vector<uint8_t>(stored, stored + block.SectionLength(s)))
        << "section " << s;
  }
}

// Each occurrence's word as the lists name it, or empty when the lists are rejected.
std::vector<uint32_t> WordsOfOccurrences(const IndexWords& words) {
  // The lists hold one count for each word beside the numbers, so the difference is the number of
  // occurrences: 8 - 4 = 4 for SmallBook, whose answer is {1, 0, 3, 2}.
  std::vector<uint32_t> out(words.lists.size() - words.words.size());
  for (size_t w = 0; w < words.words.size(); ++w)
    for (int32_t k = 0; k < words.OccurrenceCount(w); ++k)
      out[static_cast<size_t>(words.Occurrences(w)[k])] = uint32_t(w);
  return out;
}

// The lists turned round in one pass: the same answer as the lists, or rejected with them.
std::optional<std::vector<uint32_t>> TurnedRound(const IndexBlockData& b) {
  std::vector<uint16_t> narrow;
  std::vector<uint32_t> wide;
  if (!DecodeOccurrenceWords(b.header, b.stored.data() + b.SectionOffset(2), b.SectionLength(2),
                             narrow, wide))
    return std::nullopt;
  // An empty wide means that the answer is in narrow; widening it gives callers one type to
  // compare. A block without occurrences yields an empty vector, which is not the same as a
  // rejection.
  if (!wide.empty()) return wide;
  return std::vector<uint32_t>(narrow.begin(), narrow.end());
}

// True only when the words, the lists and the details of each block decode. The two list readers
// are compared before that verdict, so a disagreement fails the test even for a file that is
// rejected anyway.
bool Sound(const std::string& f) {
  auto blocks = ParseIndexBlocks(reinterpret_cast<const uint8_t*>(f.data()), f.size());
  if (!blocks) return false;
  for (const auto& b : *blocks) {
    IndexWords lists;
    auto turned = TurnedRound(b);
    EXPECT_EQ(turned.has_value(), DecodeIndexLists(b.header, b.stored.data() + b.SectionOffset(2),
                                                   b.SectionLength(2), lists))
        << "the two readings of the lists disagree";
    if (!DecodeIndexWords(b, kText) || !turned || !DecodeIndexDetails(b)) return false;
  }
  return true;
}

TEST(IndexFile, TruncatedFilesAreRejectedWhole) {
  std::string f = Write(SmallBook());
  // The uncut file must pass first, or the rejections below would prove nothing.
  ASSERT_TRUE(Sound(f));
  // The cuts fall before the header, inside it, right after it, inside the words (512 to 532) and
  // one byte before the end.
  for (size_t len : {size_t{0}, size_t{100}, size_t{511}, size_t{512}, size_t{530}, f.size() - 1})
    EXPECT_FALSE(Sound(f.substr(0, len))) << len;
}

// The decoded content, as one comparable text; empty when the file is rejected.
std::string Content(const std::string& f) {
  auto blocks = ParseIndexBlocks(reinterpret_cast<const uint8_t*>(f.data()), f.size());
  if (!blocks) return {};
  std::ostringstream out;
  for (const auto& b : *blocks) {
    auto words = DecodeIndexWords(b, kText);
    auto details = DecodeIndexDetails(b);
    if (!words || !details) return {};
    out << b.header.Identifier() << '|' << b.header.documentKind << '|';
    for (auto w : words->words) out << w << ',';
    for (auto o : words->lists) out << o << ',';
    auto turned = TurnedRound(b);
    // This text is not empty and differs from any real content, so a disagreement fails the
    // comparison with the original instead of counting as a rejection.
    if (!turned || *turned != WordsOfOccurrences(*words))
      return "the lists turned round read otherwise";
    for (auto& p : details->positions) out << p.p << ':' << p.sp1 << ':' << p.sp2 << ',';
    for (auto& t : details->pageNames) out << t << ',';
    for (auto& t : details->chapterTitles) out << t << ',';
    for (auto c : details->chapters) out << c << ',';
  }
  return out.str();
}

TEST(IndexFile, AFlippedBitOutsideTheWordTextsNeverPassesAsOtherContent) {
  std::string f = Write(SmallBook());
  const std::string original = Content(f);
  // An empty original would look like a rejected file and make the comparison below meaningless.
  ASSERT_FALSE(original.empty());
  const size_t wordsEnd = 512 + U32(f, 296);
  int caught = 0;
  for (size_t byte = 0; byte < f.size(); ++byte) {
    if (byte >= 512 && byte < wordsEnd) continue;  // section 1 carries no checksum of its own
    for (int bit = 0; bit < 8; ++bit) {
      std::string g = f;
      g[byte] = static_cast<char>(g[byte] ^ (1 << bit));
      std::string got = Content(g);
      // Only the unused padding bits at a stream's end may change without notice.
      if (!got.empty()) {
        EXPECT_EQ(got, original) << "byte " << byte << " bit " << bit;
      }
      caught += got.empty();
    }
  }
  // Guards against a loop that rejects nothing, for instance because the flips never reached the
  // decoder.
  EXPECT_GT(caught, 0);
}

TEST(IndexFile, HostileCountsAndNumbersAreRejected) {
  // Well-formed headers around contents that do not agree with themselves.
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. Each one breaks a
    // single rule in a book that is otherwise in order.
    void (*spoil)(IndexBlockContent&);
  } cases[] = {
      {"number past N", [](IndexBlockContent& c) { c.occurrences[0] = {9}; }},
      {"negative number", [](IndexBlockContent& c) { c.occurrences[0] = {-1}; }},
      {"number in two lists", [](IndexBlockContent& c) { c.occurrences[0] = {0}; }},
      {"numbers not ascending",
       [](IndexBlockContent& c) {
         // The four numbers are still all there once each, so only the order within the first list
         // is wrong.
         c.occurrences = {{1, 0}, {}, {3}, {2}};
       }},
      {"words out of order", [](IndexBlockContent& c) { std::swap(c.words[1], c.words[2]); }},
      {"chapter past C", [](IndexBlockContent& c) { c.chapters[2] = 1; }},
      {"page index not a number", [](IndexBlockContent& c) { c.positions[1].p = -0.5; }},
  };
  for (const auto& k : cases) {
    IndexBlockContent c = SmallBook();
    k.spoil(c);
    // Write expects the spoiled book to be written without error, so the rejection has to come
    // from the reading side.
    EXPECT_FALSE(Sound(Write(c))) << k.what;
  }
}

TEST(IndexFile, InflateRefusesOutputOfAnotherLength) {
  std::vector<uint8_t> raw(1000, 'a');
  auto z = DeflateSection(raw.data(), raw.size());
  EXPECT_TRUE(InflateSection(z.data(), z.size(), 1000));
  // A given length must be met exactly: one byte less and one byte more than the real 1000 are
  // both refused.
  EXPECT_FALSE(InflateSection(z.data(), z.size(), 999));
  EXPECT_FALSE(InflateSection(z.data(), z.size(), 1001));
  auto big = InflateSection(z.data(), z.size());
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, raw);

  // With the raw length known or not, a stream cut short, running on, failing its check sum or
  // with a damaged header is refused.
  std::vector<uint8_t> cut(z.begin(), z.end() - 1), longer = z, badSum = z, badHeader = z;
  longer.push_back(0);
  // The end of the stream holds its check sum and the first byte belongs to its header, so these
  // two flips damage one each.
  badSum.back() ^= 1;
  badHeader[0] ^= 0x10;
  for (const auto* bad : {&cut, &longer, &badSum, &badHeader}) {
    EXPECT_FALSE(InflateSection(bad->data(), bad->size(), 1000)) << bad->size();
    EXPECT_FALSE(InflateSection(bad->data(), bad->size())) << bad->size();
  }
}

// A stream whose device is full after a few bytes.
class FullDisk : public std::streambuf {
 public:
  explicit FullDisk(size_t room) : room_(room) {}

 protected:
  // Returning fewer bytes than asked is how a stream buffer reports a failed write; the ostream
  // then sets its error state. With room for 100, a write of 512 takes 100 and fails.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    std::streamsize taken = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
    room_ -= static_cast<size_t>(taken);
    return taken;
  }
  // Single characters come here since the class sets up no buffer; each uses one byte of room
  // until none is left.
  int_type overflow(int_type c) override { return room_ ? (--room_, c) : traits_type::eof(); }

 private:
  // Bytes the device still accepts.
  size_t room_;
};

TEST(IndexFile, AFullDiskIsReportedNotPassedOffAsAWrittenIndex) {
  // With no room the first byte fails; 100 ends inside the header, and 600 lies past the header
  // and the words, among the compressed sections.
  for (size_t room : {size_t{0}, size_t{100}, size_t{600}}) {
    FullDisk disk(room);
    std::ostream out(&disk);
    EXPECT_FALSE(WriteIndexBlock(out, SmallBook(), kText)) << room;
  }
}

}  // namespace
}  // namespace TmIndexer
