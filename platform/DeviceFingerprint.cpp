/*
 * Hashes the machine's address bytes and the user's name into one hexadecimal text.
 * TMRVU_GetDeviceFingerprint gathers both under the kit's lock, logs a missing part and still
 * hashes what is left.
 */
#include "platform/DeviceFingerprint.h"

#include <openssl/evp.h>

#include <cstdio>

#include "foundation/EarlyLog.h"
#include "platform/SystemInfo.h"
#include "port/Locks.h"

std::string TMRVU_ComputeDeviceFingerprint(const std::string& address, const std::string& name) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int length = 0;
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1) {
    // The parts are joined without a separator, address first; another order would change the
    // fingerprint.
    if (!address.empty()) EVP_DigestUpdate(ctx, address.data(), address.size());
    if (!name.empty()) EVP_DigestUpdate(ctx, name.data(), name.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
  }
  EVP_MD_CTX_free(ctx);
  // 20 digest bytes give 40 digits. If the digest could not be started, length is still 0 and the
  // text is empty.
  if (length > 20) length = 20;
  std::string text;
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof(hex), "%02X", digest[i]);
    text += hex;
  }
  return text;
}

std::string TMRVU_GetDeviceFingerprint() {
  // The digest stands where the kit's crypto provider was used, under the kit's lock.
  TMUtil::MutexLock kitLock(TMRVU_ReaderKitLock);
  std::string address = TMRVP_GetMacAddressBytes();
  if (address.empty()) {
    TMRVU_LogMessage("%s", "TMRVU_GetDeviceFingerprint: Couldn't obtain MAC address");
  }
  std::string name = TMRVP_GetUserName();
  if (name.empty()) {
    TMRVU_LogMessage("%s", "TMRVU_GetDeviceFingerprint: Couldn't obtain OS username");
  }
  return TMRVU_ComputeDeviceFingerprint(address, name);
}
