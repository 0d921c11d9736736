/*
 * Runs the simulator as a forked child and learns its address from one line on the child's
 * standard output. A start passes the stored ports, zero at first, then reads the pipe until the
 * ready line fills in hosts and ports, so a later start asks for the same ones. The pid doubles as
 * the running flag: every path that ends the child must also wait for it and reset the pid to -1,
 * or the next start is refused.
 */
#include "testsupport/CloudSimProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace lumo::test {

namespace {

// The leading space in the key keeps "host" from matching inside "plain-host=". A missing field
// gives an empty string. For the last field the space search fails, and substr cuts the huge count
// at the line's end.
std::string Field(const std::string& line, const std::string& name) {
  const std::string key = " " + name + "=";
  const size_t at = line.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace

CloudSimProcess::CloudSimProcess(std::string program, std::string dataFolder,
                                 std::vector<std::string> extraArgs)
    : program_(std::move(program)),
      dataFolder_(std::move(dataFolder)),
      extraArgs_(std::move(extraArgs)) {}

CloudSimProcess::~CloudSimProcess() {
  // The default limit of Stop applies, so destruction can block for about ten seconds before the
  // child is killed.
  if (pid_ > 0) Stop();
}

std::string CloudSimProcess::StandardError() const {
  // The file lies beside the data folder: "x/service" gives "x/service.stderr". If it cannot be
  // opened the result is empty.
  std::ifstream in(dataFolder_ + ".stderr");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool CloudSimProcess::Start(std::chrono::milliseconds limit) {
  error_.clear();
  if (pid_ > 0) {
    error_ = "already running";
    return false;
  }
  std::vector<std::string> args = {program_,
                                   "--data",
                                   dataFolder_,
                                   "--port",
                                   std::to_string(port_),
                                   "--plain-port",
                                   std::to_string(plainPort_),
                                   "--sntp-port",
                                   std::to_string(sntpPort_)};
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  int out[2];
  // Close-on-exec drops both pipe ends in the new program; only the copy made on descriptor 1
  // survives.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  const std::string errPath = dataFolder_ + ".stderr";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    // Appending keeps the output of earlier runs across a restart.
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) ::dup2(err, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program_.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // A failed fork leaves -1 here, so running() stays false.
  if (pid_ < 0) {
    ::close(out[0]);
    error_ = "fork failed";
    return false;
  }
  // Reads lines until the ready line, within the limit.
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ready = false;
  while (!ready) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "no ready line within " + std::to_string(limit.count()) + " ms";
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check at the top decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    // The parent has closed its own write end, so the child's exit, or a failed exec, shows up
    // here as end of file instead of a wait for the full limit.
    if (n <= 0) {
      error_ = "the program ended before it was ready: " + StandardError();
      break;
    }
    // A read may end in the middle of a line; the unfinished tail stays in the buffer for the next
    // one.
    buffer.append(chunk, static_cast<size_t>(n));
    size_t eol;
    while ((eol = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      // 13 is the length of the prefix. The account must be printed before the ready line or
      // arrive in the same read, because reading stops after that.
      if (line.rfind("demo-account ", 0) == 0) {
        std::istringstream words(line.substr(13));
        words >> demoEmail_ >> demoPassword_;
      } else if (line.rfind("ready ", 0) == 0) {
        endpoint_ = Field(line, "endpoint");
        host_ = Field(line, "host");
        scheme_ = Field(line, "scheme");
        caFile_ = Field(line, "ca-file");
        plainHost_ = Field(line, "plain-host");
        port_ = static_cast<uint16_t>(std::atoi(host_.substr(host_.find(':') + 1).c_str()));
        // Equal hosts mean there is no separate plain port, so the stored value is left as it was.
        if (plainHost_ != host_)
          plainPort_ =
              static_cast<uint16_t>(std::atoi(plainHost_.substr(plainHost_.find(':') + 1).c_str()));
        sntpPort_ = static_cast<uint16_t>(std::atoi(Field(line, "sntp-port").c_str()));
        ready = true;
      }
    }
  }
  // Later output is not read: the program writes nothing more to standard output.
  ::close(out[0]);
  // This also reaps a child that has already exited, so Start can be called again.
  if (!ready) Kill();
  return ready;
}

// True needs exit status 0: a child that ends by a signal or with another status gives false, even
// within the limit.
bool CloudSimProcess::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be given to another process, so it must not be signalled again.
      pid_ = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  return false;
}

void CloudSimProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Reap();
}

// Blocks until the child is gone, so it is called only after SIGKILL.
void CloudSimProcess::Reap() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace lumo::test
