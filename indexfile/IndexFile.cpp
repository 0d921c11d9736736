/*
 * Turns a book's words, occurrence lists, positions, page names and chapters into a block of one
 * header plus stored sections, and turns such blocks back into checked structures. WriteIndexBlock
 * lays out the raw sections, scrambles the first, deflates the others and then fills in the header
 * from the results. Going back, ParseIndexBlocks or ReadIndexBlocks has to accept a header first,
 * because the decoders find their sections by its lengths and rely on none being negative. The
 * occurrence number, 0 to N-1, ties the sections together: lists name it, while positions,
 * chapters and spacing are indexed by it. Between calls only a decompressor and a list buffer are
 * kept, one of each per thread.
 */
#include "indexfile/IndexFile.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

namespace TmIndexer {

// The header goes through Put32 and Get32 and would survive another byte order, but list numbers,
// positions and chapters are copied as they lie in memory, so those sections depend on this.
static_assert(std::endian::native == std::endian::little, "the index file is little-endian");

namespace {

// Sections are numbered 1 to 7 in StoredLength and by the readers. WriteIndexBlock keeps them in
// arrays from 0, so its slot s is section s + 1.
constexpr int kSectionCount = 7;

// Works by shifts, so neither the host's byte order nor the alignment of the target matters:
// 0x01020304 is stored as 04 03 02 01.
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is widened to unsigned before its shift; left as a promoted int, a top byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t Get32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Offsets of the header fields.
enum : size_t {
  // The offsets are the file format, so a change here needs a new version number. The identifier
  // takes 256 bytes, 36 to 291, which puts the word count at 292. Bytes 3, 29 to 31 and everything
  // from 336 on belong to no field and stay zero.
  kMagic = 0,
  kVersion = 4,
  kCrc = 8,
  kDataOffset = 12,
  kDataLength = 16,
  kFirstOcc = 20,
  kLastOcc = 24,
  kLastBlock = 28,
  kDocKind = 32,
  kIdentifier = 36,
  kWordCount = 292,
  kWordTextsLen = 296,
  kOccCount = 300,
  kOccListsLen = 304,
  kPositionsLen = 308,
  kPageNameCount = 312,
  kPageNamesLen = 316,
  kTitleCount = 320,
  kTitlesLen = 324,
  kChaptersLen = 328,
  kSpacingLen = 332,
};

// Gives the signed value from the header. Callers cast it to unsigned, which is right only once
// CheckIndexHeader has refused negative lengths. Any number outside 1 to 6 gets the spacing
// length.
int32_t StoredLength(const IndexFileHeader& h, int section) {
  switch (section) {
    case 1: return h.wordTextsLength;
    case 2: return h.occurrenceListsLength;
    case 3: return h.positionsLength;
    case 4: return h.pageNamesLength;
    case 5: return h.chapterTitlesLength;
    case 6: return h.chaptersLength;
    default: return h.spacingLength;
  }
}

// Runs deflate or inflate to the end. The stream's output goes into a growing buffer.
template <typename Step>
bool RunToEnd(z_stream& zs, std::vector<uint8_t>& out, Step step, size_t limit) {
  // The buffer at least doubles, and grows by no less than 8192 bytes, until it meets the limit:
  // 8192, 16384, 32768 and so on. That keeps the number of copies small for large sections.
  size_t chunk = 8192;
  for (;;) {
    // out.size() minus avail_out is the count of bytes produced so far. It is taken before the
    // resize, and next_out is set again after it, because growing the vector may move its memory.
    size_t used = out.size() - zs.avail_out;
    if (zs.avail_out == 0) {
      // A full buffer at the limit without the stream's end is a failure, which is what bounds the
      // memory a stream can claim.
      if (out.size() >= limit) return false;
      out.resize(std::min(limit, out.size() + std::max(chunk, out.size())));
      zs.next_out = out.data() + used;
      zs.avail_out = static_cast<uInt>(out.size() - used);
    }
    int rc = step();
    if (rc == Z_STREAM_END) {
      out.resize(out.size() - zs.avail_out);
      return true;
    }
    // Z_BUF_ERROR with no room left only asks for a larger buffer, which the next turn supplies.
    // With room left it means the input ran out before the stream ended; going on would then loop
    // for ever.
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_out == 0)) return false;
  }
}

void AppendInt(std::vector<uint8_t>& out, int32_t v) {
  size_t at = out.size();
  out.resize(at + 4);
  std::memcpy(out.data() + at, &v, 4);
}

}  // namespace

