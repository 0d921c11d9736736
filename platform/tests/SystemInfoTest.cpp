/*
 * Checks the platform services against faked surroundings: adapter folders on disk, an HTTP server
 * on the loopback address and log files under the fixture's home folder. A test first points the
 * services at its fakes through the TMRVP_Set functions, then compares what they return with exact
 * values. Those settings outlive a single call, so TearDown puts them back before the next test.
 * The adapter tests share UseAdapters, and the fingerprint test hashes the same bytes a second
 * way. The log tests build whole bundles and compare their framing and masking.
 */
#include "platform/SystemInfo.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "foundation/Logger.h"
#include "platform/DeviceFingerprint.h"
#include "platform/LogBundle.h"
#include "port/System.h"
#include "port/Text.h"
#include "platform/tests/PlatformFixture.h"
#include "cloudsim/LoopbackHttpServer.h"

namespace fs = std::filesystem;

namespace lumo::test {
using namespace lumo::cloudsim;
namespace {

// The address is kept as text so that a test can also write an empty, short or malformed one.
struct FakeAdapter {
  std::string name;
  int index;
  int type;
  std::string address;
  bool connected;
};

class SystemInfoTest : public PlatformFixture {
 protected:
  // The folder, endpoints and clipboard writer are set through free functions, not through the
  // fixture, so without this a later test would start with the fakes of an earlier one.
  void TearDown() override {
    TMRVP_SetNetworkClassFolder("/sys/class/net/");
    TMRVP_SetServiceEndpoints({});
    TMRVP_SetClipboardWriter(nullptr);
    PlatformFixture::TearDown();
  }
  // A folder laid out like /sys/class/net.
  void UseAdapters(const std::vector<FakeAdapter>& adapters) {
    // Each call gets a new folder (set1/, set2/ and so on), so adapters of an earlier call in the
    // same test can't show up in the next list.
    std::string root = net_.path() + "set" + std::to_string(++sets_) + "/";
    for (const FakeAdapter& a : adapters) {
      std::string d = root + a.name + "/";
      fs::create_directories(d);
      std::ofstream(d + "ifindex") << a.index << "\n";
      std::ofstream(d + "type") << a.type << "\n";
      std::ofstream(d + "address") << a.address << "\n";
      // Type 772 is tested first, so such an entry gets 0x9 whether or not it is connected.
      std::ofstream(d + "flags") << (a.type == 772 ? "0x9"
                                     : a.connected ? "0x1043"
                                                   : "0x1002")
                                 << "\n";
      std::ofstream(d + "operstate") << (a.connected ? "up" : "down") << "\n";
      std::ofstream(d + "mtu") << "1500\n";
      std::ofstream(d + "speed") << "1000\n";
    }
    // With an empty list the loop has made no folder, and the services still need an existing one
    // to read.
    fs::create_directories(root);
    TMRVP_SetNetworkClassFolder(root);
  }
  // Computes the expected digest with OpenSSL directly, independent of the code under test. The 20
  // bytes of SHA-1 become 40 upper-case digits.
  static std::string Sha1Hex(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha1(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
      snprintf(b, sizeof(b), "%02X", d[i]);
      hex += b;
    }
    return hex;
  }
  TempDir net_;
  int sets_ = 0;
};

// The length is given because the address begins with a zero byte, where a plain C string would
// end and leave nothing. kLow sorts before kHigh at the second byte, 1a against 1b.
const std::string kLow("\x00\x1a\x11\x22\x33\x44", 6);
const std::string kHigh("\x00\x1b\x55\x66\x77\x88", 6);

TEST_F(SystemInfoTest, HardwareAddressesSmallerFirstInInterfaceOrder) {
  // Of six entries only eth1 and eth0 count: lo is a loopback, sit0 has four bytes, tun0 has none
  // and bad0 is not hexadecimal. eth1 has the lower index but the higher address, so the expected
  // kLow + kHigh shows that the value decides the order. eth0 is down and still gives its bytes.
  UseAdapters({{"lo", 1, 772, "00:00:00:00:00:00", true},
               {"eth1", 2, 1, "00:1b:55:66:77:88", true},
               {"sit0", 3, 776, "00:00:00:00", false},
               {"eth0", 4, 1, "00:1a:11:22:33:44", false},
               {"tun0", 5, 65534, "", true},
               {"bad0", 6, 1, "zz:1b", true}});
  EXPECT_EQ(TMRVP_GetMacAddressBytes(), kLow + kHigh);
  // Unlike the address bytes, this text takes in connected adapters only, so eth0 is missing from
  // it.
  EXPECT_EQ(TMRVP_GetNetworkAdapters(),
            "Name = \"eth1\";MACAddress = \"00:1b:55:66:77:88\";MTU = 1500;Speed = 1000;"
            "NetConnectionStatus = 2;");

  // With nothing connected the text is "unknown", while the address bytes are still found. They
  // are eth0's six alone, although wlan0 has a different address.
  UseAdapters({{"eth0", 2, 1, "00:1a:11:22:33:44", false},
               {"wlan0", 3, 1, "00:1b:55:66:77:88", false},
               {"tr0", 4, 800, "00:1a:11:22:33:44", false}});
  EXPECT_EQ(TMRVP_GetMacAddressBytes(), kLow);
  EXPECT_EQ(TMRVP_GetNetworkAdapters(), "unknown");

  UseAdapters({});
  EXPECT_EQ(TMRVP_GetMacAddressBytes(), "");

  // An entry that fails on read (as the speed of a link that is down does) reads as no value.
  UseAdapters({{"eth0", 2, 1, "00:1a:11:22:33:44", true}});
  std::string speed = net_.path() + "set" + std::to_string(sets_) + "/eth0/speed";
  // A folder in place of the file makes the read fail even for root, which a change of permissions
  // would not. The field then stays in the text with an empty value.
  fs::remove(speed);
  fs::create_directories(speed);
  EXPECT_EQ(TMRVP_GetMacAddressBytes(), kLow);
  EXPECT_EQ(TMRVP_GetNetworkAdapters(),
            "Name = \"eth0\";MACAddress = \"00:1a:11:22:33:44\";MTU = 1500;Speed = ;"
            "NetConnectionStatus = 2;");
}

TEST_F(SystemInfoTest, FingerprintOfAFakeAdapterList) {
  // The higher address comes first by index here, so the hash matches only if the addresses are
  // put in order before the user name is appended.
  UseAdapters(
      {{"eth1", 2, 1, "00:1b:55:66:77:88", true}, {"eth0", 3, 1, "00:1a:11:22:33:44", true}});
  std::string user = TMRVP_GetUserName();
  ASSERT_FALSE(user.empty());
  std::string fingerprint = TMRVU_GetDeviceFingerprint();
  EXPECT_EQ(fingerprint, Sha1Hex(kLow + kHigh + user));
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9A-F]{40}")));
  // A second call must give the same value, as the fingerprint identifies the device.
  EXPECT_EQ(TMRVU_GetDeviceFingerprint(), fingerprint);

