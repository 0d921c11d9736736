// The desktop's highlight colour in the kit's colour order, and the hexadecimal texts in which
// highlight and note colours travel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The desktop's highlight colour as 0x00BBGGRR. The shell installs the source; installing one
// forgets the remembered colour. Without one the usual selection blue is used.
using TMRVU_SystemColourSource = std::function<uint32_t()>;
void TMRVU_SetSystemHighlightSource(TMRVU_SystemColourSource source);
// 0xAARRGGBB, opaque; read once and remembered for the rest of the run.
uint32_t TMRVU_GetHighlightColor();

// Upper-case digits after "0x"; a "0x"/"0X" prefix and leading non-digits (such as "#") are
// dropped: "#ff00aa" -> "0xFF00AA", "" -> "0x".
std::string TMRVU_NormalizeHexText(const std::string& text);
// The leading hexadecimal digits of the normalised text; 0 when there are none, 0xFFFFFFFF
// when they overflow.
uint32_t TMRVU_ParseHexString(const std::string& text);
// "0x" and lower-case digits without leading zeros: 255 -> "0xff".
std::string TMRVU_ToHexString(uint32_t value);