bool IndexFileHeader::SetIdentifier(std::string_view ean) {
  identifier.fill(0);
  // The comparison is >= to keep a byte for the NUL, so the longest identifier is 255 bytes.
  if (ean.size() >= identifier.size()) return false;
  std::memcpy(identifier.data(), ean.data(), ean.size());
  return true;
}

std::string IndexFileHeader::Identifier() const {
  // The bounded search matters for stored headers: 256 bytes without a NUL give a 256-character
  // string instead of a read past the array.
  return std::string(identifier.data(), strnlen(identifier.data(), identifier.size()));
}

HeaderBytes EncodeIndexHeader(const IndexFileHeader& h) {
  // Starting from zeros fixes the bytes no field covers. CheckIndexHeader demands a zero byte 3,
  // and the CRC takes in all the rest, so leftovers here would make the file unreadable.
  HeaderBytes b{};
  std::memcpy(b.data() + kMagic, "TMX", 3);
  Put32(&b[kVersion], static_cast<uint32_t>(h.version));
  Put32(&b[kCrc], h.headerCrc);
  Put32(&b[kDataOffset], h.dataOffset);
  Put32(&b[kDataLength], h.dataLength);
  Put32(&b[kFirstOcc], static_cast<uint32_t>(h.firstOccurrence));
  Put32(&b[kLastOcc], static_cast<uint32_t>(h.lastOccurrence));
  b[kLastBlock] = h.lastBlock;
  Put32(&b[kDocKind], static_cast<uint32_t>(h.documentKind));
  std::memcpy(b.data() + kIdentifier, h.identifier.data(), h.identifier.size());
  const std::pair<size_t, int32_t> fields[] = {
      {kWordCount, h.wordCount},           {kWordTextsLen, h.wordTextsLength},
      {kOccCount, h.occurrenceCount},      {kOccListsLen, h.occurrenceListsLength},
      {kPositionsLen, h.positionsLength},  {kPageNameCount, h.pageNameCount},
      {kPageNamesLen, h.pageNamesLength},  {kTitleCount, h.chapterTitleCount},
      {kTitlesLen, h.chapterTitlesLength}, {kChaptersLen, h.chaptersLength},
      {kSpacingLen, h.spacingLength}};
  for (auto [at, v] : fields) Put32(&b[at], static_cast<uint32_t>(v));
  return b;
}

// Reads only the bytes that have a field, so encoding the result again does not bring back other
// bytes that were set. The caller provides a full header's worth of bytes.
IndexFileHeader DecodeIndexHeader(const uint8_t* b) {
  IndexFileHeader h;
  auto i32 = [&](size_t at) { return static_cast<int32_t>(Get32(b + at)); };
  h.version = i32(kVersion);
  h.headerCrc = Get32(b + kCrc);
  h.dataOffset = Get32(b + kDataOffset);
  h.dataLength = Get32(b + kDataLength);
  h.firstOccurrence = i32(kFirstOcc);
  h.lastOccurrence = i32(kLastOcc);
  h.lastBlock = b[kLastBlock];
  h.documentKind = i32(kDocKind);
  std::memcpy(h.identifier.data(), b + kIdentifier, h.identifier.size());
  h.wordCount = i32(kWordCount);
  h.wordTextsLength = i32(kWordTextsLen);
  h.occurrenceCount = i32(kOccCount);
  h.occurrenceListsLength = i32(kOccListsLen);
  h.positionsLength = i32(kPositionsLen);
  h.pageNameCount = i32(kPageNameCount);
  h.pageNamesLength = i32(kPageNamesLen);
  h.chapterTitleCount = i32(kTitleCount);
  h.chapterTitlesLength = i32(kTitlesLen);
  h.chaptersLength = i32(kChaptersLen);
  h.spacingLength = i32(kSpacingLen);
  return h;
}

// The CRC cannot cover its own field, and leaving out dataLength lets WriteIndexBlock set that
// after the CRC. CheckIndexHeader makes up for it by comparing dataLength with the sum of the
// section lengths, which the CRC does cover.
uint32_t ComputeIndexHeaderCrc(const IndexFileHeader& header) {
  IndexFileHeader copy = header;
  copy.headerCrc = 0;
  copy.dataLength = 0;
  HeaderBytes b = EncodeIndexHeader(copy);
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), b.data(), kIndexHeaderSize));
}

// Agrees with ComputeIndexHeaderCrc for any header made by EncodeIndexHeader, since both then see
// zeros in the same places. It differs as soon as a byte outside the fields is set.
uint32_t ComputeIndexHeaderCrcOfBytes(const uint8_t* bytes) {
  HeaderBytes copy;
  std::memcpy(copy.data(), bytes, kIndexHeaderSize);
  std::memset(copy.data() + kCrc, 0, 4);
  std::memset(copy.data() + kDataLength, 0, 4);
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), copy.data(), kIndexHeaderSize));
}