  // Without a qualifying adapter the user name alone is hashed.
  UseAdapters({{"lo", 1, 772, "00:00:00:00:00:00", true}});
  EXPECT_EQ(TMRVU_GetDeviceFingerprint(), Sha1Hex(user));
  // Empty input is hashed like any other and gives a full digest, not an empty string.
  EXPECT_EQ(TMRVU_ComputeDeviceFingerprint("", ""), Sha1Hex(""));
  EXPECT_NE(TMRVU_ComputeDeviceFingerprint(kLow, "ann"),
            TMRVU_ComputeDeviceFingerprint(kLow, "bob"));
  // The user name is the login name in lower case, so its capitals don't change the fingerprint.
  EXPECT_EQ(user, TMRVU_ToLowerUtf8(lumo::port::LoginName()));
}

TEST_F(SystemInfoTest, SpeedTestDownloadsFromTheImageHost) {
  const std::string object = "/PResources/download/quillo2/sc/tm/pc/LumoStudy.exe";
  // Any path but the expected one gets a 404, so a wrong path shows up as a speed of 0.
  LoopbackHttpServer server([&](const HttpRequest& r) {
    if (r.path != object) return HttpResponse::Text(404, "missing");
    return HttpResponse::Text(200, std::string(256 * 1024, 'x'));
  });
  EXPECT_EQ(TMRVP_MeasureDownloadSpeed(), 0u);  // no host configured
  TMRVP_SetServiceEndpoints({"", "127.0.0.1", server.port()});
  EXPECT_GT(TMRVP_MeasureDownloadSpeed(), 0u);
  // Exactly one request also proves that the call made without a host never came here. ASSERT is
  // needed because the next line takes element 0.
  ASSERT_EQ(server.RequestCount(), 1u);
  HttpRequest request = server.Requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.Header("User-Agent").value_or(""), "LumoStudySpeedTest");
  EXPECT_EQ(request.Header("Pragma").value_or(""), "no-cache");

