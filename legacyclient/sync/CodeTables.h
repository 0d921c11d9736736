// Translations between the small integer codes the legacy store keeps and the service's texts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace TMClient_1_0 {

int LendingStateFromText(const std::string& text);
std::string LendingStateText(int code);
int RentalTypeFromText(const std::string& text);
std::string RentalTypeText(int code);
int RentalStatusFromText(const std::string& text);
std::string RentalStatusText(int code);
std::string ProductTypeName(int code);
std::string FormatCodeText(int code);
std::string OrderCodeText(int code);
std::string DigitCodeText(int code);
std::string SyncOperationName(int operation);
int MainTextCode(const std::string& text);
int DigitTextCode(const std::string& text);

int TextToInt(const std::string& text);
void WriteInt64(std::ostream& out, int64_t value);

}  // namespace TMClient_1_0
