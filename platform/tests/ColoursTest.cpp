// Colour texts and the desktop's highlight colour.
#include "platform/Colours.h"

#include <gtest/gtest.h>

namespace {

// Normalising drops a "0x" or "#" in front, raises the digits to upper case and puts "0x" before
// them; text without hexadecimal digits leaves the bare prefix.
TEST(ColoursTest, HexTextsNormaliseParseAndPrint) {
  const std::pair<std::string, std::string> normal[] = {
      {"ff00aa", "0xFF00AA"},
      {"0xff00aa", "0xFF00AA"},
      {"0Xff00aa", "0xFF00AA"},
      {"#ff00aa", "0xFF00AA"},
      {"", "0x"},
      {"zz", "0x"},
  };
  for (const auto& [in, out] : normal) EXPECT_EQ(TMRVU_NormalizeHexText(in), out) << in;

  // Parsing stops at the first character that is no digit, so "12zz" gives 0x12, and text with no
  // digits gives 0.
  const std::pair<std::string, uint32_t> parsed[] = {
      {"#ff", 255u},   {"zz", 0u},
      {"", 0u},        {"0x99FF8000", 0x99FF8000u},
      {"12zz", 0x12u}, {"1FFFFFFFF", 0xFFFFFFFFu},
  };
  for (const auto& [in, out] : parsed) EXPECT_EQ(TMRVU_ParseHexString(in), out) << in;

  EXPECT_EQ(TMRVU_ToHexString(255), "0xff");
  EXPECT_EQ(TMRVU_ToHexString(0), "0x0");
  EXPECT_EQ(TMRVU_ToHexString(0x99FF8000u), "0x99ff8000");
  // A long text has no buffer to overrun.
  EXPECT_EQ(TMRVU_NormalizeHexText(std::string(100, 'a')), "0x" + std::string(100, 'A'));
}

// The source's value is 0x00FF9933; red and blue change places and the top byte becomes FF, giving
// 0xFF3399FF.
TEST(ColoursTest, HighlightIsTheDesktopColourOpaqueAndReadOnce) {
  int reads = 0;
  TMRVU_SetSystemHighlightSource([&] {
    ++reads;
    return uint32_t{51} | (153u << 8) | (255u << 16);  // RGB(51, 153, 255) as 0x00BBGGRR
  });
  EXPECT_EQ(TMRVU_GetHighlightColor(), 0xFF3399FFu);
  EXPECT_EQ(TMRVU_GetHighlightColor(), 0xFF3399FFu);
  EXPECT_EQ(reads, 1);
  // Setting a source, even none, drops the remembered colour; otherwise the built-in default would
  // not appear here.
  TMRVU_SetSystemHighlightSource(nullptr);
  EXPECT_EQ(TMRVU_GetHighlightColor(), 0xFF0078D7u);
}

}  // namespace
