// The envelope commands of the cloud service: name, version, message pair and whether the
// exchange stays out of the debug log.
#pragma once

#include <string_view>
#include <vector>

namespace TMClient {

struct CloudCommand {
  std::string_view name;     // sent exactly as written
  int version;               // the envelope's version field
  std::string_view request;  // full message type names
  std::string_view reply;
  bool quiet;
};

const std::vector<CloudCommand>& CloudCommands();
// The command of that name, or nullptr.
const CloudCommand* FindCloudCommand(std::string_view name);

}  // namespace TMClient
