// Feeds arbitrary bytes to the XML readers (the SAX base, the document-extras reader, the
// configuration reader) and to the value tree's JSON reader: each must read or refuse, in time
// linear in the input. MARKUP_FUZZ_SEEDS=<folder> writes seeds there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/Config.h"
#include "foundation/ValueTree.h"
#include "foundation/XMLParser.h"
#include "reader/DocExtras.h"
#include "testsupport/HostileFiles.h"

namespace {

// Drives the base parser's element stack: each start tag pushes, each end tag pops, and the path
// tests run at each start tag against the nesting the input has built so far.
class Paths : public TMRVU_XMLParser {
 public:
  void startElement(const xmlChar* name, const xmlChar** attributes) override {
    pushElement(reinterpret_cast<const char*>(name));
    AttributeMap map;
    collectAttributes(map, attributes);
    // Adding the results runs both path tests for each element, where || would stop at the first
    // match.
    hits += isPath("/a/b") + isPath("/package/guide/reference");
  }
  void endElement(const xmlChar* name) override { popElement(reinterpret_cast<const char*>(name)); }
  int hits = 0;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("MARKUP_FUZZ_SEEDS")) {
    std::filesystem::create_directories(seeds);
    std::string s = seeds;
    WriteFile(s + "/extras.xml",
              DocExtras_ToXml({}, {PageInfo("i", 1, "One", 0), PageInfo("2", 2, "", -1)}));
    WriteFile(s + "/config.xml",
              "<build><skin><theme>blue</theme></skin><buildSettings><partnerCode value=\"P\"/>"
              "</buildSettings></build><appSettings><chrome><portrait><width><minimum value=\"3\"/>"
              "</width></portrait></chrome></appSettings>");
    WriteFile(s + "/value.json",
              "{\"value\":{\"items\":[{\"ean\":\"9780000000001\",\"id\":\"t1\"}],\"n\":1.5e3}}");
    WriteFile(s + "/deep.xml", lumo::test::NestedMarkup(300, "a"));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The copy goes by length, so zero bytes inside the input reach the readers instead of ending
  // the text.
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    // Each reader has its own block: it starts fresh on the same text and is destroyed before the
    // next one begins.
    Paths p;
    p.parseChunk(text);
    p.endDocument();
  }
  {
    std::vector<TocItem> toc;
    std::vector<PageInfo> pages;
    ExtrasXMLParser extras(toc, pages);
    extras.parseChunk(text);
    extras.finish();
  }
  {
    TMRVU_ConfigSettings settings;
    ConfigXMLParser config("/nowhere/", settings);
    config.parseChunk(text);
    config.endDocument();
  }
  {
    ValueTree tree;
    // ToJson runs on trees that Parse accepted; its text is dropped, since getting through is the
    // test.
    if (tree.Parse(text)) (void)tree.ToJson();
  }
  // Read and refused input both end here with 0: a failure shows as a crash, a sanitizer report or
  // a timeout.
  return 0;
}