bool CheckIndexHeader(const uint8_t* bytes) {
  if (std::memcmp(bytes, "TMX", 3) != 0) return false;
  IndexFileHeader h = DecodeIndexHeader(bytes);
  // Everything the writer leaves zero must be zero: the CRC would not catch a different writer.
  if (bytes[3] != 0 || h.version != kIndexFormatVersion) return false;
  // Over the bytes as stored, so the reserved bytes count too.
  if (ComputeIndexHeaderCrcOfBytes(bytes) != h.headerCrc) return false;
  // The decoders cast these counts to size_t, where -1 would become an enormous size.
  if (h.wordCount < 0 || h.occurrenceCount < 0 || h.pageNameCount < 0 || h.chapterTitleCount < 0)
    return false;
  // Summed in 64 bits: seven lengths of up to 2147483647 can pass 2^32, and a wrapped sum could
  // match dataLength by chance. The equality below is what keeps SectionOffset plus SectionLength
  // inside a block's stored bytes.
  uint64_t sum = 0;
  for (int s = 1; s <= kSectionCount; ++s) {
    if (StoredLength(h, s) < 0) return false;
    sum += static_cast<uint32_t>(StoredLength(h, s));
  }
  return sum == h.dataLength;
}

// The text restarts at the buffer's first byte, so a section must be unscrambled from its own
// start. With a 64-byte text and 150 bytes, two whole turns cover bytes 0 to 127 and the last 22
// use key[0] to key[21]. An empty text leaves the buffer as it is.
void ScrambleIndexBytes(uint8_t* buffer, size_t length, std::string_view text) {
  if (text.empty()) return;
  // Whole turns of the text first, in a loop the compiler can widen; then the rest.
  const size_t turn = text.size();
  const auto* key = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  for (; i + turn <= length; i += turn)
    for (size_t k = 0; k < turn; ++k) buffer[i + k] ^= key[k];
  for (size_t k = 0; i < length; ++i, ++k) buffer[i] ^= key[k];
}

// An empty result means failure and cannot be mistaken for empty input, because even zero raw
// bytes give a zlib stream with a header and a checksum. WriteIndexBlock relies on this.
std::vector<uint8_t> DeflateSection(const uint8_t* raw, size_t length) {
  z_stream zs{};
  std::vector<uint8_t> out;
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return out;
  // deflateBound gives the room one finishing call needs, so RunToEnd normally has no need to grow
  // the buffer.
  out.resize(std::max<size_t>(64, deflateBound(&zs, static_cast<uLong>(length))));
  zs.next_in = const_cast<uint8_t*>(raw);
  zs.avail_in = static_cast<uInt>(length);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  bool ok = RunToEnd(
      zs, out, [&] { return deflate(&zs, Z_FINISH); }, std::numeric_limits<uInt>::max());
  deflateEnd(&zs);
  if (!ok) out.clear();
  return out;
}

namespace {

// One complete zlib stream of exactly size raw bytes into out; the checks are zlib's: the header,
// the Adler-32 trailer, the stream ending with the stored bytes and at that length.
bool InflateKnownLength(const uint8_t* stored, size_t length, uint8_t* out, size_t size) {
  // A libdeflate decompressor holds working state and cannot serve two threads at once. One per
  // thread avoids locks and a fresh allocation for every section; it is freed when the thread
  // ends.
  static thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>
      inflater(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!inflater) return false;
  size_t used = 0, made = 0;
  // Asked to report both counts, libdeflate accepts bytes after the stream and output shorter than
  // the buffer. The two comparisons turn those cases into failures.
  return libdeflate_zlib_decompress_ex(inflater.get(), stored, length, out, size, &used, &made) ==
             LIBDEFLATE_SUCCESS &&
         used == length && made == size;
}

// Deflate cannot shrink data more than about 1032 to 1: larger claims are false, and must not make
// us allocate for them. Asked before the room for a section is made.
bool ClaimFits(size_t length, size_t size) {
  // 100 stored bytes may claim at most 104064 raw ones. The length is bounded before it is
  // multiplied, and zero is refused because a zlib stream is never empty.
  return length > 0 && length <= std::numeric_limits<uInt>::max() && size <= length * 1040 + 64;
}

// A section of known length into memory the caller made for it (ClaimFits first), so it needs no
// second buffer as large.
bool InflateInto(const uint8_t* stored, size_t length, void* out, size_t size) {
  return ClaimFits(length, size) &&
         InflateKnownLength(stored, length, static_cast<uint8_t*>(out), size);
}

}  // namespace

