/*
 * Wraps one IPv4 datagram descriptor, with -1 in fd_ meaning no socket. Create must come first,
 * then Connect, which fixes the peer that Send and Receive use without naming an address. On a
 * missing socket these calls fail with EBADF in lastError_. A success leaves lastError_ as it was,
 * so it is worth reading only after a failure.
 */
#include "port/UdpSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumo {

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Create() {
  Close();
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    lastError_ = errno;
    return false;
  }
  return true;
}

bool UdpSocket::Connect(const std::string& host, uint16_t port) {
  if (fd_ < 0) {
    lastError_ = EBADF;
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
      if (found) ::freeaddrinfo(found);
      lastError_ = kErrorHostNotFound;
      return false;
    }
    // The hints ask for AF_INET only, which is what makes the cast to sockaddr_in valid.
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    lastError_ = errno;
    return false;
  }
  return true;
}

bool UdpSocket::Send(const void* data, size_t size) {
  if (fd_ < 0) {
    lastError_ = EBADF;
    return false;
  }
  ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
  if (sent < 0) {
    lastError_ = errno;
    return false;
  }
  if (static_cast<size_t>(sent) != size) {
    lastError_ = EMSGSIZE;
    return false;
  }
  return true;
}

long UdpSocket::Receive(void* buffer, size_t size) {
  if (fd_ < 0) {
    lastError_ = EBADF;
    return -1;
  }
  ssize_t got = ::recv(fd_, buffer, size, 0);
  if (got < 0) lastError_ = errno;
  // Zero is a valid result: an empty datagram, not the end of a connection.
  return static_cast<long>(got);
}

int UdpSocket::WaitReadable(int timeoutMs) {
  if (fd_ < 0) {
    lastError_ = EBADF;
    return -1;
  }
  pollfd p{};
  p.fd = fd_;
  p.events = POLLIN;
  for (;;) {
    // A negative time-out becomes 0, an immediate check, because poll itself would take it as
    // waiting forever.
    int n = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      lastError_ = errno;
      return -1;
    }
    return n > 0 ? 1 : 0;
  }
}

bool UdpSocket::Close() {
  if (fd_ < 0) return false;
  int rc = ::close(fd_);
  // Forgotten even when close fails: Linux has already released the number, and a second close
  // could hit a descriptor opened since.
  fd_ = -1;
  if (rc != 0) {
    lastError_ = errno;
    return false;
  }
  return true;
}

}  // namespace lumo
