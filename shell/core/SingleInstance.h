// One running main program per user: the first start owns the channel endpoint of the main
// window's name; a later start hands its command line to it (code 0, the text with its
// terminating zero) and ends.
#pragma once

#include <string>

#include "platform/MessageChannel.h"
#include "port/Clock.h"

namespace lumo::shell {

enum class InstanceResult {
  kFirst,       // this process runs; the endpoint is open unless it could not be made at all
  kHandedOver,  // the running instance has the command line: end with 0
  kGiveUp,      // another instance holds the name but never answered nor went away
  kTooLong,     // the command line is longer than a message carries: the running instance got
                // kTooLongLink in its place, to say so
};

// What the running instance gets in place of a command line too long to carry.
inline constexpr const char* kTooLongLink = "tmbook:refused?reason=too-long";

// When another process owns the name, the command line is sent to it at once. When the owner
// takes no message (still starting or ending), waits up to 31 tries, 100 ms apart on the clock,
// for it to go and then runs as the first instance with this command line instead of losing it.
InstanceResult CheckSingleInstance(TMRVP::ChannelEndpoint& endpoint, const std::string& name,
                                   const std::string& commandLine,
                                   TMRVP::ChannelEndpoint::Handler handler, lumo::Clock& clock);

}  // namespace lumo::shell