// Takes one of two ways. With an expected length the buffer is made at its final size and
// libdeflate fills it in one call; without one, as for page names and chapter titles, zlib runs
// step by step into a growing buffer.
std::optional<std::vector<uint8_t>> InflateSection(const uint8_t* stored, size_t length,
                                                   std::optional<size_t> expectedLength) {
  if (length == 0 || length > std::numeric_limits<uInt>::max()) return std::nullopt;
  // Deflate cannot shrink data more than about 1032 to 1: larger claims are false, and must
  // not make us allocate for them.
  const size_t most = length * 1040 + 64;
  if (expectedLength && *expectedLength > most) return std::nullopt;
  if (expectedLength) {
    // The raw length is known, so one call inflates the whole stream.
    std::vector<uint8_t> out(*expectedLength);
    if (!InflateKnownLength(stored, length, out.data(), out.size())) return std::nullopt;
    return out;
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out(expectedLength ? *expectedLength + 1 : std::min<size_t>(8192, most));
  zs.next_in = const_cast<uint8_t*>(stored);
  zs.avail_in = static_cast<uInt>(length);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // A section never inflates past 1 GiB; a hostile stream cannot make us allocate more.
  size_t limit = expectedLength ? *expectedLength + 1 : std::min(most, size_t{1} << 30);
  bool ok = RunToEnd(
      zs, out, [&] { return inflate(&zs, Z_NO_FLUSH); }, limit);
  // Bytes after the stream's end mean the stored length is wrong.
  ok = ok && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!ok || (expectedLength && out.size() != *expectedLength)) return std::nullopt;
  return out;
}

