// The local message channel between the programs: one endpoint per window name, messages of
// (code, bytes). Stands in for window messages between processes (the command-line hand-over,
// the indexer's status reports, the close request). Wire format: doc/message-channel.md.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace TMRVP {

enum class ChannelMessageKind : uint8_t {
  kData = 1,   // (code, bytes): a copy-data message
  kClose = 2,  // the receiver is asked to close
};

struct ChannelPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct ChannelMessage {
  ChannelMessageKind kind = ChannelMessageKind::kData;
  uint32_t code = 0;
  std::string bytes;
  ChannelPeer peer;
};

// The main program's window name unless its configuration names another; code 0 hands it a
// command line (with its terminating zero).
constexpr const char* kDefaultMainWindowName = "{7BD3161D-70E8-4309-883C-A306DDCB8CCA}";
constexpr uint32_t kCommandLineCode = 0;

// Largest payload a message may carry; longer ones are refused by both sides. A link may name
// many files: it is carried up to this size.
constexpr uint32_t kChannelMaxPayload = 1024 * 1024;

// Folder of the endpoints: $XDG_RUNTIME_DIR/Tallmark/, else $XDG_CACHE_HOME (or ~/.cache)/Tallmark/.
std::string ChannelFolder();
// A window name is usable when it is 1..64 characters of letters, digits and "{}-_.", not
// starting with ".". Names come from configuration, so nothing else reaches a path.
bool IsValidChannelName(const std::string& name);

// The receiving side. Open takes the name's lock file (so one process owns a name, which is
// also the single-instance test), binds the socket and serves messages on a thread of its own.
class ChannelEndpoint {
 public:
  // Answer of a data message; the sender receives it (0 by default).
  using Handler = std::function<int32_t(const ChannelMessage&)>;
  // Decides whether a peer may talk to this endpoint; by default only the same user.
  using PeerCheck = std::function<bool(const ChannelPeer&)>;

  ChannelEndpoint();
  ~ChannelEndpoint();
  ChannelEndpoint(const ChannelEndpoint&) = delete;
  ChannelEndpoint& operator=(const ChannelEndpoint&) = delete;

  enum class OpenResult { kOpened, kOwnedElsewhere, kFailed };
  // handler runs on the endpoint's thread, one message at a time.
  OpenResult Open(const std::string& name, Handler handler);
  // Waits for the serving thread, so never from inside the handler: a handler that is asked to
  // close sets a flag that its owner acts on.
  void Close();
  bool IsOpen() const { return listenFd_ >= 0; }

  // For tests: replace the same-user rule.
  void SetPeerCheck(PeerCheck check);

 private:
  void Serve();
  void ServeConnection(int fd);

  std::string name_;
  std::string socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  Handler handler_;
  std::mutex checkLock_;
  PeerCheck peerCheck_;
  std::thread thread_;
};

// True while some process owns the endpoint of that name (holds its lock file).
bool ChannelEndpointExists(const std::string& name);

enum class ChannelSendResult { kDelivered, kNoEndpoint, kRefused, kFailed };

// Sends one data message and waits for the receiver's answer (up to timeoutMs of socket I/O).
ChannelSendResult SendChannelMessage(const std::string& name, uint32_t code,
                                     const std::string& bytes, int32_t* answer = nullptr,
                                     int timeoutMs = 30000);
// Asks the endpoint to close; does not wait for the receiver to end.
ChannelSendResult SendChannelClose(const std::string& name, int timeoutMs = 30000);

}  // namespace TMRVP
