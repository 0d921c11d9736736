/*
 * Answers questions about the machine and its network from /sys, /proc, /etc/os-release and the
 * port layer, and uses libcurl to probe the home page and to time a download. It also keeps a few
 * process-wide values: the service endpoints, the adapter folder, the clipboard writer and the
 * double-click time. The first three are guarded by g_lock and copied out under it, so files,
 * transfers and the writer are used without the lock. TMRVP_ServiceEndpointsFromSettings only
 * returns what it reads; the network calls use it once it is passed to TMRVP_SetServiceEndpoints.
 * Failures come back as values such as -1, 0, "unknown" or an empty string.
 */
#include "platform/SystemInfo.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <fstream>
#include <mutex>
#include <vector>

#include "foundation/EarlyLog.h"
#include "platform/Platform.h"
#include "platform/SettingsFile.h"
#include "port/System.h"
#include "port/Text.h"

#ifndef LUMO_VERSION
#define LUMO_VERSION ""
#endif

namespace fs = std::filesystem;

namespace {

constexpr const char* kSpeedTestObject = "/PResources/download/quillo2/sc/tm/pc/LumoStudy.exe";
constexpr unsigned kIffUp = 0x1;
constexpr unsigned kIffLoopback = 0x8;
constexpr unsigned kIffRunning = 0x40;

std::mutex g_lock;
TMRVP_ServiceEndpoints g_endpoints;
std::string g_netFolder = "/sys/class/net/";
TMRVP_ClipboardWriter g_clipboard;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    // Some /sys/class/net entries fail on read (the speed of a link that is down): no value.
    return {};
  }
  // The kernel ends these values with a newline; left in place, "down" would not compare equal in
  // IsConnected and the adapter text would be broken up.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// One entry of the adapter folder. Numbers that cannot be read become 0; operstate, mtu and speed
// stay text because they are only compared or copied out.
struct Adapter {
  std::string name;
  long index = 0;
  long type = 0;
  unsigned flags = 0;
  std::string addressText;
  std::string operstate;
  std::string mtu;
  std::string speed;
};

std::vector<Adapter> ListAdapters() {
  std::string folder;
  {
    std::lock_guard<std::mutex> g(g_lock);
    folder = g_netFolder;
  }
  std::vector<Adapter> adapters;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing: the list is then empty. An error
  // midway ends the loop with the adapters found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    Adapter a;
    a.name = it->path().filename().string();
    std::string base = it->path().string() + "/";
    a.index = std::strtol(ReadSmallFile(base + "ifindex").c_str(), nullptr, 10);
    a.type = std::strtol(ReadSmallFile(base + "type").c_str(), nullptr, 10);
    // Base 16 accepts the value with its 0x prefix, as the kernel writes it.
    a.flags =
        static_cast<unsigned>(std::strtoul(ReadSmallFile(base + "flags").c_str(), nullptr, 16));
    a.addressText = ReadSmallFile(base + "address");
    a.operstate = ReadSmallFile(base + "operstate");
    a.mtu = ReadSmallFile(base + "mtu");
    a.speed = ReadSmallFile(base + "speed");
    adapters.push_back(a);
  }
  // Directory order is not defined, so adapters are sorted by interface index, then by name where
  // indexes are equal. TMRVP_GetNetworkAdapters relies on this when it takes the first match.
  std::sort(adapters.begin(), adapters.end(), [](const Adapter& x, const Adapter& y) {
    return x.index != y.index ? x.index < y.index : x.name < y.name;
  });
  return adapters;
}

// Only the exact state "down" rules an adapter out here; "unknown" or an unreadable state does
// not, and the flags decide.
bool IsConnected(const Adapter& a) {
  constexpr long kLoopbackType = 772;
  return a.type != kLoopbackType && !(a.flags & kIffLoopback) && (a.flags & kIffUp) &&
         (a.flags & kIffRunning) && a.operstate != "down";
}

// "aa:bb:cc" -> bytes; empty when malformed.
std::string ParseHardwareAddress(const std::string& text) {
  std::string bytes;
  size_t i = 0;
  while (i < text.size()) {
    // Each byte needs two digits: "0a:1b" gives the bytes 0A 1B, while "0a:1" ends here with an
    // empty result and "0a1b" fails at the missing colon.
    if (i + 2 > text.size()) return std::string();
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return std::string();
    bytes += static_cast<char>(v);
    i += 2;
    if (i < text.size()) {
      if (text[i] != ':') return std::string();
      ++i;
    }
  }
  return bytes;
}