// The caller sees to it that words are distinct and ascending and that each occurrence is in
// exactly one list; this is not checked here, and the decoders refuse a file that breaks it.
// dataOffset is counted from the start of the file, so it must be where the header starts plus its
// 512 bytes, or the readers reject the block.
bool WriteIndexBlock(std::ostream& out, const IndexBlockContent& c, std::string_view scrambleText,
                     uint32_t dataOffset) {
  const size_t n = c.positions.size();
  if (c.words.size() != c.occurrences.size() || c.chapters.size() != n) return false;
  IndexFileHeader h;
  h.dataOffset = dataOffset;
  h.firstOccurrence = 0;
  // With no occurrences this is -1, one below firstOccurrence.
  h.lastOccurrence = static_cast<int32_t>(n) - 1;
  h.lastBlock = 1;
  h.documentKind = c.documentKind;
  // An identifier that does not fit leaves the field zero, and the block is written all the same.
  h.SetIdentifier(c.identifier);
  h.wordCount = static_cast<int32_t>(c.words.size());
  h.occurrenceCount = static_cast<int32_t>(n);
  h.pageNameCount = static_cast<int32_t>(c.pageNames.size());
  h.chapterTitleCount = static_cast<int32_t>(c.chapterTitles.size());

  std::vector<uint8_t> raw[kSectionCount];
  // The NUL is the only separator, so a word cannot contain one. "ab" and "c" become 61 62 00 63
  // 00, and the number of NULs must equal wordCount when read back.
  for (const auto& w : c.words) {
    raw[0].insert(raw[0].end(), w.begin(), w.end());
    raw[0].push_back(0);
  }
  // One count per word plus one number per occurrence: the lists {0, 2} and {1} become 2, 0, 2, 1,
  // 1, which is (2 + 3) * 4 = 20 bytes. The readers expect exactly this size.
  raw[1].reserve((c.words.size() + n) * 4);
  for (const auto& list : c.occurrences) {
    AppendInt(raw[1], static_cast<int32_t>(list.size()));
    for (int32_t o : list) AppendInt(raw[1], o);
  }
  raw[2].resize(n * 24);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(&raw[2][i * 24], &c.positions[i].p, 8);
    std::memcpy(&raw[2][i * 24 + 8], &c.positions[i].sp1, 8);
    std::memcpy(&raw[2][i * 24 + 16], &c.positions[i].sp2, 8);
  }
  for (const auto& t : c.pageNames) {
    raw[3].insert(raw[3].end(), t.begin(), t.end());
    raw[3].push_back(0);
  }
  for (const auto& t : c.chapterTitles) {
    raw[4].insert(raw[4].end(), t.begin(), t.end());
    raw[4].push_back(0);
  }
  raw[5].resize(n * 4);
  // Without occurrences both data pointers may be null, which memcpy does not allow even for zero
  // bytes.
  if (n) std::memcpy(raw[5].data(), c.chapters.data(), n * 4);
  // The spacing only when the walk said it for every occurrence; without it the section is absent.
  const bool spacing = n && c.spaceBefore.size() == n;
  if (spacing) raw[6] = c.spaceBefore;

  // The header carries the raw lengths until the sections are compressed.
  std::vector<uint8_t> stored[kSectionCount];
  // The word texts are scrambled but not compressed, so a reader can get at the words without
  // inflating anything.
  stored[0] = std::move(raw[0]);
  ScrambleIndexBytes(stored[0].data(), stored[0].size(), scrambleText);
  // Sections compress apart from each other, so they compress at once; the bytes are the same
  // as one after the other.
  std::vector<std::thread> workers;
  workers.reserve(kSectionCount);
  // Starts at slot 2 because this thread compresses slot 1 itself while the workers run. Each
  // worker reads and writes only its own slot, so no lock is needed; s is captured by value
  // because the loop goes on changing it.
  for (int s = 2; s < kSectionCount; ++s) {
    if (s == 6 && !spacing) continue;
    try {
      workers.emplace_back([&, s] { stored[s] = DeflateSection(raw[s].data(), raw[s].size()); });
    } catch (const std::system_error&) {
      stored[s] = DeflateSection(raw[s].data(), raw[s].size());
    }
  }
  stored[1] = DeflateSection(raw[1].data(), raw[1].size());
  // The workers hold references to local arrays, so they must end before stored is read or the
  // function returns. Destroying a thread that was not joined would also end the process.
  for (std::thread& worker : workers) worker.join();
  // Slot 0 is left out because it is rightly empty for a block without words. Slot 6 may be empty
  // only when there is no spacing to store.
  for (int s = 1; s < kSectionCount; ++s) {
    if (stored[s].empty() && (s != 6 || spacing)) return false;
  }
  uint64_t total = 0;
  for (auto& s : stored) total += s.size();
  // Bounding the total bounds each part too, so none of the casts to int32_t below can change a
  // value.
  if (total > std::numeric_limits<int32_t>::max()) return false;
  h.wordTextsLength = static_cast<int32_t>(stored[0].size());
  h.occurrenceListsLength = static_cast<int32_t>(stored[1].size());
  h.positionsLength = static_cast<int32_t>(stored[2].size());
  h.pageNamesLength = static_cast<int32_t>(stored[3].size());
  h.chapterTitlesLength = static_cast<int32_t>(stored[4].size());
  h.chaptersLength = static_cast<int32_t>(stored[5].size());
  h.spacingLength = static_cast<int32_t>(stored[6].size());
  // The CRC covers the counts and section lengths, so all of them must be set by now.
  h.headerCrc = ComputeIndexHeaderCrc(h);
  h.dataLength = static_cast<uint32_t>(total);

  HeaderBytes bytes = EncodeIndexHeader(h);
  out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (auto& s : stored)
    out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  out.flush();
  // A full disk shows only in the stream's state: a truncated index must not count as written.
  return static_cast<bool>(out);
}

// --- reading ---

size_t IndexBlockData::SectionOffset(int section) const {
  size_t at = 0;
  for (int s = 1; s < section; ++s) at += static_cast<uint32_t>(StoredLength(header, s));
  return at;
}

size_t IndexBlockData::SectionLength(int section) const {
  return static_cast<uint32_t>(StoredLength(header, section));
}

// Follows the chain of blocks until one has lastBlock set to 1; running out of data before that
// rejects the file. Each turn moves on by at least one header, so the loop ends. The sections are
// copied, so the blocks do not depend on data afterwards.
std::optional<std::vector<IndexBlockData>> ParseIndexBlocks(const uint8_t* data, size_t size) {
  std::vector<IndexBlockData> blocks;
  uint64_t at = 0;
  for (;;) {
    if (at + kIndexHeaderSize > size || !CheckIndexHeader(data + at)) return std::nullopt;
    IndexBlockData block;
    block.header = DecodeIndexHeader(data + at);
    const IndexFileHeader& h = block.header;
    // Offsets count from the start of the file, which ties each header to its place. If the first
    // block holds 1000 bytes, the second header stands at 1512 and must say 2024.
    if (h.dataOffset != at + kIndexHeaderSize) return std::nullopt;
    // Added in 64 bits, since two 32-bit values could wrap round to a small sum and pass.
    if (uint64_t(h.dataOffset) + h.dataLength > size) return std::nullopt;
    block.stored.assign(data + h.dataOffset, data + h.dataOffset + h.dataLength);
    bool last = h.lastBlock == 1;
    at = uint64_t(h.dataOffset) + h.dataLength;
    blocks.push_back(std::move(block));
    if (last) return blocks;
  }
}

