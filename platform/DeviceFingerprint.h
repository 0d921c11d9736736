// The device fingerprint: 40 upper-case hexadecimal digits of the SHA-1 of the machine's
// hardware addresses followed by the user's login name. Same machine and user, same text.
#pragma once

#include <string>

std::string TMRVU_GetDeviceFingerprint();
// The digest of the given address bytes and user name; an empty part is left out.
std::string TMRVU_ComputeDeviceFingerprint(const std::string& addressBytes,
                                           const std::string& userName);
