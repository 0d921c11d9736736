/*
 * Runs real programs against a private X display and a local cloud service, and reads back their
 * output, logs, store and screen. World builds the display, the first device and the service in
 * that order, because the service writes its settings into that device's config folder; further
 * devices copy them from there. A scenario goes from script file to StartProgram, which forks a
 * Process with the device's environment and user, and its verdict is parsed from the captured
 * output. Failures of setup are kept in error_ rather than thrown.
 */
#include "e2e/E2eWorld.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gdk/gdk.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <sstream>
#include <thread>

namespace lumo::e2e {
namespace {

// A file that is missing or cannot be opened reads as an empty string, which lets Logs and Output
// be called before a program has written anything.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Folds a wait status into one number as shells do: exit(3) gives 3, death by SIGKILL (9) gives
// 137.
int ExitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Checks about every 50 ms. The limit is not a hard bound, since a slow condition is not
// interrupted.
bool WaitFor(const std::function<bool()>& condition, Seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero limit still tests once.
  return condition();
}

// --- Process ---

Process::Process(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& outputFile,
                 uid_t uid, gid_t gid)
    : outputFile_(outputFile) {
  // The arrays borrow the strings' own storage and end in a null pointer, as execve requires. They
  // are built before the fork, so the child allocates nothing for them.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // O_CLOEXEC closes this descriptor at exec, while the copies dup2 puts on 1 and 2 stay open. If
  // the open fails, pid_ stays -1 and started() is false.
  int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The user is changed last, because after setuid the process no longer has the right to drop
    // groups or change its group. Exit code 126 means the switch failed, 127 that the program
    // could not be executed.
    if (uid != static_cast<uid_t>(-1) &&
        (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out);
}

Process::~Process() { Kill(); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

// Ends the program held so far before taking over the other one. The source's pid_ becomes -1, so
// its destructor does not kill the program that has moved here. The move constructor relies on the
// member defaults, with which Kill does nothing.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = other.pid_;
    exit_ = other.exit_;
    outputFile_ = std::move(other.outputFile_);
    other.pid_ = -1;
  }
  return *this;
}

// Running does the reaping and sets exit_, so after a timeout exit_ is still empty and the program
// goes on running. A process that never started gives an empty result at once.
std::optional<int> Process::Wait(Seconds limit) {
  if (exit_ || pid_ <= 0) return exit_;
  WaitFor([&] { return !Running(); }, limit);
  return exit_;
}

// Not a pure query: the call that finds the program ended also reaps it and stores its code. Later
// calls stop at exit_, because the system may give a reaped pid to another process.
bool Process::Running() {
  if (pid_ <= 0 || exit_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_ = ExitCodeOf(status);
    return false;
  }
  return true;
}

// The Running check keeps the signal from going to a pid already reaped. The wait afterwards
// blocks until the program is gone, so no zombie is left and exit_ is set on return.
void Process::Kill() {
  if (!Running()) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  exit_ = ExitCodeOf(status);
}

std::string Process::Output() const { return Read(outputFile_); }

// --- Device ---

Device::Device(const std::string& folder, const std::string& display, uid_t uid, gid_t gid,
               bool defaultFolders)
    : folder_(folder), display_(display), uid_(uid), gid_(gid), defaultFolders_(defaultFolders) {
  // Parents come before children, as mkdir makes one level at a time: .local must precede
  // .local/share. The names are appended directly, so folder_ has to end in a slash.
  const std::vector<const char*> plain{"", "run", "data", "config", "cache"};
  const std::vector<const char*> beneath{"", "run", ".config", ".local", ".local/share", ".cache"};
  for (const char* sub : defaultFolders ? beneath : plain) {
    mkdir((folder_ + sub).c_str(), 0700);
    if (uid_ != static_cast<uid_t>(-1) && chown((folder_ + sub).c_str(), uid_, gid_) != 0) {
      // The device's programs then fail to write, and its test says so.
    }
  }
}

std::vector<std::string> Device::Environment() const {
  // PATH comes from the test's own environment; the other values are set here, so nothing else of
  // the tester's session reaches the programs.
  const char* path = std::getenv("PATH");
  if (defaultFolders_) {
    return {"HOME=" + folder_,
            "DISPLAY=" + display_,
            "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
            "LANG=C.UTF-8",
            "LUMO_DIALOG_AUTOANSWER=yes",
            "ASAN_OPTIONS=detect_leaks=0",
            "NO_AT_BRIDGE=1"};
  }
  return {"HOME=" + folder_, "XDG_RUNTIME_DIR=" + folder_ + "run",
          "XDG_DATA_HOME=" + folder_ + "data", "XDG_CONFIG_HOME=" + folder_ + "config",
          "XDG_CACHE_HOME=" + folder_ + "cache", "DISPLAY=" + display_,
          "PATH=" + std::string(path ? path : "/usr/bin:/bin"), "LANG=C.UTF-8",
          // A confirmation the program asks for is answered yes, as a person would here.
          "LUMO_DIALOG_AUTOANSWER=yes",
          // GTK and WebKit keep process-lifetime allocations that are not ours to report.
          "ASAN_OPTIONS=detect_leaks=0", "NO_AT_BRIDGE=1"};
}

std::string Device::Logs() const {
  std::string logs = Read(folder_ + "run/NonClientApiLog.txt");
  logs += Read(folder_ + "run/NonClientApiLog-WebProcess.txt");
  if (defaultFolders_) {
    logs += Read(folder_ + ".cache/NonClientApiLog.txt");
    logs += Read(folder_ + ".cache/NonClientApiLog-WebProcess.txt");
  }
  std::error_code ec;
  // The error code form makes a missing or unreadable data folder end the loop instead of
  // throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(DataFolder(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "TMClientLog.txt") logs += Read(it->path().string());
  }
  return logs;
}

// The other device's settings file must exist already, or copy_file throws. Ownership is handed
// over after the copy and the modes are set, so the device's user can read the private file.
void Device::CopySettingsFrom(const Device& other) const {
  std::filesystem::create_directories(ConfigFolder() + "Tallmark");
  std::filesystem::copy_file(other.SettingsFile(), SettingsFile(),
                             std::filesystem::copy_options::overwrite_existing);
  chmod((ConfigFolder() + "Tallmark").c_str(), 0700);
  chmod(SettingsFile().c_str(), 0600);
  if (uid_ != static_cast<uid_t>(-1)) {
    bool owned = chown((ConfigFolder() + "Tallmark").c_str(), uid_, gid_) == 0 &&
                 chown(SettingsFile().c_str(), uid_, gid_) == 0;
    (void)owned;
  }
}

// --- World ---

World::World(const std::vector<std::string>& serviceArguments) {
  // No device or service exists after this return, so callers have to look at error() before using
  // either.
  if (!display_.ok()) {
    error_ = "Xvfb did not start";
    return;
  }
  devices_.push_back(std::make_unique<Device>(root_.File("device-a/"), display_.name()));
  // The service writes the first device's settings for itself, as run.sh has it do.
  std::string config = "XDG_CONFIG_HOME=" + devices_[0]->folder() + "config";
  std::string home = devices_[0]->folder();
  // Set in this process so that the service inherits it when Start launches it, and removed
  // afterwards so that it does not carry over to what the test does later.
  setenv("XDG_CONFIG_HOME", (home + "config").c_str(), 1);
  std::vector<std::string> arguments{"--tls", "--configure-client"};
  arguments.insert(arguments.end(), serviceArguments.begin(), serviceArguments.end());
  service_ = std::make_unique<lumo::test::CloudSimProcess>(LUMO_TM_CLOUDSIM, root_.File("service"),
                                                           arguments);
  if (!service_->Start()) error_ = "tm-cloudsim did not start: " + service_->error();
  unsetenv("XDG_CONFIG_HOME");
}

// Index 1 makes the second device on first use. The devices are held by pointer, so references
// handed out earlier stay valid when the vector grows.
Device& World::device(size_t index) {
  if (index == 0 || devices_.size() > index) return *devices_[index];
  std::string why;
  Device* second = index == 1 ? secondDevice(&why) : nullptr;
  if (!second) throw std::runtime_error("no second device: " + why);
  return *second;
}

// Returns the device already made, if there is one. On failure the reason is written through why
// without a null check, so it must point to a string.
Device* World::secondDevice(std::string* why) {
  if (devices_.size() > 1) return devices_[1].get();
  if (!error_.empty()) {
    *why = error_;
    return nullptr;
  }
  if (geteuid() != 0) {
    *why = "a second device is a second user, and only root can start programs as another user";
    return nullptr;
  }
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) {
    *why = "there is no user nobody for the second device";
    return nullptr;
  }
  // That user must reach the programs: a build inside a folder others cannot enter cannot be.
  pid_t probe = fork();
  if (probe == 0) {
    // The identity is changed in a child because the change cannot be undone, and the test must
    // stay root to start later programs. access() judges by the real user, which setuid changes
    // too when called as root.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    _exit(access(MainProgram().c_str(), X_OK) == 0 && access(LUMO_TM_CLOUDSIM, F_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "the user nobody cannot reach " + MainProgram() +
           " (the build lies in a folder others cannot enter)";
    return nullptr;
  }
  devices_.push_back(std::make_unique<Device>(root_.File("device-b/"), display_.name(),
                                              nobody->pw_uid, nobody->pw_gid));
  devices_.back()->CopySettingsFrom(*devices_[0]);
  return devices_.back().get();
}

