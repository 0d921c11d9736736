/*
 * Answers SNTP requests on a loopback UDP socket from one background thread, which the constructor
 * starts after binding. Each datagram waits out its leg delay, is counted, and gets a 48-byte
 * reply that waits out a second leg before it is sent. The settings, the request count and the
 * last request are shared under m_. The thread copies the settings once per datagram, so a change
 * made meanwhile applies from the next one. Stop joins the thread before it closes the socket.
 */
#include "cloudsim/LoopbackSntpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>


namespace lumo::cloudsim {

namespace {

// Big-endian, as NTP sends it: the top byte goes to p[0]. The caller provides eight bytes.
void PutTime(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

LoopbackSntpServer::LoopbackSntpServer(Clock* clock, Advance advance, uint16_t port)
    : clock_(clock), advance_(std::move(advance)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("LoopbackSntpServer: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  // getsockname reads back the port the kernel picked when 0 was asked for. A throwing constructor
  // runs no destructor, so the descriptor is closed by hand.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("LoopbackSntpServer: bind failed");
  }
  port_ = ntohs(address.sin_port);
  // Started in the body, not the initializer list: m_, cv_ and the settings are declared after
  // thread_ and must exist before Serve runs.
  thread_ = std::thread([this] { Serve(); });
}

LoopbackSntpServer::~LoopbackSntpServer() { Stop(); }

// The join waits for a poll timeout or for a reply in progress, its sleeps included. A second call
// finds nothing to join or close.
void LoopbackSntpServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void LoopbackSntpServer::SetOffset(double seconds) {
  std::lock_guard<std::mutex> l(m_);
  offset_ = seconds;
}

void LoopbackSntpServer::SetLegDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> l(m_);
  legDelay_ = delay;
}

void LoopbackSntpServer::SetProcessingTime(std::chrono::milliseconds time) {
  std::lock_guard<std::mutex> l(m_);
  processing_ = time;
}

void LoopbackSntpServer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> l(m_);
  silent_ = silent;
}

void LoopbackSntpServer::SetReplyEditor(std::function<void(Bytes&)> editor) {
  std::lock_guard<std::mutex> l(m_);
  editor_ = std::move(editor);
}

size_t LoopbackSntpServer::RequestCount() {
  std::lock_guard<std::mutex> l(m_);
  return requests_;
}

// Counts from construction, not from this call: to wait for a second request, pass 2. False means
// the limit passed first.
bool LoopbackSntpServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, limit, [&] { return requests_ >= n; });
}

LoopbackSntpServer::Bytes LoopbackSntpServer::LastRequest() {
  std::lock_guard<std::mutex> l(m_);
  return lastRequest_;
}

void LoopbackSntpServer::Elapse(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  if (advance_)
    advance_(d);
  else
    std::this_thread::sleep_for(d);
}

// Seconds since 1900 go in the upper 32 bits, the binary fraction in the lower: half a second
// after 1970 gives 2208988800 and 2147483648.
uint64_t LoopbackSntpServer::NtpNow(double offset) {
  auto wall = clock_ ? clock_->WallNow() : std::chrono::system_clock::now();
  double unix = std::chrono::duration<double>(wall.time_since_epoch()).count() + offset;
  double seconds = std::floor(unix);
  uint64_t whole = static_cast<uint64_t>(seconds + 2208988800.0);
  uint64_t fraction = static_cast<uint64_t>((unix - seconds) * 4294967296.0);
  // Rounding can yield a full 4294967296, which would spill into the seconds.
  if (fraction > 0xFFFFFFFFu) fraction = 0xFFFFFFFFu;
  return (whole << 32) | fraction;
}

void LoopbackSntpServer::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long a set stop_ goes unnoticed while no datagram comes.
    if (::poll(&p, 1, 20) <= 0) continue;
    uint8_t buffer[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t got =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) continue;

    double offset;
    std::chrono::milliseconds leg, processing;
    bool silent;
    std::function<void(Bytes&)> editor;
    {
      std::lock_guard<std::mutex> l(m_);
      offset = offset_;
      leg = legDelay_;
      processing = processing_;
      silent = silent_;
      editor = editor_;
    }
    // The request's leg has to pass before it counts as received.
    Elapse(leg);
    {
      std::lock_guard<std::mutex> l(m_);
      ++requests_;
      lastRequest_.assign(buffer, buffer + got);
    }
    cv_.notify_all();
    if (silent) continue;

    Bytes reply(48, 0);
    reply[0] = 0x24;  // leap 0, version 4, mode 4 (server)
    reply[1] = 2;     // stratum
    reply[2] = 6;
    reply[3] = static_cast<uint8_t>(-20);
    // A client matches the reply to its request by this copy of its own transmit time; a shorter
    // request leaves it zero.
    if (got >= 48) std::copy(buffer + 40, buffer + 48, reply.begin() + 24);  // originate
    PutTime(reply.data() + 32, NtpNow(offset));                              // receive
    Elapse(processing);
    uint64_t transmit = NtpNow(offset);
    PutTime(reply.data() + 16, transmit);  // reference
    PutTime(reply.data() + 40, transmit);  // transmit
    // Runs on the server thread without m_ held, so an editor may call the setters.
    if (editor) editor(reply);
    Elapse(leg);
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  }
}

}  // namespace lumo::cloudsim
