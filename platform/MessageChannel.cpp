/*
 * Carries one request and one reply per connection over a Unix stream socket in a folder private
 * to the user. The sender connects, checks who is listening, writes a header with its payload and
 * waits for a status and an answer. The endpoint holds a lock file for as long as it is open, and
 * its thread takes connections one after another, checks the peer, reads the message, runs the
 * handler and replies. Closing wakes that thread through a pipe and joins it before the
 * descriptors and the lock are released.
 */
#include "platform/MessageChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/Log.h"

namespace TMRVP {
namespace {

// Requests and replies start with different marks, so neither can be taken for the other.
constexpr char kRequestMagic[4] = {'T', 'M', 'C', 'H'};
constexpr char kReplyMagic[4] = {'T', 'M', 'C', 'R'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kReplySize = 12;
// A connected sender gets this long to deliver its message before the endpoint drops it, so
// one stalled sender cannot block the others for long.
constexpr int kReceiveTimeoutMs = 5000;

// These numbers travel in the reply, so both programs must agree on them.
enum ReplyStatus : uint8_t { kAccepted = 0, kPeerRefused = 1, kMalformed = 2 };

// Lowest byte first, whatever the machine's own order: 0x0102 is stored as 02 01 00 00.
void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // The inner cast to uint8_t matters where char is signed: byte FF would otherwise widen to
  // FFFFFFFF and spoil the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// Waits for the descriptor to become ready; false on time-out or error.
bool WaitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r > 0) return true;
    if (r == 0) return false;
    // A signal is no failure; the wait starts again with the full time-out.
    if (errno != EINTR) return false;
  }
}