// Adds a new device on each call, and needs the first device's settings to be written already.
Device& World::deviceOf(uid_t uid, gid_t gid, const std::string& home) {
  devices_.push_back(std::make_unique<Device>(home, display_.name(), uid, gid, true));
  devices_.back()->CopySettingsFrom(*devices_[0]);
  return *devices_.back();
}

Process World::StartProgram(const Device& device, const std::string& program,
                            const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment) {
  if (device.uid() != static_cast<uid_t>(-1)) {
    // Another user passes through the test's folder to its own home and reads the service's CA
    // (which the service makes private again each time it starts).
    chmod(root_.path().c_str(), 0711);
    // Mode 0711 lets others pass through a folder to a path they know without listing it.
    chmod(service_->dataFolder().c_str(), 0711);
    if (!service_->caFile().empty()) {
      chmod(std::filesystem::path(service_->caFile()).parent_path().c_str(), 0711);
      chmod(service_->caFile().c_str(), 0644);
    }
  }
  std::string name = std::filesystem::path(program).filename().string();
  // The counter gives each run its own file, such as run-1-LumoStudy.txt; Process appends, so a
  // shared name would mix the outputs of two runs.
  std::string output = root_.File("run-" + std::to_string(++runs_) + "-" + name + ".txt");
  std::vector<std::string> variables = device.Environment();
  for (const std::string& entry : environment) {
    // The name keeps its equals sign, so LANG=C replaces LANG=C.UTF-8 but leaves a variable such
    // as LANGUAGE alone. Each entry therefore has to contain one.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(variables, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    variables.push_back(entry);
  }
  return Process(program, arguments, variables, output, device.uid(), device.gid());
}

