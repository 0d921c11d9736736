// Questions about the machine and the network: whether the service can be reached, versions,
// processor, memory and disk, a download-speed measurement, the network adapters and hardware
// addresses, the user name, and small services (GUIDs, time text, clipboard). Each answers a
// neutral value instead of failing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Deployment settings: the service's home page the connectivity check probes, and the image
// host (and port, 80 unless set) the speed test downloads from. Empty means not configured.
struct TMRVP_ServiceEndpoints {
  std::string homePageUrl;
  std::string imageHost;
  int imagePort = 80;
};
void TMRVP_SetServiceEndpoints(const TMRVP_ServiceEndpoints& endpoints);
TMRVP_ServiceEndpoints TMRVP_GetServiceEndpoints();
// The deployment's endpoints from the settings file (Software/Tallmark/Network: HomePageUrl,
// ImageHost with an optional ":port"); the service's own where a value is missing.
TMRVP_ServiceEndpoints TMRVP_ServiceEndpointsFromSettings();

// A network adapter other than loopback is up and running.
bool TMRVP_IsNetworkConnected();
// The service's home page answers a HEAD request; nothing is logged.
bool TMRVP_CanReachHomePage();
// Both of the above; a home page that does not answer is logged.
bool TMRVP_CanConnectToTm();

// "a.b.c.d" of this build; empty when unknown.
std::string TMRVP_GetProgramVersion();
// The distribution's name with the kernel release and word size; "unknown" when not known.
std::string TMRVP_GetOsVersion();
int32_t TMRVP_GetCpuMhz();
int32_t TMRVP_GetTotalMemoryMb();
// Of the file system that holds the user's home folder.
int32_t TMRVP_GetDiskSizeMb();
int32_t TMRVP_GetDiskFreeMb();
// Kibibits per second of a three-second download from the image host; 0 on any failure.
uint32_t TMRVP_MeasureDownloadSpeed();
// The speed formula; a transfer within one millisecond counts as one millisecond.
uint32_t TMRVP_SpeedKbps(uint64_t bytes, uint64_t elapsedMs);

// The network adapters come from this folder ("/sys/class/net/"); tests point it elsewhere.
void TMRVP_SetNetworkClassFolder(const std::string& folder);
// The first connected adapter's description, "unknown" when none is connected.
std::string TMRVP_GetNetworkAdapters();
// Hardware addresses of the Ethernet, wireless and token-ring adapters in interface order:
// the first, then each later one that sorts before the result's start is put in front.
std::string TMRVP_GetMacAddressBytes();
// The user's login name, ASCII letters lowered.
std::string TMRVP_GetUserName();
bool TMRVP_HasWebInspectorFolder();
double TMRVP_GetScreenPointScale();
// The desktop's double-click interval in milliseconds; 400 until the shell has asked the desktop.
void TMRVP_SetDoubleClickTime(int milliseconds);
int TMRVP_GetDoubleClickTime();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, random (version 4).
std::string TMRVP_NewGuidString();
// The shell installs the clipboard; without it nothing is placed.
using TMRVP_ClipboardWriter = std::function<bool(const std::string& text)>;
void TMRVP_SetClipboardWriter(TMRVP_ClipboardWriter writer);
bool TMRVP_SetClipboardText(const std::string& text);
// asctime form of the local time without its line end, for 1971 .. 3000; else empty.
std::string TMRVP_GetTimeText(int64_t seconds);
std::string TMRVP_GetSafariVersion();
std::string TMRVP_GetDmgPath();