// A stream may deliver a message in pieces, so this loops until n bytes are in. The time-out
// applies to each wait, not to the whole read.
bool ReadExact(int fd, char* buf, size_t n, int timeoutMs) {
  size_t done = 0;
  while (done < n) {
    if (!WaitFd(fd, POLLIN, timeoutMs)) return false;
    ssize_t r = recv(fd, buf + done, n - done, 0);
    // Zero means the other side closed before the message was complete.
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool WriteExact(int fd, const char* buf, size_t n, int timeoutMs) {
  size_t done = 0;
  while (done < n) {
    if (!WaitFd(fd, POLLOUT, timeoutMs)) return false;
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default end
    // the process; this way send just fails.
    ssize_t r = send(fd, buf + done, n - done, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// The kernel supplies these identities, so they do not depend on anything the peer writes.
bool PeerOf(int fd, ChannelPeer* peer) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return false;
  }
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  return true;
}

// Layout: mark in bytes 0 to 3, status in byte 4, zeros in 5 to 7, answer in 8 to 11. A failed
// write is ignored, because the sender is then no longer there to be told.
void SendReply(int fd, ReplyStatus status, int32_t answer) {
  char reply[kReplySize] = {};
  memcpy(reply, kReplyMagic, 4);
  reply[4] = static_cast<char>(status);
  PutU32(reply + 8, static_cast<uint32_t>(answer));
  WriteExact(fd, reply, sizeof(reply), kReceiveTimeoutMs);
}

std::string FromEnv(const char* name) {
  const char* v = getenv(name);
  return (v && *v == '/') ? std::string(v) : std::string();
}

// Creates the folder when missing and makes sure it is ours alone.
bool EnsurePrivateFolder(const std::string& folder) {
  std::string path = folder;
  // With a trailing slash, lstat below would follow a symbolic link instead of looking at the link
  // itself.
  if (!path.empty() && path.back() == '/') path.pop_back();
  // Parents (the cache folder may be missing on a fresh account).
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') {
      std::string part = path.substr(0, i);
      struct stat st {};
      // Parents that exist are taken as they are; only the last folder has its owner and mode
      // checked. EEXIST below covers another process creating the same folder in between.
      if (stat(part.c_str(), &st) == 0) continue;
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a link in place of the folder is refused, as is a folder of
  // another user.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return false;
  }
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  // The comparison leaves room for the terminating zero, which the memset provides. A longer path
  // fails here instead of being cut to a different name.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

int ConnectTo(const std::string& name, ChannelSendResult* failure) {
  *failure = ChannelSendResult::kFailed;
  if (!IsValidChannelName(name)) return -1;
  sockaddr_un addr;
  if (!MakeAddress(ChannelFolder() + name + ".sock", &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Either no socket file exists or one exists with nobody listening. Both mean that no endpoint
    // is running, which callers can tell apart from a real failure.
    if (errno == ENOENT || errno == ECONNREFUSED) *failure = ChannelSendResult::kNoEndpoint;
    close(fd);
    return -1;
  }
  // The receiver must be this user too: a command line is not handed to anyone else.
  ChannelPeer peer;
  if (!PeerOf(fd, &peer) || peer.uid != geteuid()) {
    *failure = ChannelSendResult::kRefused;
    close(fd);
    return -1;
  }
  return fd;
}

// One whole round trip on a fresh connection. The answer is written only on delivery, so on other
// results the caller's value is untouched.
ChannelSendResult Exchange(const std::string& name, ChannelMessageKind kind, uint32_t code,
                           const std::string& bytes, int32_t* answer, int timeoutMs) {
  if (bytes.size() > kChannelMaxPayload) return ChannelSendResult::kFailed;
  ChannelSendResult failure;
  int fd = ConnectTo(name, &failure);
  if (fd < 0) return failure;
  // Header layout: mark in 0 to 3, version in 4, kind in 5, zeros in 6 and 7, code in 8 to 11,
  // payload length in 12 to 15. A payload of 5 bytes makes a message of 21.
  std::string msg(kHeaderSize, '\0');
  memcpy(&msg[0], kRequestMagic, 4);
  msg[4] = static_cast<char>(kVersion);
  msg[5] = static_cast<char>(kind);
  PutU32(&msg[8], code);
  PutU32(&msg[12], static_cast<uint32_t>(bytes.size()));
  msg += bytes;
  // A refusing endpoint may close before reading everything; its reply still tells why.
  WriteExact(fd, msg.data(), msg.size(), timeoutMs);
  char reply[kReplySize];
  ChannelSendResult result = ChannelSendResult::kFailed;
  if (ReadExact(fd, reply, sizeof(reply), timeoutMs) && memcmp(reply, kReplyMagic, 4) == 0) {
    switch (static_cast<uint8_t>(reply[4])) {
      case kAccepted:
        if (answer) *answer = static_cast<int32_t>(GetU32(reply + 8));
        result = ChannelSendResult::kDelivered;
        break;
      case kPeerRefused: result = ChannelSendResult::kRefused; break;
      // A malformed or unknown status stays kFailed.
      default: break;
    }
  }
  close(fd);
  return result;
}

}  // namespace

// Sender and endpoint each work this out from their own environment, so they meet only when these
// variables lead both to the same folder. Relative values count as unset, and the result is empty
// when none is usable.
std::string ChannelFolder() {
  std::string base = FromEnv("XDG_RUNTIME_DIR");
  if (base.empty()) {
    base = FromEnv("XDG_CACHE_HOME");
    if (base.empty()) {
      std::string home = FromEnv("HOME");
      if (home.empty()) return std::string();
      base = home + "/.cache";
    }
  }
  if (base.back() != '/') base += '/';
  return base + "Tallmark/";
}

bool IsValidChannelName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '{' || c == '}' || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

ChannelEndpoint::ChannelEndpoint() {
  peerCheck_ = [](const ChannelPeer& peer) { return peer.uid == geteuid(); };
}

ChannelEndpoint::~ChannelEndpoint() { Close(); }

void ChannelEndpoint::SetPeerCheck(PeerCheck check) {
  // The serving thread calls the check while holding this lock, so a check must not call
  // SetPeerCheck itself.
  std::lock_guard<std::mutex> g(checkLock_);
  peerCheck_ = std::move(check);
}

// The order matters: the lock is taken first, because only its holder may remove the old socket
// file and bind a new one. The members are filled in before the thread starts, since it reads them
// without a lock.
ChannelEndpoint::OpenResult ChannelEndpoint::Open(const std::string& name, Handler handler) {
  if (IsOpen() || !IsValidChannelName(name)) return OpenResult::kFailed;
  std::string folder = ChannelFolder();
  if (folder.empty() || !EnsurePrivateFolder(folder)) return OpenResult::kFailed;
  std::string lockPath = folder + name + ".lock";
  sockaddr_un addr;
  if (!MakeAddress(folder + name + ".sock", &addr)) return OpenResult::kFailed;

  // O_CLOEXEC keeps the lock out of started programs; a child that inherited the descriptor would
  // hold the name after this process closed it.
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return OpenResult::kFailed;
  // Does not wait: a name in use is reported to the caller at once.
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    close(lockFd);
    return errno == EWOULDBLOCK ? OpenResult::kOwnedElsewhere : OpenResult::kFailed;
  }
  socketPath_ = folder + name + ".sock";
  // The lock is ours, so a socket file left behind is stale.
  unlink(socketPath_.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      chmod(socketPath_.c_str(), 0600) != 0 || listen(fd, 16) != 0 ||
      pipe2(wakePipe_, O_CLOEXEC) != 0) {
    if (fd >= 0) close(fd);
    unlink(socketPath_.c_str());
    close(lockFd);
    return OpenResult::kFailed;
  }
  name_ = name;
  lockFd_ = lockFd;
  listenFd_ = fd;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { Serve(); });
  return OpenResult::kOpened;
}

void ChannelEndpoint::Close() {
  if (!IsOpen()) return;
  char b = 1;
  if (write(wakePipe_[1], &b, 1) < 0) {
    // The serving thread polls the pipe; a full pipe already wakes it.
  }
  // The thread polls the descriptors closed below, so it must have ended first. Otherwise their
  // numbers could be reused while it still waits on them.
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
  listenFd_ = -1;
  close(wakePipe_[0]);
  close(wakePipe_[1]);
  wakePipe_[0] = wakePipe_[1] = -1;
  // The socket file goes while the lock is still held; later, this could delete the socket of the
  // next owner.
  unlink(socketPath_.c_str());
  // The lock file stays: removing it would let two owners lock different files of one name.
  close(lockFd_);
  lockFd_ = -1;
}

void ChannelEndpoint::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is looked at before new connections, so a closing endpoint accepts no more of
    // them.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ServeConnection(fd);
        close(fd);
      }
    }
  }
}

