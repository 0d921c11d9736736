// What the end-to-end tests share: a private X server, the embedded cloud service as a process,
// devices (a user's home each) and the real programs started in them as a person's desktop
// would start them, with the shipped start page driven by scenario scripts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/CloudSimProcess.h"
#include "testsupport/PrivateDisplay.h"
#include "testsupport/TempDir.h"

namespace lumo::e2e {

using Seconds = std::chrono::seconds;

// A program the test started: its output goes to a file; it is killed if the test leaves first.
class Process {
 public:
  Process() = default;
  // As another user when uid is not -1 (the test then runs as root).
  Process(const std::string& program, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment, const std::string& outputFile,
          uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code (128 + signal for a signal), or nothing when it still runs after `limit`.
  std::optional<int> Wait(Seconds limit);
  bool Running();
  void Kill();
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::string outputFile_;
};

// One user's home with its own XDG folders; every program of the device runs with exactly
// this environment, as the device's user. Two devices of one account are two users: the
// service tells devices apart by a fingerprint of the machine and the user's login name.
class Device {
 public:
  // With defaultFolders the programs get no XDG folder variables, so they use those beneath the
  // home (~/.config, ~/.local/share, ~/.cache), as programs the system starts for the user do.
  Device(const std::string& folder, const std::string& display, uid_t uid = static_cast<uid_t>(-1),
         gid_t gid = static_cast<gid_t>(-1), bool defaultFolders = false);
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& folder() const { return folder_; }
  std::vector<std::string> Environment() const;
  std::string SettingsFile() const { return ConfigFolder() + "Tallmark/settings"; }
  std::string ConfigFolder() const { return folder_ + (defaultFolders_ ? ".config/" : "config/"); }
  std::string DataFolder() const { return folder_ + (defaultFolders_ ? ".local/share/" : "data/"); }
  // The main program's logs: the UI process's and the web process's early logs and the client
  // log, one after the other.
  std::string Logs() const;
  // The service's settings of another device, so both reach the same service.
  void CopySettingsFrom(const Device& other) const;

 private:
  std::string folder_, display_;
  uid_t uid_;
  gid_t gid_;
  bool defaultFolders_;
};

struct ScenarioResult {
  bool passed = false;
  std::string text;    // what the scenario answered, or why it failed
  std::string output;  // the program's standard output and error
};

// The world of one test: a display, the service over its own data folder, and devices.
class World {
 public:
  // serviceArguments go to tm-cloudsim besides the ones every world uses ("--slow-sync", "8000").
  explicit World(const std::vector<std::string>& serviceArguments = {});
  const std::string& error() const { return error_; }
  lumo::test::CloudSimProcess& service() { return *service_; }
  // The first is made with the service's settings and runs as the test's user; the second runs
  // as another user and is null (with the reason in *why) where that cannot be.
  Device& device(size_t index);
  Device* secondDevice(std::string* why);
  // A device of the account user (the test runs as root) in home, which must be that user's
  // home; it uses the folders beneath the home and the first device's service settings.
  Device& deviceOf(uid_t uid, gid_t gid, const std::string& home);
  std::string File(const std::string& name) const { return root_.File(name); }

  // Starts LumoStudy of the build's program folder on the device with the scenario (script
  // text, run in the start page once it has loaded) and more arguments; does not wait.
  // environment ("NAME=value") replaces the device's own values of those names for this run.
  Process StartScenario(const Device& device, const std::string& script,
                        const std::vector<std::string>& arguments = {},
                        const std::vector<std::string>& environment = {});
  // The same, waiting for the program to end.
  ScenarioResult RunScenario(const Device& device, const std::string& script,
                             const std::vector<std::string>& arguments = {},
                             Seconds limit = Seconds(300),
                             const std::vector<std::string>& environment = {});
  // Starts a program (a full path) on the device with its own output file.
  Process StartProgram(const Device& device, const std::string& program,
                       const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment = {});
  static std::string MainProgram() { return std::string(LUMO_PROGRAM_FOLDER) + "LumoStudy"; }

  // The text on the display's clipboard, as another program would paste it; empty when nobody
  // holds it or its holder does not answer within the limit.
  std::string ClipboardText(Seconds limit = Seconds(10)) const;
  // Sends the window manager's close (WM_DELETE_WINDOW) to the shown top-level window whose title
  // holds titlePart, as its close button does; false when there is none.
  // *title: its title, or the other shown windows' titles when there is none.
  bool CloseWindowTitled(const std::string& titlePart, std::string* title = nullptr) const;
  // A PNG of the whole screen, saved in the build folder for a person to look at.
  bool Screenshot(const std::string& name, std::string* path = nullptr) const;

 private:
  lumo::test::TempDir root_;
  lumo::test::PrivateDisplay display_;
  std::unique_ptr<lumo::test::CloudSimProcess> service_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::string error_;
  int runs_ = 0;
};

// Scenario text with @NAME@ replaced by values.
std::string Fill(std::string script,
                 const std::vector<std::pair<std::string, std::string>>& values);
ScenarioResult ParseScenarioOutput(const std::string& output, std::optional<int> exitCode);
// The device's store file, or "" when it has none.
std::string StoreFile(const Device& device);
// Rows of a table of the store file that are not deleted and match the SQL condition; -1 when
// the file or the table cannot be read.
int LiveRows(const std::string& store, const std::string& table, const std::string& where = "1");
// Polls the condition until it holds or the limit passes.
bool WaitFor(const std::function<bool()>& condition, Seconds limit);

}  // namespace lumo::e2e
