#include "e2e/E2eWorld.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace lumo::e2e {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

bool WaitFor(const std::function<bool()>& condition, Seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// --- Process ---

Process::Process(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& outputFile)
    : outputFile_(outputFile) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() { Kill(); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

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

std::optional<int> Process::Wait(Seconds limit) {
  if (exit_ || pid_ <= 0) return exit_;
  WaitFor([&] { return !Running(); }, limit);
  return exit_;
}

bool Process::Running() {
  if (pid_ <= 0 || exit_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_ = ExitCodeOf(status);
    return false;
  }
  return true;
}

void Process::Kill() {
  if (!Running()) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  exit_ = ExitCodeOf(status);
}

std::string Process::Output() const { return Read(outputFile_); }

// --- Device ---

Device::Device(const std::string& folder, const std::string& display) : folder_(folder), display_(display) {
  for (const char* sub : {"", "run", "data", "config", "cache"}) mkdir((folder_ + sub).c_str(), 0700);
}

std::vector<std::string> Device::Environment() const {
  const char* path = std::getenv("PATH");
  return {"HOME=" + folder_,
          "XDG_RUNTIME_DIR=" + folder_ + "run",
          "XDG_DATA_HOME=" + folder_ + "data",
          "XDG_CONFIG_HOME=" + folder_ + "config",
          "XDG_CACHE_HOME=" + folder_ + "cache",
          "DISPLAY=" + display_,
          "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
          "LANG=C.UTF-8",
          // A confirmation the program asks for is answered yes, as a person would here.
          "LUMO_DIALOG_AUTOANSWER=yes",
          // GTK and WebKit keep process-lifetime allocations that are not ours to report.
          "ASAN_OPTIONS=detect_leaks=0",
          "NO_AT_BRIDGE=1"};
}

std::string Device::Logs() const {
  std::string logs = Read(folder_ + "run/NonClientApiLog.txt");
  logs += Read(folder_ + "run/NonClientApiLog-WebProcess.txt");
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder_ + "data", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "TMClientLog.txt") logs += Read(it->path().string());
  }
  return logs;
}

void Device::CopySettingsFrom(const Device& other) const {
  std::filesystem::create_directories(folder_ + "config/Tallmark");
  std::filesystem::copy_file(other.SettingsFile(), SettingsFile(),
                             std::filesystem::copy_options::overwrite_existing);
  chmod(SettingsFile().c_str(), 0600);
}

// --- World ---

World::World() {
  if (!display_.ok()) {
    error_ = "Xvfb did not start";
    return;
  }
  devices_.push_back(std::make_unique<Device>(root_.File("device-a/"), display_.name()));
  // The service writes the first device's settings for itself, as run.sh has it do.
  std::string config = "XDG_CONFIG_HOME=" + devices_[0]->folder() + "config";
  std::string home = devices_[0]->folder();
  setenv("XDG_CONFIG_HOME", (home + "config").c_str(), 1);
  service_ = std::make_unique<lumo::test::CloudSimProcess>(
      LUMO_TM_CLOUDSIM, root_.File("service"), std::vector<std::string>{"--tls", "--configure-client"});
  if (!service_->Start()) error_ = "tm-cloudsim did not start: " + service_->error();
  unsetenv("XDG_CONFIG_HOME");
}

Device& World::device(size_t index) {
  while (devices_.size() <= index) {
    std::string name = "device-" + std::string(1, static_cast<char>('a' + devices_.size())) + "/";
    devices_.push_back(std::make_unique<Device>(root_.File(name), display_.name()));
    devices_.back()->CopySettingsFrom(*devices_[0]);
  }
  return *devices_[index];
}

Process World::StartProgram(const Device& device, const std::string& program,
                            const std::vector<std::string>& arguments) {
  std::string name = std::filesystem::path(program).filename().string();
  std::string output = root_.File("run-" + std::to_string(++runs_) + "-" + name + ".txt");
  return Process(program, arguments, device.Environment(), output);
}

Process World::StartScenario(const Device& device, const std::string& script,
                             const std::vector<std::string>& arguments) {
  std::string file = root_.File("scenario-" + std::to_string(runs_ + 1) + ".js");
  std::ofstream(file, std::ios::binary) << script;
  std::vector<std::string> argv{"/scenario", file};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return StartProgram(device, MainProgram(), argv);
}

ScenarioResult World::RunScenario(const Device& device, const std::string& script,
                                  const std::vector<std::string>& arguments, Seconds limit) {
  Process program = StartScenario(device, script, arguments);
  if (!program.started()) return {false, "LumoStudy did not start", ""};
  std::optional<int> code = program.Wait(limit);
  if (!code) {
    program.Kill();
    ScenarioResult result = ParseScenarioOutput(program.Output(), std::nullopt);
    result.text = "LumoStudy still ran after " + std::to_string(limit.count()) + " s; " + result.text;
    return result;
  }
  return ParseScenarioOutput(program.Output(), code);
}

ScenarioResult ParseScenarioOutput(const std::string& output, std::optional<int> exitCode) {
  ScenarioResult result;
  result.output = output;
  size_t at = output.rfind("SCENARIO ");
  if (at == std::string::npos) {
    result.text = "no scenario result (exit " + (exitCode ? std::to_string(*exitCode) : "none") + ")";
    return result;
  }
  std::string line = output.substr(at, output.find('\n', at) - at);
  bool pass = line.rfind("SCENARIO PASS ", 0) == 0;
  result.text = line.substr(pass ? 14 : line.rfind("SCENARIO FAIL ", 0) == 0 ? 14 : 9);
  result.passed = pass && exitCode && *exitCode == 0;
  return result;
}

std::string Fill(std::string script, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    std::string key = "@" + name + "@";
    for (size_t at = script.find(key); at != std::string::npos; at = script.find(key, at + value.size()))
      script.replace(at, key.size(), value);
  }
  return script;
}

bool World::Screenshot(const std::string& name, std::string* path) const {
  setenv("DISPLAY", display_.name().c_str(), 1);
  static bool opened = gdk_init_check(nullptr, nullptr);
  if (!opened) return false;
  GdkDisplay* display = gdk_display_open(display_.name().c_str());
  if (!display) return false;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  std::string file = std::string(LUMO_E2E_OUTPUT) + name + ".png";
  bool saved = shot && gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  if (shot) g_object_unref(shot);
  gdk_display_close(display);
  if (path) *path = file;
  return saved;
}

}  // namespace lumo::e2e
