// The application layer's log call and the early log file that takes its messages while the
// client library (and with it the logger) is not running.
#pragma once

#include <string>

// Formats the message; while the client library runs it goes to the logger (category "GLUE",
// level SUCC), otherwise to the early log file. The result carries no meaning.
int TMRVU_LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Set once the client library started with success, cleared when it starts or stops.
void TMRVU_SetClientLibraryRunning(bool running);
bool TMRVU_IsClientLibraryRunning();

// The per-user temporary folder joined with "NonClientApiLog.txt"; empty when there is none.
std::string EarlyLog_DefaultPath();
// Opens (or creates) the file, cuts a file of 512 KiB or more down to its last 256 KiB and
// writes the start line. The program does this before main; any open file is closed first.
void EarlyLog_Open(const std::string& path);
// Writes the end line and closes the file.
void EarlyLog_Close();