// A libcurl write callback; user points to the byte count and the start time, which must outlive
// the transfer. The current block is counted before the time check. Returning 0 makes libcurl end
// the transfer with CURLE_WRITE_ERROR, which TMRVP_MeasureDownloadSpeed accepts as a normal end.
size_t CountBytes(char*, size_t size, size_t count, void* user) {
  auto* state = static_cast<std::pair<uint64_t, lumo::Clock::TimePoint>*>(user);
  state->first += size * count;
  // Three seconds from the start are enough for a measurement; stopping is not a failure.
  if (TMRVP_Clock().Now() - state->second >= std::chrono::milliseconds(3000)) return 0;
  return size * count;
}

// Reports each block as taken; without a callback libcurl would write the data to standard output.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

void TMRVP_SetServiceEndpoints(const TMRVP_ServiceEndpoints& endpoints) {
  std::lock_guard<std::mutex> g(g_lock);
  g_endpoints = endpoints;
}

TMRVP_ServiceEndpoints TMRVP_ServiceEndpointsFromSettings() {
  constexpr const char* kKey = "Software/Tallmark/Network";
  TMRVP_ServiceEndpoints endpoints;
  // The default applies only when ReadSetting returns nothing. A URL that comes back empty is
  // kept, and the probe then fails without sending a request.
  endpoints.homePageUrl =
      TMRVP::ReadSetting(kKey, "HomePageUrl").value_or("http://www.lumostudy.com/");
  std::string image = TMRVP::ReadSetting(kKey, "ImageHost").value_or("images.lumostudy.com");
  // An optional port follows the last colon: "host:8080" is split into "host" and 8080. With no
  // colon, imagePort keeps its initial value from TMRVP_ServiceEndpoints.
  size_t colon = image.rfind(':');
  if (colon != std::string::npos) {
    char* end = nullptr;
    long port = std::strtol(image.c_str() + colon + 1, &end, 10);
    // A port that is no number in range leaves no usable host: the speed test then answers 0.
    if (colon + 1 < image.size() && *end == '\0' && port > 0 && port < 65536) {
      endpoints.imagePort = static_cast<int>(port);
      image.resize(colon);
    } else {
      image.clear();
    }
  }
  endpoints.imageHost = image;
  return endpoints;
}

TMRVP_ServiceEndpoints TMRVP_GetServiceEndpoints() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_endpoints;
}

bool TMRVP_IsNetworkConnected() {
  std::vector<Adapter> adapters = ListAdapters();
  return std::any_of(adapters.begin(), adapters.end(), IsConnected);
}

namespace {

// A HEAD request to the home page; CURLE_OK when it answered.
CURLcode ProbeHomePage() {
  std::string url = TMRVP_GetServiceEndpoints().homePageUrl;
  if (url.empty()) return CURLE_URL_MALFORMAT;
  CURL* curl = curl_easy_init();
  if (!curl) return CURLE_FAILED_INIT;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // The call blocks its thread, for up to 30 seconds when the server does not answer.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  // HTTP error codes are not turned into failures here, so a 404 answer still gives CURLE_OK: the
  // question is whether the server answers at all.
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc;
}

}  // namespace

bool TMRVP_CanReachHomePage() { return ProbeHomePage() == CURLE_OK; }

bool TMRVP_CanConnectToTm() {
  // The local checks come first, so a machine with no connected adapter neither waits for the
  // timeout nor writes a log line.
  if (!TMRVP_IsNetworkConnected()) return false;
  if (TMRVP_GetServiceEndpoints().homePageUrl.empty()) return false;
  CURLcode rc = ProbeHomePage();
  if (rc != CURLE_OK) {
    // The number logged is the probe's CURLcode in hex; a timeout, code 28, shows as 0x1c.
    TMRVU_LogMessage("TMRVP_CanConnectToTm: InternetCheckConnectionW failed, error = 0x%x",
                     static_cast<unsigned>(rc));
    return false;
  }
  return true;
}

std::string TMRVP_GetProgramVersion() {
  std::string v = LUMO_VERSION;
  if (v.empty()) return std::string();
  int parts = static_cast<int>(std::count(v.begin(), v.end(), '.')) + 1;
  for (; parts < 4; ++parts) v += ".0";
  return v;
}