std::optional<std::vector<IndexBlockData>> ReadIndexBlocks(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  // Also catches a failed tellg, which gives -1, before the value becomes unsigned.
  if (end < static_cast<std::streamoff>(kIndexHeaderSize)) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(end);
  in.seekg(0);
  // Block by block, each block's sections read straight into its own buffer; the checks are
  // ParseIndexBlocks' own.
  std::vector<IndexBlockData> blocks;
  uint64_t at = 0;
  for (;;) {
    std::array<uint8_t, kIndexHeaderSize> header;
    if (at + kIndexHeaderSize > size ||
        !in.read(reinterpret_cast<char*>(header.data()), kIndexHeaderSize) ||
        !CheckIndexHeader(header.data()))
      return std::nullopt;
    IndexBlockData block;
    block.header = DecodeIndexHeader(header.data());
    const IndexFileHeader& h = block.header;
    // Besides checking the chain, this means the stream already stands at the first section, so no
    // seek is needed between header and sections.
    if (h.dataOffset != at + kIndexHeaderSize) return std::nullopt;
    if (uint64_t(h.dataOffset) + h.dataLength > size) return std::nullopt;
    // Done after the comparison with the file's size, so a wrong length cannot ask for more memory
    // than the file has bytes.
    block.stored.resize(h.dataLength);
    if (!in.read(reinterpret_cast<char*>(block.stored.data()),
                 static_cast<std::streamsize>(h.dataLength)))
      return std::nullopt;
    bool last = h.lastBlock == 1;
    at = uint64_t(h.dataOffset) + h.dataLength;
    blocks.push_back(std::move(block));
    if (last) return blocks;
  }
}

// The word and list decoders fail on a block without these parts, so ask this first to tell an
// index without words from a damaged one.
bool BlockHasWords(const IndexFileHeader& h) {
  return h.wordTextsLength && h.occurrenceListsLength && h.occurrenceCount && h.wordCount &&
         h.positionsLength;
}

std::optional<IndexWords> DecodeIndexWords(const IndexBlockData& block,
                                           std::string_view scrambleText) {
  auto out = DecodeIndexWordTexts(block, scrambleText);
  if (!out || !DecodeIndexLists(block.header, block.stored.data() + block.SectionOffset(2),
                                block.SectionLength(2), *out))
    return std::nullopt;
  return out;
}

std::optional<IndexWords> DecodeIndexWordTexts(const IndexBlockData& block,
                                               std::string_view scrambleText) {
  const IndexFileHeader& h = block.header;
  if (!BlockHasWords(h)) return std::nullopt;
  const size_t w = static_cast<size_t>(h.wordCount);
  // The words are views into texts. They stay valid when the result is moved, because a moved
  // vector keeps its memory, but a copied IndexWords would still point into the original's texts.
  IndexWords out;
  const uint8_t* s1 = block.stored.data() + block.SectionOffset(1);
  // Unscrambling works in place, so it is done on a copy and the block can be decoded again.
  out.texts.assign(s1, s1 + block.SectionLength(1));
  ScrambleIndexBytes(reinterpret_cast<uint8_t*>(out.texts.data()), out.texts.size(), scrambleText);
  // A final NUL means each word found below has its end inside the buffer. Every word takes at
  // least that one byte, so a count above the size is false and is refused before the reserve.
  if (out.texts.empty() || out.texts.back() != 0 || w > out.texts.size()) return std::nullopt;
  out.words.reserve(w);
  for (size_t at = 0; at < out.texts.size();) {
    size_t len = strnlen(out.texts.data() + at, out.texts.size() - at);
    std::string_view word(out.texts.data() + at, len);
    // Strict order also rules out duplicates, and an empty word anywhere but first. Bytes compare
    // as unsigned, so a lookup by binary search must use the same order.
    if (!out.words.empty() && !(out.words.back() < word)) return std::nullopt;
    out.words.push_back(word);
    at += len + 1;
  }
  if (out.words.size() != w) return std::nullopt;
  return out;
}

