// A connected IPv4 UDP socket: what the network-time client needs of the socket layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumo {

class UdpSocket {
 public:
  // Error numbers of our own beside the C library's (they keep the socket layer's numbers).
  static constexpr int kErrorTimedOut = 10060;
  static constexpr int kErrorHostNotFound = 11001;

  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  bool Create();
  bool IsValid() const { return fd_ >= 0; }
  // The host is tried as a dotted IPv4 address first, then resolved by name (first IPv4
  // address). Fails with kErrorHostNotFound when it does not resolve.
  bool Connect(const std::string& host, uint16_t port);
  // True when the whole datagram went out.
  bool Send(const void* data, size_t size);
  // Bytes of one datagram, or -1.
  long Receive(void* buffer, size_t size);
  // 1 readable, 0 nothing within the time-out, -1 the wait failed.
  int WaitReadable(int timeoutMs);
  // True when an open socket was closed; the socket is invalid afterwards in any case.
  bool Close();

  // The reason of the last failed call.
  int LastError() const { return lastError_; }

 private:
  int fd_ = -1;
  int lastError_ = 0;
};

}  // namespace lumo