std::string TMRVP_GetOsVersion() {
  lumo::port::KernelInfo kernel;
  if (!lumo::port::GetKernelInfo(&kernel)) return "unknown";
  std::string name;
  std::ifstream release("/etc/os-release");
  std::string line;
  // There is no break, so the last PRETTY_NAME line wins. A missing file or name leaves name
  // empty, and "Linux" is used.
  while (std::getline(release, line)) {
    if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
    name = line.substr(12);
    // Quotes are removed only as a pair; the size check keeps a lone quote character from matching
    // both ends.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
  }
  if (name.empty()) name = "Linux";
  std::string text = name + " (kernel " + kernel.release + ")";
  if (kernel.machine == "x86_64" || kernel.machine == "aarch64") {
    text += ", 64-bit";
  } else if (kernel.machine.size() == 4 && kernel.machine[0] == 'i') {
    text += ", 32-bit";
  }
  return text;
}

// Takes the first positive "cpu MHz" value, rounded to the nearest whole number (2399.6 gives
// 2400). Where /proc/cpuinfo has no such line, the maximum frequency of cpu0 is used instead; it
// is in kHz, so 2400000 gives 2400. The result is -1 when neither can be read.
int32_t TMRVP_GetCpuMhz() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.compare(0, 7, "cpu MHz") != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) break;
    double mhz = std::strtod(line.c_str() + colon + 1, nullptr);
    if (mhz > 0) return static_cast<int32_t>(mhz + 0.5);
  }
  std::string khz = ReadSmallFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  long v = std::strtol(khz.c_str(), nullptr, 10);
  return v > 0 ? static_cast<int32_t>(v / 1000) : -1;
}

int32_t TMRVP_GetTotalMemoryMb() {
  int64_t bytes = lumo::port::TotalMemoryBytes();
  // Shifting by 20 divides by 1048576, so 8 GiB gives 8192. A negative size from the port layer
  // means failure and becomes -1.
  return bytes < 0 ? -1 : static_cast<int32_t>(bytes >> 20);
}

// The disk figures are asked for the home folder. A HOME that is unset or relative is not used,
// since a relative path would depend on the current folder; the root is taken instead.
static std::string DiskPath() {
  const char* home = std::getenv("HOME");
  return (home && *home == '/') ? std::string(home) : std::string("/");
}

int32_t TMRVP_GetDiskSizeMb() {
  uint64_t total = 0, available = 0;
  if (!lumo::port::DiskSpace(DiskPath(), &total, &available)) return -1;
  return static_cast<int32_t>(total >> 20);
}

int32_t TMRVP_GetDiskFreeMb() {
  uint64_t total = 0, available = 0;
  if (!lumo::port::DiskSpace(DiskPath(), &total, &available)) return -1;
  return static_cast<int32_t>(available >> 20);
}

// Bytes times 8 bits times 1000 ms, over 1024: 1048576 bytes in 2000 ms give 8388608000 / 2048000
// = 4096. The multiplication comes first so that whole-number division loses little. Zero time
// counts as 1 ms to avoid dividing by zero.
uint32_t TMRVP_SpeedKbps(uint64_t bytes, uint64_t elapsedMs) {
  if (elapsedMs == 0) elapsedMs = 1;
  return static_cast<uint32_t>(bytes * 8000 / (elapsedMs * 1024));
}