// Fills lists before checking them, so after false the contents of lists and listStart must not be
// used.
bool DecodeIndexLists(const IndexFileHeader& h, const uint8_t* stored, size_t length,
                      IndexWords& out) {
  const size_t w = static_cast<size_t>(h.wordCount), n = static_cast<size_t>(h.occurrenceCount);
  if (!BlockHasWords(h)) return false;
  // Little-endian 32-bit numbers as they lie in memory here.
  if (!ClaimFits(length, (w + n) * 4)) return false;
  out.lists.resize(w + n);
  if (!InflateInto(stored, length, out.lists.data(), (w + n) * 4)) return false;
  out.listStart.resize(w);
  // Marks occurrences across all lists, as the ascending order only rules out repeats within one.
  // Missing ones need no check of their own: beside the w counts there is room for n numbers, and
  // n different numbers below n are all of them.
  std::vector<bool> seen(n, false);
  size_t at = 0;
  for (size_t i = 0; i < w; ++i) {
    if (at >= out.lists.size()) return false;
    out.listStart[i] = static_cast<uint32_t>(at);
    int32_t k = out.lists[at++];
    // Compared with what is left of the section, so the inner loop cannot run past its end.
    if (k < 0 || static_cast<size_t>(k) > out.lists.size() - at) return false;
    int32_t previous = -1;
    for (int32_t j = 0; j < k; ++j) {
      int32_t o = out.lists[at++];
      // As previous starts at -1, the first test also catches negative numbers before the casts.
      // For 2, 0, 2, 1, 1 with two words and three occurrences, listStart becomes 0 and 3, and at
      // ends at 5.
      if (o <= previous || static_cast<size_t>(o) >= n || seen[static_cast<size_t>(o)])
        return false;
      seen[static_cast<size_t>(o)] = true;
      previous = o;
    }
  }
  // Every occurrence is in exactly one list, so counts add up to N and fill section 2.
  return at == out.lists.size();
}

namespace {

// One pass over the inflated lists: each occurrence gets its word once, and every check of
// DecodeIndexLists holds; none (the sentinel) marks an occurrence no list has named yet.
template <class Word>
bool InvertLists(const int32_t* lists, size_t size, size_t w, size_t n, std::vector<Word>& out,
                 Word none) {
  // The output doubles as the record of what has been seen, so none must differ from every word
  // number. The lists 2, 0, 2, 1, 1 give 0, 1, 0: occurrences 0 and 2 belong to word 0, occurrence
  // 1 to word 1.
  out.assign(n, none);
  size_t at = 0;
  for (size_t i = 0; i < w; ++i) {
    if (at >= size) return false;
    const int32_t k = lists[at++];
    if (k < 0 || static_cast<size_t>(k) > size - at) return false;
    int32_t previous = -1;
    for (int32_t j = 0; j < k; ++j) {
      const int32_t o = lists[at++];
      if (o <= previous || static_cast<size_t>(o) >= n || out[static_cast<size_t>(o)] != none)
        return false;
      out[static_cast<size_t>(o)] = static_cast<Word>(i);
      previous = o;
    }
  }
  return at == size;
}

}  // namespace

bool DecodeOccurrenceWords(const IndexFileHeader& h, const uint8_t* stored, size_t length,
                           std::vector<uint16_t>& narrow, std::vector<uint32_t>& wide) {
  narrow.clear();
  wide.clear();
  const size_t w = static_cast<size_t>(h.wordCount), n = static_cast<size_t>(h.occurrenceCount);
  if (!BlockHasWords(h) || !ClaimFits(length, (w + n) * 4)) return false;
  // The lists are read once and dropped: a buffer of the thread's own serves book after book.
  static thread_local std::vector<int32_t> lists;
  lists.resize(w + n);
  bool ok = InflateInto(stored, length, lists.data(), (w + n) * 4);
  // At most 65535 words get here, numbered up to 65534, which leaves 65535 free as the sentinel.
  // One word more would make it a real word number. The wide form has room to spare, since
  // wordCount is a positive int32_t.
  if (ok && w < 65536)
    ok = InvertLists(lists.data(), w + n, w, n, narrow, uint16_t{65535});
  else if (ok)
    ok = InvertLists(lists.data(), w + n, w, n, wide, UINT32_MAX);
  // A large book's lists are not held on to after it.
  if (lists.capacity() > (size_t{1} << 18)) std::vector<int32_t>().swap(lists);
  if (!ok) {
    std::vector<uint16_t>().swap(narrow);
    std::vector<uint32_t>().swap(wide);
  }
  return ok;
}

