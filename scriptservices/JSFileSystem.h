// `Scaffold.fileSystem`: dialogs, text files, folder listings, path helpers and zip archives for
// the page. Every path the page names is confined to the folders this object serves: the HTML
// folder, the run's temporary folder, the user's library folder, and what the user picked in a
// dialog.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <functional>
#include <string>
#include <vector>

#include "scriptbridge/JSThreads.h"

class JSFileSystem {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "FileSystem"; }

  // The shell's unit-test log; without a writer (or while the log is closed) writes do nothing.
  using UnitTestLogWriter = std::function<bool(const std::string& text)>;
  static void SetUnitTestLogWriter(UnitTestLogWriter writer);

  // The real path of path when it lies inside one of the served folders (a file to read must
  // exist; a file to write needs an existing folder); empty otherwise.
  static std::string ConfineForReading(const std::string& path);
  static std::string ConfineForWriting(const std::string& path);
  // Paths the user chose in a dialog may be read (and archives unpacked) wherever they are.
  static void AllowChosenPath(const std::string& path);
  static void ForgetChosenPaths();
  // Whether the user chose path in a save chooser of this run (the file need not exist yet).
  static bool ChosenForSaving(const std::string& path);

  class UZFThreadData : public BeginThreadParam {
   public:
    UZFThreadData(JSValueRef callback, JSContextRef context, std::string path);
    int32_t progressKey = 0;
    std::string archivePath;
    std::vector<std::string> extractedFiles;
  };
};