Process World::StartScenario(const Device& device, const std::string& script,
                             const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
  // StartProgram raises runs_ later, so the number here is one ahead: scenario-4.js belongs to the
  // output file run-4-LumoStudy.txt.
  std::string file = root_.File("scenario-" + std::to_string(runs_ + 1) + ".js");
  // The temporary stream closes at the end of this statement, so the script is completely written
  // before the program starts.
  std::ofstream(file, std::ios::binary) << script;
  chmod(file.c_str(), 0644);  // the second device's user reads it too
  std::vector<std::string> argv{"/scenario", file};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return StartProgram(device, MainProgram(), argv, environment);
}

ScenarioResult World::RunScenario(const Device& device, const std::string& script,
                                  const std::vector<std::string>& arguments, Seconds limit,
                                  const std::vector<std::string>& environment) {
  Process program = StartScenario(device, script, arguments, environment);
  if (!program.started()) return {false, "LumoStudy did not start", ""};
  std::optional<int> code = program.Wait(limit);
  if (!code) {
    // Killed before its output is read, so nothing more is added. Passing no exit code makes the
    // result a failure even if a pass line was printed.
    program.Kill();
    ScenarioResult result = ParseScenarioOutput(program.Output(), std::nullopt);
    result.text =
        "LumoStudy still ran after " + std::to_string(limit.count()) + " s; " + result.text;
    return result;
  }
  return ParseScenarioOutput(program.Output(), code);
}