namespace {

std::optional<std::vector<std::string>> SplitTexts(std::optional<std::vector<uint8_t>> raw,
                                                   size_t count) {
  // Passes on a failed inflation. As each text takes at least its NUL, a count above the byte
  // count is false, and refusing it here keeps the reserve small. Empty texts are allowed: two
  // NULs are two empty names.
  if (!raw || count > raw->size()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(count);
  size_t at = 0;
  while (at < raw->size()) {
    const char* p = reinterpret_cast<const char*>(raw->data() + at);
    size_t len = strnlen(p, raw->size() - at);
    if (at + len == raw->size()) return std::nullopt;  // no terminating NUL
    texts.emplace_back(p, len);
    at += len + 1;
  }
  if (texts.size() != count) return std::nullopt;
  return texts;
}

}  // namespace

std::optional<IndexDetails> DecodeIndexDetails(const IndexBlockData& block) {
  const size_t at = block.SectionOffset(3);
  if (at > block.stored.size()) return std::nullopt;
  return DecodeIndexDetails(block.header, block.stored.data() + at, block.stored.size() - at);
}

// Section 3 is at offset 0 here, unlike in a block's stored bytes. The header must have passed
// CheckIndexHeader, since its lengths are cast to unsigned.
std::optional<IndexDetails> DecodeIndexDetails(const IndexFileHeader& h, const uint8_t* sections,
                                               size_t length) {
  const size_t n = static_cast<size_t>(h.occurrenceCount);
  size_t total = 0;
  for (int s = 3; s <= kSectionCount; ++s) total += static_cast<uint32_t>(StoredLength(h, s));
  // With the whole run inside length, every offset and length taken below is inside it as well.
  if (total > length) return std::nullopt;
  auto offsetOf = [&](int s) {
    size_t at = 0;
    for (int k = 3; k < s; ++k) at += static_cast<uint32_t>(StoredLength(h, k));
    return at;
  };
  auto section = [&](int s, std::optional<size_t> expected) {
    return InflateSection(sections + offsetOf(s), static_cast<uint32_t>(StoredLength(h, s)),
                          expected);
  };
  IndexDetails d;
  // Stored as the positions lie in memory here (three little-endian 8-byte fields), so they are
  // inflated in place rather than through a second buffer as large.
  constexpr bool kSameLayout = std::endian::native == std::endian::little &&
                               sizeof(IndexPosition) == 24 && offsetof(IndexPosition, sp1) == 8 &&
                               offsetof(IndexPosition, sp2) == 16;
  const size_t stored = static_cast<uint32_t>(StoredLength(h, 3));
  // A block without occurrences takes the other branch, which still checks that section 3 is a
  // valid stream of no bytes.
  if (kSameLayout && n > 0) {
    if (!ClaimFits(stored, n * 24)) return std::nullopt;
    d.positions.resize(n);
    if (!InflateInto(sections, stored, d.positions.data(), n * 24)) return std::nullopt;
  } else {
    auto positions = section(3, n * 24);
    if (!positions) return std::nullopt;
    d.positions.resize(n);
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(&d.positions[i].p, positions->data() + i * 24, 8);
      std::memcpy(&d.positions[i].sp1, positions->data() + i * 24 + 8, 8);
      std::memcpy(&d.positions[i].sp2, positions->data() + i * 24 + 16, 8);
    }
  }
  // The page index is the integer part of p: it must be a page number.
  for (const IndexPosition& position : d.positions)
    if (!(position.p >= 0.0 && position.p < 2147483647.0)) return std::nullopt;
  // The header gives the number of texts but not their raw length, so these two sections are
  // inflated without an expected length and checked by count.
  auto pages = SplitTexts(section(4, std::nullopt), static_cast<size_t>(h.pageNameCount));
  auto titles = SplitTexts(section(5, std::nullopt), static_cast<size_t>(h.chapterTitleCount));
  if (!pages || !titles) return std::nullopt;
  d.pageNames = std::move(*pages);
  d.chapterTitles = std::move(*titles);
  const size_t chaptersStored = static_cast<uint32_t>(StoredLength(h, 6));
  if (!ClaimFits(chaptersStored, n * 4)) return std::nullopt;
  d.chapters.resize(n);
  if (!InflateInto(sections + offsetOf(6), chaptersStored, d.chapters.data(), n * 4))
    return std::nullopt;
  for (int32_t c : d.chapters)
    if (c < -1 || c >= h.chapterTitleCount) return std::nullopt;
  // Files written before the spacing was kept have no section 7.
  if (h.spacingLength > 0) {
    // One byte per occurrence, so any raw length other than n is refused.
    auto spacing = section(7, n);
    if (!spacing) return std::nullopt;
    for (uint8_t b : *spacing)
      if (b > 1) return std::nullopt;
    d.spaceBefore = std::move(*spacing);
  }
  return d;
}

}  // namespace TmIndexer