  // The 404 answer has a body too, but its bytes must not count as a measured download.
  server.SetHandler([](const HttpRequest&) { return HttpResponse::Text(404, "gone"); });
  EXPECT_EQ(TMRVP_MeasureDownloadSpeed(), 0u);

  // 1024 bytes are 8 kilobits, and in 8 ms that makes 1000 per second. A time of 0 ms counts as 1
  // ms and gives 8000. The last case is 10 GB, or 83886080 kilobits, in 3 s: 27962026 after
  // rounding down, with a byte count that does not fit in 32 bits.
  struct Case {
    uint64_t bytes, ms;
    uint32_t kbps;
  } cases[] = {{1024, 8, 1000}, {1024, 0, 8000}, {0, 0, 0}, {10ull << 30, 3000, 27962026}};
  for (const Case& c : cases) EXPECT_EQ(TMRVP_SpeedKbps(c.bytes, c.ms), c.kbps) << c.bytes;
}

TEST_F(SystemInfoTest, ConnectivityNeedsAConnectedAdapterAndTheHomePage) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::Text(200, "home"); });
  UseAdapters({{"eth0", 2, 1, "00:1a:11:22:33:44", true}});
  EXPECT_FALSE(TMRVP_CanConnectToTm());  // no home page configured
  TMRVP_SetServiceEndpoints({server.Url("/"), "", 80});
  EXPECT_TRUE(TMRVP_CanConnectToTm());
  // The loopback is up but does not count as a connection. The unchanged request count shows that
  // the adapter check comes first and saves the request.
  UseAdapters(
      {{"lo", 1, 772, "00:00:00:00:00:00", true}, {"eth0", 2, 1, "00:1a:11:22:33:44", false}});
  size_t before = server.RequestCount();
  EXPECT_FALSE(TMRVP_CanConnectToTm());
  EXPECT_EQ(server.RequestCount(), before);
  UseAdapters({{"eth0", 2, 1, "00:1a:11:22:33:44", true}});
  // Now the adapter is connected and the page configured, so only the failed request can make the
  // answer false.
  server.Stop();
  EXPECT_FALSE(TMRVP_CanConnectToTm());
}

