// A network-time server on 127.0.0.1 (a given or an ephemeral UDP port): the service's time
// server, and the one the tests of the SNTP client use.
//
// Answers each request with a server-mode reply whose clock runs a chosen offset ahead of the
// given clock. The two legs of the exchange take a chosen delay: with a clock that can be
// advanced (a test's fake clock) the server advances it (no real waiting), else it really sleeps
// (keep it short). Replies can be edited before they go out (malformed replies) or withheld
// altogether (silence).
//
//   lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
//   lumo::cloudsim::LoopbackSntpServer server(&clock);
//   server.SetOffset(2.5);
//   server.SetLegDelay(std::chrono::milliseconds(40));
//   client.GetServerTime("127.0.0.1", response, server.Port());
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "port/Clock.h"

namespace lumo::cloudsim {

class LoopbackSntpServer {
 public:
  using Bytes = std::vector<uint8_t>;

  using Advance = std::function<void(std::chrono::milliseconds)>;

  // clock: the clock whose wall time is "true local time" (null: the system clock); advance
  // makes a leg's delay pass on it (empty: real sleeps). port 0: an ephemeral one. Throws
  // std::runtime_error when the port cannot be bound.
  explicit LoopbackSntpServer(Clock* clock = nullptr, Advance advance = {}, uint16_t port = 0);
  // A clock a test advances itself.
  template <class AdvancingClock>
  explicit LoopbackSntpServer(AdvancingClock* clock)
      : LoopbackSntpServer(clock, [clock](std::chrono::milliseconds d) { clock->Advance(d); }) {}
  ~LoopbackSntpServer();
  LoopbackSntpServer(const LoopbackSntpServer&) = delete;
  LoopbackSntpServer& operator=(const LoopbackSntpServer&) = delete;

  uint16_t Port() const { return port_; }

  // Server clock minus local clock, seconds.
  void SetOffset(double seconds);
  // Time each leg (request, reply) takes.
  void SetLegDelay(std::chrono::milliseconds delay);
  // Time between receiving the request and sending the reply.
  void SetProcessingTime(std::chrono::milliseconds time);
  // Requests are received and counted but never answered.
  void SetSilent(bool silent);
  // Called with each composed 48-byte reply before it is sent; may change or cut it.
  void SetReplyEditor(std::function<void(Bytes&)> editor);

  size_t RequestCount();
  // Waits (real time, bounded) until at least n requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  Bytes LastRequest();

  void Stop();

 private:
  void Serve();
  void Elapse(std::chrono::milliseconds d);
  uint64_t NtpNow(double offset);

  Clock* clock_;
  Advance advance_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  std::mutex m_;
  std::condition_variable cv_;
  double offset_ = 0;
  std::chrono::milliseconds legDelay_{0};
  std::chrono::milliseconds processing_{0};
  bool silent_ = false;
  std::function<void(Bytes&)> editor_;
  size_t requests_ = 0;
  Bytes lastRequest_;
};

}  // namespace lumo::cloudsim
