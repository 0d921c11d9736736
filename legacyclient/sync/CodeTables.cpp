/*
 * Converts stored integer codes to texts and texts back to codes. Lending and rental values go
 * through tables searched in both directions by two shared templates, and the others through a
 * switch, an array or a comparison. Unknown input raises no error: each function has a fallback
 * value.
 */
#include "legacyclient/sync/CodeTables.h"

#include <cstdlib>
#include <utility>

namespace TMClient_1_0 {

namespace {

struct Row {
  int code;
  const char* text;
};

// Two texts share code 1. Reading "Nullified" gives 1, but writing 1 gives "None", because the
// search stops at the first match; the order of these two rows therefore matters.
constexpr Row kLendingStates[] = {
    {1, "None"}, {1, "Nullified"}, {2, "PendingLend"}, {3, "PendingBorrow"}, {4, "LenderHold"},
    {5, "Lent"}, {6, "Viewed"},    {7, "Borrowed"},    {8, "Returned"},      {9, "Expired"}};
constexpr Row kRentalTypes[] = {{0, "None"},    {1, "Purchase"},     {2, "Rental"},
                                {3, "Expired"}, {4, "ExpiringSoon"}, {5, "FreeTrial"},
                                {6, "Upgrade"}};
constexpr Row kRentalStatuses[] = {{0, "None"},           {60, "Expired"},
                                   {100, "Pending"},      {110, "Active"},
                                   {120, "ExpiringSoon"}, {130, "ExpiredGracePeriod"},
                                   {140, "Replaced"}};

// The table's length N is deduced from the argument. Comparison is exact, including case, and a
// text not found gives the caller's fallback.
template <size_t N>
int FromText(const Row (&table)[N], const std::string& text, int other) {
  for (const auto& row : table) {
    if (text == row.text) return row.code;
  }
  return other;
}

template <size_t N>
std::string ToText(const Row (&table)[N], int code, const char* other) {
  for (const auto& row : table) {
    if (row.code == code) return row.text;
  }
  return other;
}

}  // namespace

// Unknown texts become 9, the code of "Expired", and unknown codes are likewise written as
// "Expired".
int LendingStateFromText(const std::string& text) { return FromText(kLendingStates, text, 9); }
std::string LendingStateText(int code) { return ToText(kLendingStates, code, "Expired"); }
int RentalTypeFromText(const std::string& text) { return FromText(kRentalTypes, text, 0); }
std::string RentalTypeText(int code) { return ToText(kRentalTypes, code, "None"); }
int RentalStatusFromText(const std::string& text) { return FromText(kRentalStatuses, text, 0); }
std::string RentalStatusText(int code) { return ToText(kRentalStatuses, code, "None"); }

std::string ProductTypeName(int code) {
  switch (code) {
    case 2: return "emag";
    case 3: return "enews";
    case 4: return "webpub";
    default: return "ebook";
  }
}

std::string FormatCodeText(int code) {
  switch (code) {
    case 1: return "drp";
    case 2: return "Hrc";
    case 3: return "Lrc";
    case 4: return "Gs";
    case 5: return "epub";
    default: return "pdb";
  }
}

// Codes 2 to 9 index the array from 0, so 2 gives "SA" and 9 gives "DD". The range test keeps
// other codes, which give "R", from reading outside it.
std::string OrderCodeText(int code) {
  static constexpr const char* kOrders[] = {"SA", "SD", "PA", "PD", "TA", "TD", "DA", "DD"};
  return (code >= 2 && code <= 9) ? kOrders[code - 2] : "R";
}

// Not the reverse of DigitTextCode: code 2 gives "0" here, while the text "2" gives code 2 there.
std::string DigitCodeText(int code) {
  switch (code) {
    case 1: return "1";
    case 2: return "0";
    case 3: return "3";
    case 4: return "2";
    case 5: return "5";
    case 6: return "4";
    case 8: return "8";
    default: return "9";
  }
}

// The numbers are those of SyncItem::Operation; others give an empty text.
std::string SyncOperationName(int operation) {
  switch (operation) {
    case 2: return "Add";
    case 3: return "Delete";
    case 4: return "Replace";
    default: return "";
  }
}

int MainTextCode(const std::string& text) { return text == "MAIN" ? 1 : 3; }

int DigitTextCode(const std::string& text) {
  if (text == "1") return 1;
  if (text == "2") return 2;
  return 3;
}

// Reads leading digits and ignores the rest: "12ab" gives 12 and "abc" gives 0.
int TextToInt(const std::string& text) { return std::atoi(text.c_str()); }

void WriteInt64(std::ostream& out, int64_t value) { out << value; }

}  // namespace TMClient_1_0
