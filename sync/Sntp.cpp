/*
 * Asks a time server for the time over UDP and works out how far the local clock is off.
 * GetServerTime sends a 48-byte request stamped with local time, waits for one datagram, checks it
 * and turns four timestamps into a delay and an offset. CNtpTime does the timestamp arithmetic on
 * one 64-bit number and converts to and from network bytes, while CNtpSocket wraps the socket
 * calls with logging. The socket must be created, connected, written to and found readable in that
 * order, and lastError_ keeps the outcome.
 */
#include "sync/Sntp.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "foundation/Log.h"

namespace {

constexpr const char* kChannel = "Time";
constexpr size_t kPacketSize = 48;
// Longer than the packet, so a reply with bytes after the first 48 still fits; ReplyFault sets
// only a minimum length and nothing past byte 47 is read.
constexpr size_t kReplyBufferSize = 68;
constexpr int64_t kDaysTo1900 = 2415021;  // Julian day number of 1900-01-01

// Each byte is widened before its shift: a plain uint8_t is promoted to signed int, and a high
// byte of 0x80 or more would reach the sign bit.
uint32_t ReadWord(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void WriteWord(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

// January and February count as months 13 and 14 of the year before, which puts the leap day at
// the end of the counted year. For 1900-01-01, m = 13 and y = 1899 give 657436 + 36159 + 306 + 1 +
// 1721119 = 2415021, which is kDaysTo1900.
int64_t CNtpTime::JulianDay(int year, int month, int day) {
  int64_t m = month, y = year;
  if (month < 3) {
    m += 12;
    y -= 1;
  }
  return (146097 * (y / 100)) / 4 + (1461 * (y % 100)) / 4 + (153 * m - 457) / 5 + day + 1721119;
}

CNtpTime::CNtpTime(int year, int month, int day, int hour, int minute, int second,
                   int millisecond) {
  int64_t days = JulianDay(year, month, day) - kDaysTo1900;
  if (days < 0)
    TM_LOG(kChannel, TMUtil::kLogError,
           "[CNtpTime::CNtpTime(SYSTIME)]  ERROR: NTP only supports dates greater than 1900!");
  int64_t seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
  if (seconds >= 0xFFFFFFFFLL)
    TM_LOG(kChannel, TMUtil::kLogError,
           "[CNtpTime::CNtpTime(SYSTIME)]  ERROR: NTP Only supports dates up to 2036!");
  // The shift keeps the low 32 bits of the seconds, so an out-of-range date wraps. The fraction is
  // below 2^32 and cannot carry into the seconds.
  value_ = (static_cast<uint64_t>(seconds) << 32) + MsToNtpFraction(millisecond);
}

CNtpTime CNtpTime::Now(lumo::Clock& clock) { return FromWallTime(clock.WallNow()); }

CNtpTime CNtpTime::FromWallTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t seconds = ms / 1000, millis = ms % 1000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. -1 ms gives 0
  // s and -1 ms, and becomes -1 s and 999 ms, since the fraction can only count forward.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  uint64_t s = static_cast<uint64_t>(seconds + kUnixEpochSeconds);
  return CNtpTime((s << 32) + MsToNtpFraction(static_cast<int>(millis)));
}

CNtpTime CNtpTime::FromUnixSeconds(int64_t seconds) {
  return CNtpTime(static_cast<uint64_t>(seconds + kUnixEpochSeconds) << 32);
}

CNtpTime CNtpTime::FromNetwork(const uint8_t* bytes) {
  return CNtpTime((uint64_t(ReadWord(bytes)) << 32) | ReadWord(bytes + 4));
}

// Drops the fraction. The result runs from -2208988800 (1900) to 2085978495, the last second the
// 32-bit field holds.
int64_t CNtpTime::ToUnixSeconds() const {
  return static_cast<int64_t>(Seconds()) - kUnixEpochSeconds;
}

void CNtpTime::ToNetwork(uint8_t* bytes) const {
  WriteWord(bytes, Seconds());
  WriteWord(bytes + 4, Fraction());
}

// Subtracts as integers and only then converts: a double has 53 bits of precision, so converting
// two full 64-bit stamps first would lose the low bits that small differences live in. The smaller
// value is always taken from the larger, as the unsigned difference would otherwise wrap.
double operator-(const CNtpTime& a, const CNtpTime& b) {
  if (a.value_ >= b.value_) {
    uint64_t d = a.value_ - b.value_;
    return double(d >> 32) + double(uint32_t(d)) / 4294967296.0;
  }
  return -(b - a);
}

// Works on the magnitude because converting a negative double to an unsigned integer is undefined.
// The factor 2^32 - 1 keeps the fraction inside its 32 bits; 0.5 s becomes 2147483647 units.
CNtpTime CNtpTime::operator+(double seconds) const {
  double magnitude = std::fabs(seconds);
  double whole = std::floor(magnitude);
  uint64_t delta = (static_cast<uint64_t>(whole) << 32) +
                   static_cast<uint64_t>((magnitude - whole) * 4294967295.0);
  return CNtpTime(seconds >= 0 ? value_ + delta : value_ - delta);
}

uint32_t CNtpTime::MsToNtpFraction(int millisecond) {
  if (millisecond >= 1000) {
    TM_LOG(kChannel, TMUtil::kLogError,
           "[CNtpTime::MsToNtpFraction]  msec param (%d) greater than 1000!  defaulting to 999",
           millisecond);
    millisecond = 999;
  }
  if (millisecond < 0) millisecond = 0;
  // Rounds to the nearest unit: 500 ms gives 2147483648 and 1 ms gives 4294967. With the input
  // held to 0..999 the result stays below 2^32.
  return static_cast<uint32_t>((uint64_t(millisecond) * 4294967296ULL + 500) / 1000);
}

// Adds half a unit before the shift so that milliseconds survive the round trip: 4294967 comes
// back as 1, where truncation would give 0. A fraction within half a millisecond of the full
// second yields 1000, not 999.
int CNtpTime::NtpFractionToMs(uint32_t fraction) {
  return static_cast<int>((uint64_t(fraction) * 1000 + 2147483648ULL) >> 32);
}

double CNtpTime::NtpFractionToSecond(uint32_t fraction) { return fraction / 4294967296.0; }

// ---- CNtpSocket

bool CNtpSocket::Create() {
  if (socket_.Create()) return true;
  TM_LOG(kChannel, TMUtil::kLogError, "[CNtpSocket::Create]  ERROR creating socket!");
  return false;
}

bool CNtpSocket::Connect(const std::string& host, uint16_t port) {
  if (!socket_.IsValid()) {
    TM_LOG(kChannel, TMUtil::kLogError, "[CNtpSocket::Connect]  ERROR: socket is invalid!");
    return false;
  }
  if (socket_.Connect(host, port)) return true;
  if (socket_.LastError() == lumo::UdpSocket::kErrorHostNotFound)
    TM_LOG(kChannel, TMUtil::kLogError, "[CNtpSocket::Connect]  ERROR: can't get hostname!");
  else
    TM_LOG(kChannel, TMUtil::kLogError, "[CNtpSocket::Connect 2]  ERROR calling connect()!");
  return false;
}

bool CNtpSocket::Send(const uint8_t* data, size_t size) {
  if (!socket_.IsValid()) {
    TM_LOG(kChannel, TMUtil::kLogError, "[CNtpSocket::Send]  ERROR: socket is invalid!");
    return false;
  }
  return socket_.Send(data, size);
}

long CNtpSocket::Receive(uint8_t* buffer, size_t size) {
  if (!socket_.IsValid()) {
    TM_LOG(kChannel, TMUtil::kLogError, "[CNtpSocket::Receive]  ERROR: socket is invalid!");
    return -1;
  }
  return socket_.Receive(buffer, size);
}

// A timeout is not a failure here: it returns true with readable false, so callers have to test
// both.
bool CNtpSocket::IsReadible(bool& readable, int timeoutMs) {
  readable = false;
  TM_LOG(kChannel, TMUtil::kLogHex,
         "[CNtpSocket::IsReadible]  ...about to call select() on socket...");
  int rc = socket_.WaitReadable(timeoutMs);
  if (rc < 0) {
    TM_LOG(kChannel, TMUtil::kLogError,
           "[CNtpSocket::IsReadible]  ERROR attempting to select() on socket!");
    return false;
  }
  readable = rc > 0;
  if (!readable)
    TM_LOG(kChannel, TMUtil::kLogWarn,
           "[CNtpSocket::IsReadible]  WARNING: didn't find anything to read on socket!");
  return true;
}

// Does nothing on an invalid socket. A failed close is only logged, as the exchange's result is
// settled by then.
void CNtpSocket::Close() {
  if (!socket_.IsValid()) return;
  if (!socket_.Close())
    TM_LOG(kChannel, TMUtil::kLogError, "[CNtpSocket::Close]  ERROR closing socket!");
}

// ---- CSNTPClient

namespace {

// Why a reply is unfit, or null. One bad datagram must not move the clock: it has to be a whole
// server-mode packet from a synchronised server that carries a time and answers our request.
const char* ReplyFault(const uint8_t* reply, long size, const CNtpTime& sent) {
  // The length comes first because the checks below read up to byte 47.
  if (size < static_cast<long>(kPacketSize)) return "reply too short";
  if ((reply[0] & 0x07) != 4) return "not a server reply";
  if (reply[1] < 1 || reply[1] > 15) return "server not synchronised (stratum)";
  if (CNtpTime::FromNetwork(reply + 40).Value() == 0) return "no transmit time";
  // The server copies the request's transmit time (offset 40) into the originate field (offset
  // 24). Comparing all 64 bits turns away late replies to earlier requests.
  if (CNtpTime::FromNetwork(reply + 24) != sent) return "reply does not answer our request";
  return nullptr;
}

}  // namespace

bool CSNTPClient::GetServerTime(const std::string& host, NtpServerResponse& response,
                                uint16_t port) {
  if (host.empty()) {
    // Resolving an empty name would only ask the resolver for nothing.
    TM_LOG(kChannel, TMUtil::kLogError,
           "[CSNTPClient::GetServerTime]  ERROR: empty ntpserver hostname!");
    lastError_ = lumo::UdpSocket::kErrorHostNotFound;
    return false;
  }
  CNtpSocket socket;
  if (!socket.Create()) {
    TM_LOG(kChannel, TMUtil::kLogError,
           "[CSNTPClient::GetServerTime]  ERROR: can't create socket!");
    lastError_ = socket.LastError();
    return false;
  }
  if (!socket.Connect(host, port)) {
    TM_LOG(kChannel, TMUtil::kLogError,
           "[CSNTPClient::GetServerTime]  ERROR: can't connect to the NTP server %s on port %d!",
           host.c_str(), port);
    // Read before Close, so that lastError_ tells why connecting failed whatever closing does to
    // the socket's own error.
    int error = socket.LastError();
    socket.Close();
    lastError_ = error;
    return false;
  }

  uint8_t request[kPacketSize] = {};
  request[0] = 0x1B;  // leap 0, version 3, mode 3 (client)
  // Kept for the whole exchange: it is T1 and also the value ReplyFault expects to see echoed.
  CNtpTime sent = CNtpTime::Now(*clock_);
  sent.ToNetwork(request + 40);
  if (!socket.Send(request, sizeof request)) {
    int error = socket.LastError();
    socket.Close();
    lastError_ = error;
    return false;
  }

  bool readable = false;
  // A failed wait and one that ran out both end as kErrorTimedOut.
  if (!socket.IsReadible(readable, timeoutMs_) || !readable) {
    socket.Close();
    lastError_ = lumo::UdpSocket::kErrorTimedOut;
    return false;
  }
  // Taken before the datagram is read and checked, so that this work does not count as network
  // delay in T4.
  CNtpTime arrived = CNtpTime::Now(*clock_);

  uint8_t reply[kReplyBufferSize] = {};
  long got = socket.Receive(reply, sizeof reply);
  if (got <= 0) {
    TM_LOG(kChannel, TMUtil::kLogError,
           "[CSNTPClient::GetServerTime]  ERROR: unable to read reply from the NTP server!");
    // A result of 0 bytes is no socket error, so it is reported as a bad reply.
    int error = got < 0 ? socket.LastError() : kErrorBadReply;
    socket.Close();
    lastError_ = error;
    return false;
  }
  if (const char* fault = ReplyFault(reply, got, sent)) {
    TM_LOG(kChannel, TMUtil::kLogError,
           "[CSNTPClient::GetServerTime]  ERROR: ignoring reply from the NTP server: %s", fault);
    socket.Close();
    lastError_ = kErrorBadReply;
    return false;
  }

  // The response is written only from here on; every failure above leaves the caller's values as
  // they were.
  response.leapIndicator = (reply[0] >> 6) & 0x03;
  response.stratum = reply[1];
  response.originateTime = CNtpTime::FromNetwork(reply + 24);
  response.receiveTime = CNtpTime::FromNetwork(reply + 32);
  response.transmitTime = CNtpTime::FromNetwork(reply + 40);
  response.destinationTime = arrived;
  const CNtpTime& t1 = response.originateTime;
  const CNtpTime& t2 = response.receiveTime;
  const CNtpTime& t3 = response.transmitTime;
  const CNtpTime& t4 = response.destinationTime;
  // With T1 = 100, T2 = 110.1, T3 = 110.2 and T4 = 100.3 the trip took 0.3 - 0.1 = 0.2 s, and the
  // offset is (10.1 + 9.9) / 2 = 10 s, so the local clock is behind. Halving assumes both
  // directions take equally long; any difference between them goes into the offset.
  response.roundTripDelay = (t4 - t1) - (t3 - t2);
  response.offset = ((t2 - t1) + (t3 - t4)) / 2;
  socket.Close();
  lastError_ = 0;
  return true;
}

std::string SntpErrorText(int error) {
  switch (error) {
    case lumo::UdpSocket::kErrorTimedOut: return "10060 timed out: no reply from the time server";
    case lumo::UdpSocket::kErrorHostNotFound: return "11001 time server host not found";
    case CSNTPClient::kErrorBadReply: return "10071 unusable reply from the time server";
    default: {
      char buffer[256];
      // Needs the strerror_r that returns a char*. That pointer may lead into buffer, so the
      // string is built before buffer goes out of scope.
      return std::to_string(error) + " " + strerror_r(error, buffer, sizeof buffer);
    }
  }
}
