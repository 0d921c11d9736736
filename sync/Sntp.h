// One exchange of the simple network time protocol, and the 64-bit NTP timestamp the time
// service keeps all its times in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "port/Clock.h"
#include "port/UdpSocket.h"

// Seconds since 1900-01-01 UTC in the high 32 bits, the fraction in units of 2^-32 s below.
class CNtpTime {
 public:
  static constexpr int64_t kUnixEpochSeconds = 2208988800LL;  // 1900 -> 1970

  constexpr CNtpTime() = default;
  constexpr explicit CNtpTime(uint64_t value) : value_(value) {}
  // From a UTC calendar date; dates outside 1900..2036 are logged and formed all the same.
  CNtpTime(int year, int month, int day, int hour, int minute, int second, int millisecond);

  // The clock's calendar time at millisecond resolution.
  static CNtpTime Now(lumo::Clock& clock = lumo::SystemClock());
  static CNtpTime FromWallTime(std::chrono::system_clock::time_point t);
  static CNtpTime FromUnixSeconds(int64_t seconds);
  // Two big-endian 32-bit words, seconds first.
  static CNtpTime FromNetwork(const uint8_t* bytes);

  int64_t ToUnixSeconds() const;
  void ToNetwork(uint8_t* bytes) const;
  uint64_t Value() const { return value_; }
  uint32_t Seconds() const { return static_cast<uint32_t>(value_ >> 32); }
  uint32_t Fraction() const { return static_cast<uint32_t>(value_); }

  // Signed seconds a - b.
  friend double operator-(const CNtpTime& a, const CNtpTime& b);
  CNtpTime operator+(double seconds) const;
  bool operator==(const CNtpTime&) const = default;

  // Milliseconds 0..999 as a fraction; 1000 and more are logged and read as 999.
  static uint32_t MsToNtpFraction(int millisecond);
  static int NtpFractionToMs(uint32_t fraction);
  static double NtpFractionToSecond(uint32_t fraction);

  // The Julian day number of a date (Algorithm 199 of the CACM).
  static int64_t JulianDay(int year, int month, int day);

 private:
  uint64_t value_ = 0;
};

// What one exchange measured.
struct NtpServerResponse {
  int leapIndicator = 0;
  int stratum = 0;
  CNtpTime originateTime;    // T1 as the server echoes it
  CNtpTime receiveTime;      // T2
  CNtpTime transmitTime;     // T3
  CNtpTime destinationTime;  // T4, local
  double roundTripDelay = 0;
  double offset = 0;  // what to add to the local clock
};

// The client's UDP socket with its log lines.
class CNtpSocket {
 public:
  bool Create();
  bool Connect(const std::string& host, uint16_t port);
  bool Send(const uint8_t* data, size_t size);
  long Receive(uint8_t* buffer, size_t size);
  // False when the wait itself failed; readable tells whether a datagram is waiting.
  bool IsReadible(bool& readable, int timeoutMs);
  void Close();
  int LastError() const { return socket_.LastError(); }

 private:
  lumo::UdpSocket socket_;
};

class CSNTPClient {
 public:
  static constexpr int kDefaultTimeoutMs = 5000;
  static constexpr uint16_t kDefaultPort = 123;
  // The reason given when a reply arrived but was not fit to use.
  static constexpr int kErrorBadReply = 10071;

  explicit CSNTPClient(lumo::Clock& clock = lumo::SystemClock(), int timeoutMs = kDefaultTimeoutMs)
      : clock_(&clock), timeoutMs_(timeoutMs) {}

  // True when the response is filled. Otherwise GetLastError() names the reason: a socket
  // error, lumo::UdpSocket::kErrorTimedOut when no reply came, kErrorBadReply for a reply that
  // is too short, not from a server, unsynchronised, without a transmit time or not answering
  // our request.
  bool GetServerTime(const std::string& host, NtpServerResponse& response,
                     uint16_t port = kDefaultPort);

  int GetLastError() const { return lastError_; }
  int GetTimeout() const { return timeoutMs_; }
  void SetTimeout(int timeoutMs) { timeoutMs_ = timeoutMs; }

 private:
  lumo::Clock* clock_;
  int timeoutMs_;
  int lastError_ = 0;
};

// A readable text for an error GetServerTime left.
std::string SntpErrorText(int error);
