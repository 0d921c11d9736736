// Small shared helpers of the legacy library: conversions, texts, reading positions, page
// information, row-map getters, raw file writing and the keyed text scrambler.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "legacyclient/services/FileHandle.h"
#include "legacyclient/services/ReturnCodes.h"

namespace lumo {
class Clock;
}

namespace TMClient_1_0 {

std::string Int64ToString(int64_t value);
std::string DateToString(int64_t seconds);
int64_t StringToInt64(const char* text);
int64_t ParseInt64(const std::string& text);
double ParseDouble(const char* text);
// Six significant digits, trailing zeros dropped, exponent form for very large or small values.
std::string DoubleToString(double value);
// "month/day/year" to 00:00 local time (no daylight saving) of that day; 0 when unreadable.
int64_t ParseDate(const char* text);
int64_t CurrentTime();
std::tm LocalTime(const int64_t* seconds);
// Milliseconds since 1601-01-01.
int64_t CurrentTimeMillis();
// Waits through the library's clock, so tests do not sleep.
void SleepSeconds(unsigned seconds);
void SetLegacyClock(lumo::Clock* clock);

std::string EscapeXml(const std::string& text);
void Tokenize(const std::string& text, std::vector<std::string>& tokens,
              const std::string& delimiters);
void ParseJsonStringArray(const std::string& text, std::vector<std::string>& items);
void ParseJsonIntArray(const std::string& text, std::vector<int>& items);
std::map<std::string, std::string> ParseKeyValuePairs(const std::string& text);

bool ParseReadingPosition(const std::string& text, int& chapter, int& offset);
std::string UpdateReadingPosition(const std::string& text, int chapter, int offset);

void ParsePageInfo(const std::string& text, double& startP, int64_t& startSp1, int64_t& startSp2,
                   double& endP, int64_t& endSp1, int64_t& endSp2, std::string& pageName,
                   std::string& chapterName);
void ParseTitleAndDescription(const std::string& text, std::string& title,
                              std::string& description);
bool HasStartPagePos(const std::string& text);
void BuildPageInfo(std::string& out, const std::string& existing, double startP, int64_t startSp1,
                   int64_t startSp2, double endP, int64_t endSp1, int64_t endSp2,
                   const std::string& pageName, const std::string& chapterName);

// Row maps: a missing key is added with an empty text.
using RowMap = std::map<std::string, std::string>;
std::string RowGetString(RowMap& row, const std::string& key);
bool RowGetBool(RowMap& row, const std::string& key);
int RowGetInt(RowMap& row, const std::string& key);
long RowGetLong(RowMap& row, const std::string& key);
int64_t RowGetInt64(RowMap& row, const std::string& key);
bool RowHasValue(RowMap& row, const std::string& key);

ReturnCode OpenFileForWrite(const std::string& path, int mode, std::unique_ptr<FileHandle>& handle);
ReturnCode WriteFileBytes(FileHandle& handle, const void* bytes, size_t count, size_t& written);
ReturnCode CloseFileHandle(std::unique_ptr<FileHandle>& handle);

// The key repeated until it covers the text, then cut to the text's length.
std::string StretchKey(const std::string& key, size_t length);
// The current library's scramble (foundation/StringHelpers.h), so both give the same bytes.
std::string ScrambleText(const std::string& text, const std::string& key);
std::string UnscrambleText(const std::string& text, const std::string& key);

bool StringToBool(const std::string& text);
std::string BoolToString(bool value);
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

}  // namespace TMClient_1_0
