// The crash handler: a fatal signal writes the crash record ("Caught structured exception
// (<name>):" and the "Stack trace:" of the faulting thread) with async-signal-safe calls only,
// then starts a fresh process of the program that apologises and offers the restart; the
// crashed process ends with its signal. Every process of the installation installs it. The
// analytics report cannot be made from a signal handler: the handler leaves a line in the
// pending crash reports, and the next start of the main program's core reports it.
#pragma once

#include <string>

namespace TMRVP {

// The switch of the fresh process: "<program> --crash-report <tag>".
constexpr const char* kCrashReportSwitch = "--crash-report";

// Installs the handler for the whole process with the tag of this installation; the last one
// wins. program is started for the apology (none when empty); the crash record goes to logPath
// (the early log file when empty). With keepOtherHandlers a signal another runtime already
// handles stays with it, except SIGSEGV and SIGBUS: there the other handler is called first for
// a fault in generated code or in its own module (the script engine mends some faults of its
// own), and any other fault, or one it leaves unmended, writes the record.
void InstallCrashHandler(const std::string& tag, const std::string& program,
                         const std::string& logPath = std::string(),
                         bool keepOtherHandlers = false);

// The name of a fatal signal as the crash record gives it ("EXCEPTION_ACCESS_VIOLATION", ...;
// "Unknown SE type (0x%08x)" with the signal number for the others).
std::string CrashSignalName(int signal, int code);

std::string CrashApologyText();

// Reports each crash the handler left in the pending crash reports to the analytics channel
// and empties them; answers how many there were.
int ReportPendingCrashes();

}  // namespace TMRVP
