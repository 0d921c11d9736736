// Files made to break readers, written at test time: zip archives whose directory claims other
// sizes than their data holds, inflation bombs, deeply nested markup and PDFs with false counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::test {

struct RawZipMember {
  std::string name;
  std::string data;  // the member's bytes, unpacked
  bool deflate = true;
  // The unpacked size the directory claims; negative: the true size.
  int64_t claimedSize = -1;
  // Instead of data: this many copies of fill, deflated as a stream (data stays unused).
  uint64_t fillCount = 0;
  char fill = 'a';
};

// A zip file (no zip64: sizes below 4 GiB) of the members, in order.
std::string MakeRawZip(const std::vector<RawZipMember>& members);

// An EPUB package around one chapter member (path "OEBPS/c1.xhtml"): mimetype, container, OPF.
// The chapter member's name is set by the call; extra members follow it.
std::string MakeRawEpub(RawZipMember chapter, const std::vector<RawZipMember>& extra = {});

// An EPUB package whose spine lists its one small chapter count times.
std::string MakeRepeatedSpineEpub(int count);

// depth nested elements of name, text in the innermost one.
std::string NestedMarkup(int depth, const std::string& name = "div");
// An XHTML chapter whose body holds depth nested div elements.
std::string NestedChapter(int depth);

// A PDF of one page whose page tree claims count pages; with outline, one outline entry to it.
std::string PdfClaimingPages(long long count, bool outline = false);
// A PDF of one page whose outline has count entries titled "1", "2", ..., each leading to the
// page: nested each under the one before (deep), side by side at the top (wide), side by side
// with the last one's /Next back to the first (next loop), or nested with the last one's /First
// back to the top one (first loop).
enum class OutlineShape { kDeep, kWide, kNextLoop, kFirstLoop };
std::string PdfWithOutline(OutlineShape shape, int count);
// A two-page PDF whose page tree lists a number as its second page; with malformed, a catalog
// whose page tree is a text.
std::string PdfWithDamagedPageTree(bool malformed);
// A one-page PDF that shows a letter of a Type 3 font whose glyph says neither how it is coloured
// nor its size.
std::string PdfWithFailingType3Font();

}  // namespace lumo::test
