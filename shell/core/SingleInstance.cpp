#include "shell/core/SingleInstance.h"

#include <chrono>

namespace lumo::shell {
namespace {

constexpr int kRetries = 30;
constexpr std::chrono::milliseconds kRetryPause{100};

TMRVP::ChannelEndpoint::OpenResult OpenWithRetries(TMRVP::ChannelEndpoint& endpoint,
                                                   const std::string& name,
                                                   const TMRVP::ChannelEndpoint::Handler& handler,
                                                   lumo::Clock& clock) {
  auto result = endpoint.Open(name, handler);
  for (int i = 0; i < kRetries && result == TMRVP::ChannelEndpoint::OpenResult::kOwnedElsewhere;
       ++i) {
    clock.SleepFor(kRetryPause);
    result = endpoint.Open(name, handler);
  }
  return result;
}

}  // namespace

InstanceResult CheckSingleInstance(TMRVP::ChannelEndpoint& endpoint, const std::string& name,
                                   const std::string& commandLine,
                                   TMRVP::ChannelEndpoint::Handler handler, lumo::Clock& clock) {
  // A running owner that answers gets the command line at once; the waits are only for an
  // owner that is starting or ending.
  auto opened = endpoint.Open(name, handler);
  if (opened != TMRVP::ChannelEndpoint::OpenResult::kOwnedElsewhere) return InstanceResult::kFirst;
  std::string bytes = commandLine;
  bytes.push_back('\0');
  if (bytes.size() > TMRVP::kChannelMaxPayload) {
    std::string notice =
        std::string(kTooLongLink) + "&length=" + std::to_string(commandLine.size());
    notice.push_back('\0');
    TMRVP::SendChannelMessage(name, TMRVP::kCommandLineCode, notice, nullptr, 5000);
    return InstanceResult::kTooLong;
  }
  auto sent = TMRVP::SendChannelMessage(name, TMRVP::kCommandLineCode, bytes, nullptr, 5000);
  if (sent == TMRVP::ChannelSendResult::kDelivered) return InstanceResult::kHandedOver;
  // Nobody took the message: the owner is starting or ending. Wait for it to go and start
  // with the command line rather than drop it.
  opened = OpenWithRetries(endpoint, name, handler, clock);
  return opened == TMRVP::ChannelEndpoint::OpenResult::kOwnedElsewhere ? InstanceResult::kGiveUp
                                                                       : InstanceResult::kFirst;
}

}  // namespace lumo::shell