uint32_t TMRVP_MeasureDownloadSpeed() {
  TMRVP_ServiceEndpoints endpoints = TMRVP_GetServiceEndpoints();
  if (endpoints.imageHost.empty()) return 0;
  std::string url = "http://" + endpoints.imageHost + ":" + std::to_string(endpoints.imagePort) +
                    kSpeedTestObject;
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  // The clock starts before the connection is made, so name lookup and connecting count towards
  // the elapsed time and the three-second limit.
  std::pair<uint64_t, lumo::Clock::TimePoint> state{0, TMRVP_Clock().Now()};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "LumoStudySpeedTest");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Asks caches on the way not to answer from a stored copy, which would measure the cache and not
  // the image host.
  struct curl_slist* headers = curl_slist_append(nullptr, "Pragma: no-cache");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Accept: */*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CountBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The header list must stay alive while the handle can use it, so it is freed after the handle.
  curl_slist_free_all(headers);
  // A write error is how CountBytes stops a long download, so it counts as success. The status
  // must still be 200: a redirect is not followed and gives 0.
  if (status != 200 || (rc != CURLE_OK && rc != CURLE_WRITE_ERROR)) return 0;
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(TMRVP_Clock().Now() - state.second);
  // A clock that was set back during the download would give a negative time; it is raised to 0,
  // which TMRVP_SpeedKbps treats as 1 ms.
  return TMRVP_SpeedKbps(state.first, static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count())));
}

void TMRVP_SetNetworkClassFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(g_lock);
  g_netFolder = WithTrailingSlash(folder);
}

std::string TMRVP_GetNetworkAdapters() {
  for (const Adapter& a : ListAdapters()) {
    if (!IsConnected(a)) continue;
    // Describes the first connected adapter only. The connection status is a fixed 2 because
    // IsConnected has already passed; an unreadable speed leaves nothing after "Speed = ".
    return "Name = \"" + a.name + "\";MACAddress = \"" + a.addressText + "\";MTU = " + a.mtu +
           ";Speed = " + a.speed + ";NetConnectionStatus = 2;";
  }
  return "unknown";
}

// Joins hardware addresses as raw bytes, not text. Adapters need not be connected to count. An
// address goes in front when it sorts below the current start of the result; otherwise it is left
// out. First bytes 02, 01, 03 in index order give 01 followed by 02.
std::string TMRVP_GetMacAddressBytes() {
  std::string result;
  for (const Adapter& a : ListAdapters()) {
    // Ethernet (wired and wireless) and token ring.
    if (a.type != 1 && a.type != 800) continue;
    std::string address = ParseHardwareAddress(a.addressText);
    if (address.empty()) continue;
    if (result.empty()) {
      result = address;
      continue;
    }
    size_t n = std::min(address.size(), result.size());
    int cmp = 0;
    for (size_t i = 0; i < n && cmp == 0; ++i) {
      // Compared as unsigned, because with a signed char 0x80 would sort below 0x7F.
      unsigned char x = static_cast<unsigned char>(address[i]);
      unsigned char y = static_cast<unsigned char>(result[i]);
      cmp = x < y ? -1 : x > y ? 1 : 0;
    }
    if (cmp < 0) result = address + result;
  }
  return result;
}

std::string TMRVP_GetUserName() { return TMRVU_ToLowerUtf8(lumo::port::LoginName()); }

bool TMRVP_HasWebInspectorFolder() {
  std::string program = TMRVP_GetProgramFolder();
  // The path is joined without a separator, so the program folder has to end in a slash.
  return !program.empty() && TMRVP_IsDirectory(program + "WebKit.resources/inspector");
}

// 96 pixels per inch over 72 points per inch: 12 points are 16 pixels.
double TMRVP_GetScreenPointScale() { return 96.0 / 72.0; }

namespace {
// Atomic because it is read and set without g_lock.
std::atomic<int> g_doubleClickMs{400};
}  // namespace

void TMRVP_SetDoubleClickTime(int milliseconds) {
  // Zero and negative times are ignored and the earlier value stays.
  if (milliseconds > 0) g_doubleClickMs = milliseconds;
}

int TMRVP_GetDoubleClickTime() { return g_doubleClickMs.load(); }

std::string TMRVP_NewGuidString() {
  unsigned char b[16] = {};
  if (!lumo::port::RandomBytes(b, sizeof(b))) return std::string();
  // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 (AB turns into
  // 4B), and the top two bits of byte 8 become 10 (FF turns into BF).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // The text takes 38 characters, 32 digits, 4 dashes and 2 braces, plus the closing zero.
  char text[40];
  std::snprintf(text, sizeof(text),
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

void TMRVP_SetClipboardWriter(TMRVP_ClipboardWriter writer) {
  std::lock_guard<std::mutex> g(g_lock);
  g_clipboard = std::move(writer);
}

bool TMRVP_SetClipboardText(const std::string& text) {
  TMRVP_ClipboardWriter writer;
  {
    std::lock_guard<std::mutex> g(g_lock);
    writer = g_clipboard;
  }
  // The writer runs on a copy after g_lock is released: the mutex is not recursive, so a writer
  // calling back into a function that takes it would deadlock. With no writer set the answer is
  // false.
  return writer && writer(text);
}

std::string TMRVP_GetTimeText(int64_t seconds) {
  if (seconds < 1 || seconds > 32535244799LL) return std::string();
  struct tm t {};
  // The year is checked in local time, so a moment that falls in 1970 there gives an empty string
  // even though seconds is positive.
  if (!lumo::port::LocalTime(seconds, &t) || t.tm_year + 1900 <= 1970) return std::string();
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // The day is padded with spaces to three places, which also separates it from the month: "Mar
  // 5" but "Mar 15". The names come from the tables above, so the text does not change with the
  // locale.
  std::snprintf(text, sizeof(text), "%.3s %.3s%3d %.2d:%.2d:%.2d %d", days[t.tm_wday % 7],
                months[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return text;
}

std::string TMRVP_GetSafariVersion() { return "5"; }
std::string TMRVP_GetDmgPath() { return std::string(); }
