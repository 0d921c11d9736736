// Feeds arbitrary bytes to the index file decoder: it must reject or decode, never misbehave.
// Each input is tried as it is and with its header checksum repaired, so the fuzzer gets past the
// header into the sections. INDEX_FUZZ_SEED=<file> writes a sound index there as a first seed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "indexfile/IndexFile.h"

namespace {

void Decode(const uint8_t* data, size_t size) {
  auto blocks = TmIndexer::ParseIndexBlocks(data, size);
  if (!blocks) return;
  for (const auto& block : *blocks) {
    auto words = TmIndexer::DecodeIndexWords(block, TmIndexer::kDefaultIndexScrambleText);
    if (words) {
      volatile int64_t sink = 0;
      for (size_t w = 0; w < words->words.size(); ++w) {
        const int32_t* o = words->Occurrences(w);
        for (int32_t k = 0; k < words->OccurrenceCount(w); ++k) sink = sink + o[k];
      }
    }
    // The one-pass reading of the lists accepts exactly what the full one does.
    std::vector<uint16_t> narrow;
    std::vector<uint32_t> wide;
    const bool turned =
        TmIndexer::DecodeOccurrenceWords(block.header, block.stored.data() + block.SectionOffset(2),
                                         block.SectionLength(2), narrow, wide);
    TmIndexer::IndexWords lists;
    const uint8_t* stored = block.stored.data() + block.SectionOffset(2);
    if (turned != TmIndexer::DecodeIndexLists(block.header, stored, block.SectionLength(2), lists))
      std::abort();
    if (turned) {
      for (size_t w = 0; w < lists.listStart.size(); ++w)
        for (int32_t k = 0; k < lists.OccurrenceCount(w); ++k) {
          const size_t o = static_cast<size_t>(lists.Occurrences(w)[k]);
          if ((wide.empty() ? narrow[o] : wide[o]) != w) std::abort();
        }
    }
    auto details = TmIndexer::DecodeIndexDetails(block);
    if (details && words) {
      volatile double sink = 0;
      for (const auto& p : details->positions) sink = sink + p.p;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seed = std::getenv("INDEX_FUZZ_SEED")) {
    TmIndexer::IndexBlockContent c;
    c.identifier = "9780000000001";
    c.words = {",", "Hello", "hello", "world"};
    c.occurrences = {{1}, {0}, {3}, {2}};
    c.positions = {{0.0, 1, 2}, {0.25, 0, 0}, {0.5, 0, 0}, {1.0, 7, -1}};
    c.pageNames = {"i", ""};
    c.chapterTitles = {"One"};
    c.chapters = {-1, 0, 0, 0};
    std::ofstream out(seed, std::ios::binary);
    TmIndexer::WriteIndexBlock(out, c, TmIndexer::kDefaultIndexScrambleText);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decode(data, size);
  if (size >= TmIndexer::kIndexHeaderSize) {
    std::vector<uint8_t> copy(data, data + size);
    TmIndexer::IndexFileHeader h = TmIndexer::DecodeIndexHeader(copy.data());
    uint32_t crc = 0;
    std::memset(copy.data() + 8, 0, 4);
    std::memset(copy.data() + 16, 0, 4);
    crc = TmIndexer::ComputeIndexHeaderCrcOfBytes(copy.data());
    std::memcpy(copy.data() + 8, &crc, 4);
    std::memcpy(copy.data() + 16, &h.dataLength, 4);
    Decode(copy.data(), copy.size());
  }
  return 0;
}