ScenarioResult ParseScenarioOutput(const std::string& output, std::optional<int> exitCode) {
  ScenarioResult result;
  result.output = output;
  // The last marker decides, so earlier ones are ignored.
  size_t at = output.rfind("SCENARIO ");
  if (at == std::string::npos) {
    result.text =
        "no scenario result (exit " + (exitCode ? std::to_string(*exitCode) : "none") + ")";
    return result;
  }
  // Without a newline the length is huge and substr stops at the end of the output.
  std::string line = output.substr(at, output.find('\n', at) - at);
  bool pass = line.rfind("SCENARIO PASS ", 0) == 0;
  // Both verdict prefixes are 14 characters and the bare marker 9: "SCENARIO PASS 3 books" gives
  // "3 books". An unknown verdict word stays in the text.
  result.text = line.substr(pass ? 14 : line.rfind("SCENARIO FAIL ", 0) == 0 ? 14 : 9);
  // A pass line is not enough: a program that crashes or exits with an error afterwards fails the
  // scenario.
  result.passed = pass && exitCode && *exitCode == 0;
  return result;
}

std::string Fill(std::string script,
                 const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    std::string key = "@" + name + "@";
    // The search resumes behind the inserted value, so a value holding its own key cannot loop
    // forever. Pairs are applied in order, so a later key inside an earlier value is still
    // replaced.
    for (size_t at = script.find(key); at != std::string::npos;
         at = script.find(key, at + value.size()))
      script.replace(at, key.size(), value);
  }
  return script;
}

}  // namespace lumo::e2e

// GTK's clipboard brings D-Bus and GLib allocations that live as long as the process.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer reads one pattern per line and drops leaks whose stack passes through a matching
  // library.
  return "leak:libdbus-1.so\nleak:libglib-2.0.so\n";
}

namespace lumo::e2e {

bool World::Screenshot(const std::string& name, std::string* path) const {
  setenv("DISPLAY", display_.name().c_str(), 1);
  // GDK is initialised once per process and the outcome is kept, so DISPLAY has to be set before
  // the first call. The display itself is opened by name on every call.
  static bool opened = gdk_init_check(nullptr, nullptr);
  if (!opened) return false;
  GdkDisplay* display = gdk_display_open(display_.name().c_str());
  if (!display) return false;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  std::string file = std::string(LUMO_E2E_OUTPUT) + name + ".png";
  bool saved = shot && gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  if (shot) g_object_unref(shot);
  gdk_display_close(display);
  // The path is given even when saving failed, but not after the early returns above.
  if (path) *path = file;
  return saved;
}

std::string StoreFile(const Device& device) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(device.folder() + "data", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "Cirrolink.db") return it->path().string();
  }
  return "";
}

// The table name and condition go into the SQL as they are, so the caller must supply valid SQL.
int LiveRows(const std::string& store, const std::string& table, const std::string& where) {
  sqlite3* db = nullptr;
  int count = -1;
  // Opened read-only, so a missing store is reported as -1 and not created empty.
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // A null tm_deleted counts as 0, and both number and text forms are accepted: rows with null,
    // 0 and '1' count as 2. The parentheses keep an OR in the condition from escaping the filter.
    const std::string sql = "SELECT COUNT(*) FROM \"" + table +
                            "\" WHERE COALESCE(tm_deleted, 0) IN (0, '0', '') AND (" + where + ")";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      count = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
  }
  // The statement is finalized first, since sqlite3_close refuses a connection with open
  // statements. The close also runs after a failed open, which can still leave a handle to
  // release.
  sqlite3_close(db);
  return count;
}

}  // namespace lumo::e2e
