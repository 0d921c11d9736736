// The signed-in account, the device identity and the sync anchors, kept as single values in
// the installed secure data store.
#pragma once

#include <cstdint>
#include <string>

namespace TMClient_1_0 {

class Device {
 public:
  static std::string getEmail();
  static bool setEmail(const std::string& v);
  static std::string getPassword();
  static bool setPassword(const std::string& v);
  static std::string getDeviceId();
  static bool setDeviceId(const std::string& v);
  static std::string getDeviceName();
  static bool setDeviceName(const std::string& v);
  static std::string getPublicKey();
  static std::string getPrivateKey();
  static std::string getFirstName();
  static bool setFirstName(const std::string& v);
  static std::string getLastName();
  static bool setLastName(const std::string& v);
  static std::string getSchoolCode();
  static bool setSchoolCode(const std::string& v);
  static std::string getSchoolName();
  static bool setSchoolName(const std::string& v);
  static std::string getCountryCode();
  static bool setCountryCode(const std::string& v);
  static std::string getStateCode();
  static bool setStateCode(const std::string& v);
  static std::string getLinkId();
  static bool setLinkId(const std::string& v);

  // Anchors are 64-bit: times after 2038 read back as written.
  static int64_t getLastSync();
  static bool setLastSync(int64_t v);
  static int64_t getLastProductsSync();
  static bool setLastProductsSync(int64_t v);
  static int64_t getLastProductStatesSync();
  static bool setLastProductStatesSync(int64_t v);
  static int64_t getLastBookmarksSync();
  static bool setLastBookmarksSync(int64_t v);
  static int64_t getLastAnnotationsSync();
  static bool setLastAnnotationsSync(int64_t v);
  static int64_t getLastTagsSync();
  static bool setLastTagsSync(int64_t v);
  static int64_t getLastFoldersSync();
  static bool setLastFoldersSync(int64_t v);

  static void commit();
  static void commitSyncAnchors();
  // Removes every value but the two key values.
  static void wipe();
  // The names under which the device and account values above are kept in the secure store.
  static bool isDeviceKey(const std::string& key);
};

}  // namespace TMClient_1_0