TEST_F(SystemInfoTest, SmallServices) {
  const char* oldTz = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(TMRVP_GetTimeText(0), "");
  EXPECT_EQ(TMRVP_GetTimeText(86400 * 200), "");  // still 1970
  // 63072000 is 730 days, the whole of 1970 and 1971. The day is padded to two places, hence the
  // double space.
  EXPECT_EQ(TMRVP_GetTimeText(63072000), "Sat Jan  1 00:00:00 1972");
  EXPECT_EQ(TMRVP_GetTimeText(1700000000), "Tue Nov 14 22:13:20 2023");
  // This time lies in the year 3001, past the range that gets a text.
  EXPECT_EQ(TMRVP_GetTimeText(32535244800LL), "");
  // An empty TZ means UTC while an unset one means the system's zone, so the two are restored
  // differently. The checks above are EXPECT because a failed ASSERT would return before this
  // point.
  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  std::string guid = TMRVP_NewGuidString();
  // Braces, upper-case digits, version 4 and a variant digit from 8 to B are all required.
  EXPECT_TRUE(std::regex_match(
      guid,
      std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}")))
      << guid;
  EXPECT_NE(TMRVP_NewGuidString(), guid);

  EXPECT_FALSE(TMRVP_SetClipboardText("x"));
  std::string clipboard;
  // The writer refers to a local variable, so it must not be called once the test body has ended;
  // TearDown removes it.
  TMRVP_SetClipboardWriter([&](const std::string& t) {
    clipboard = t;
    return true;
  });
  EXPECT_TRUE(TMRVP_SetClipboardText("bundle"));
  EXPECT_EQ(clipboard, "bundle");

  EXPECT_EQ(TMRVP_GetProgramVersion(), "1.0.0.0");
  EXPECT_NE(TMRVP_GetOsVersion(), "unknown");
  EXPECT_GT(TMRVP_GetTotalMemoryMb(), 0);
  EXPECT_GT(TMRVP_GetDiskSizeMb(), 0);
  // Zero is allowed here, as a disk may be full.
  EXPECT_GE(TMRVP_GetDiskFreeMb(), 0);
  EXPECT_EQ(TMRVP_GetSafariVersion(), "5");
  EXPECT_EQ(TMRVP_GetDmgPath(), "");
  EXPECT_DOUBLE_EQ(TMRVP_GetScreenPointScale(), 96.0 / 72.0);
}

class LogBundleTest : public PlatformFixture {
 protected:
  // The logger's file lies under home_, so logging stops before the base fixture is torn down.
  void TearDown() override {
    TMUtil::Logger::Shutdown();
    PlatformFixture::TearDown();
  }
};

TEST_F(LogBundleTest, FramesEveryFileUnderItsPath) {
  std::string banner =
      "|--------------------|\r\n|=========  =========|\r\n|--------------------|\r\n";
  EXPECT_EQ(banner.find("\r\n"), 22u);
  // Pads to exactly 40 characters so that the frame width can be worked out by hand. The home path
  // may not be longer than that, as the subtraction is unsigned.
  std::string path40 = home_.path() + std::string(40 - home_.path().size(), 'p');
  ASSERT_EQ(path40.size(), 40u);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // bundle reads it.
  std::ofstream(path40) << "line one\nline two";
  std::string bundle = TMRVU_BuildLogBundle({"", path40});
  std::string frame40 = "|" + std::string(60, '-') + "|\r\n";
  EXPECT_EQ(frame40.size(), 64u);  // 62 characters and the line end
  // The frame grows with the path: 40 characters plus 20 for the equals signs and spaces make 60
  // dashes. An empty path keeps its frame of 20 dashes and has no content. Line ends inside a file
  // stay as they are.
  EXPECT_EQ(bundle, banner + "\r\n" + frame40 + "|========= " + path40 + " =========|\r\n" +
                        frame40 + "line one\nline two\r\n");

  // The fixed order of the sources; no logger yet: its path is empty.
  std::vector<std::string> paths = TMRVU_GetLogBundlePaths();
  ASSERT_EQ(paths.size(), 8u);
  EXPECT_EQ(paths[0], "");
  EXPECT_EQ(paths[1], home_.File("run/NonClientApiLog.txt"));
  EXPECT_EQ(paths[2], home_.File("run/NonClientApiLog-WebProcess.txt"));
  EXPECT_EQ(paths[3], home_.File("run/NonClientApiLog-Indexer.txt"));
  EXPECT_EQ(paths[4], AppData() + "indices/TMClientLog.txt");
  EXPECT_EQ(TMRVP_GetFileName(paths[5]), "TmUrlProtocolHandlerLog.txt");
  EXPECT_EQ(paths[6], home_.File("run/TmAdeptLog.txt"));
  EXPECT_EQ(TMRVP_GetFileName(paths[7]), "LUMOStudyPrint.log");

  std::string client = home_.File("client.log");
  ASSERT_TRUE(TMUtil::Logger::Initialize(client.c_str(), TMUtil::kLogInfo, 1));
  EXPECT_EQ(TMRVU_GetLogBundlePaths()[0], client);
  TM_LOG("GLUE", TMUtil::kLogInfo, "signing in with password: \"hunter2\"");
  EXPECT_NE(TMRVU_GetLogBundleText().find("|========= " + client + " =========|"),
            std::string::npos);
  TMUtil::Logger::Shutdown();  // everything queued is written
  // The raw file must contain the password, otherwise its absence from the bundle would prove
  // nothing about masking.
  ASSERT_NE(TempDir::Read(client).find("hunter2"), std::string::npos);
  std::string bundle2 = TMRVU_BuildLogBundle({client});
  EXPECT_NE(bundle2.find("signing in with password: \"****\""), std::string::npos) << bundle2;
  EXPECT_EQ(bundle2.find("hunter2"), std::string::npos);
}

TEST(LogBundleMaskTest, NoPasswordOrTokenLeavesInTheBundle) {
  // A quoted value ends at its closing quote, not at an escaped one, and an unquoted one at & or a
  // semicolon. For Authorization the whole value goes, scheme included. Keys match in either case
  // and with a prefix such as new_, and the email line shows that other fields stay whole.
  struct Case {
    std::string line, masked;
  } cases[] = {
      {"password: \"hunter2\"", "password: \"****\""},
      {"  accountToken: \"abc\\\"def\" next: 1", "  accountToken: \"****\" next: 1"},
      {"{\"Password\":\"p\",\"user\":\"u\"}", "{\"Password\":\"****\",\"user\":\"u\"}"},
      {"GET /x?user=a&device_token=XYZ&y=2", "GET /x?user=a&device_token=****&y=2"},
      {"Authorization: Bearer abc.def", "Authorization: ****"},
      {"new_password=s3cr3t; ok", "new_password=****; ok"},
      {"email: \"a@b.c\" count=3", "email: \"a@b.c\" count=3"},
  };
  for (const Case& c : cases) EXPECT_EQ(TMRVU_MaskSecretsInLog(c.line), c.masked) << c.line;
}

}  // namespace
}  // namespace lumo::test