void ChannelEndpoint::ServeConnection(int fd) {
  ChannelMessage msg;
  // The peer is judged before any of its bytes are read, and an empty check function refuses
  // everybody.
  bool allowed = PeerOf(fd, &msg.peer);
  if (allowed) {
    std::lock_guard<std::mutex> g(checkLock_);
    allowed = peerCheck_ && peerCheck_(msg.peer);
  }
  if (!allowed) {
    TM_LOG("GLUE", TMUtil::kLogWarn, "Channel %s refused a message from pid %d (uid %u)",
           name_.c_str(), static_cast<int>(msg.peer.pid), static_cast<unsigned>(msg.peer.uid));
    SendReply(fd, kPeerRefused, 0);
    return;
  }
  char header[kHeaderSize];
  if (!ReadExact(fd, header, sizeof(header), kReceiveTimeoutMs)) return;
  uint32_t length = GetU32(header + 12);
  uint8_t kind = static_cast<uint8_t>(header[5]);
  // The length is tested before the buffer is resized, so a false header cannot ask for more than
  // kChannelMaxPayload bytes.
  if (memcmp(header, kRequestMagic, 4) != 0 || static_cast<uint8_t>(header[4]) != kVersion ||
      (kind != static_cast<uint8_t>(ChannelMessageKind::kData) &&
       kind != static_cast<uint8_t>(ChannelMessageKind::kClose)) ||
      length > kChannelMaxPayload) {
    SendReply(fd, kMalformed, 0);
    return;
  }
  msg.kind = static_cast<ChannelMessageKind>(kind);
  msg.code = GetU32(header + 8);
  msg.bytes.resize(length);
  if (length && !ReadExact(fd, &msg.bytes[0], length, kReceiveTimeoutMs)) return;
  // The reply goes out only after the handler returns, so a slow handler keeps its sender waiting
  // and holds up later connections.
  int32_t answer = handler_ ? handler_(msg) : 0;
  SendReply(fd, kAccepted, answer);
}

// Looks at the lock, not at the socket file, which can outlive its owner. The answer may be out of
// date by the time the caller uses it.
bool ChannelEndpointExists(const std::string& name) {
  if (!IsValidChannelName(name)) return false;
  std::string folder = ChannelFolder();
  if (folder.empty()) return false;
  int fd = open((folder + name + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool owned = false;
  // A shared lock is refused while an owner holds the exclusive one, yet several callers can probe
  // at once without taking each other for an owner.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    owned = (errno == EWOULDBLOCK);
  } else {
    flock(fd, LOCK_UN);
  }
  close(fd);
  return owned;
}

ChannelSendResult SendChannelMessage(const std::string& name, uint32_t code,
                                     const std::string& bytes, int32_t* answer, int timeoutMs) {
  return Exchange(name, ChannelMessageKind::kData, code, bytes, answer, timeoutMs);
}

ChannelSendResult SendChannelClose(const std::string& name, int timeoutMs) {
  return Exchange(name, ChannelMessageKind::kClose, 0, std::string(), nullptr, timeoutMs);
}

}  // namespace TMRVP
