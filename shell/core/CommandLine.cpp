#include "shell/core/CommandLine.h"

#include <glib.h>

#include <list>

#include "platform/AppDataLayout.h"
#include "platform/Platform.h"

namespace lumo::shell {

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= n) break;
    std::string argument;
    bool quoted = false;
    while (i < n) {
      char c = text[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t count = 0;
        while (i < n && text[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && text[i] == '"') {
          argument.append(count / 2, '\\');
          if (count % 2 == 1) {
            argument += '"';
            ++i;
          }
        } else {
          argument.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          argument += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      argument += c;
      ++i;
    }
    out.push_back(argument);
  }
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& argument : arguments) {
    if (!out.empty()) out += ' ';
    bool plain = !argument.empty() && argument.find_first_of(" \t\"") == std::string::npos;
    if (plain) {
      out += argument;
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

std::string ProtocolTextFromCommandLine(const std::string& commandLine) {
  static const std::string kSendTo = "sendto: ";
  if (commandLine.compare(0, kSendTo.size(), kSendTo) != 0) return commandLine;
  std::string link = "tmbook:import?";
  bool first = true;
  for (const auto& path : SplitCommandLine(commandLine.substr(kSendTo.size()))) {
    if (!TMRVU_IsLibraryFileType(path) || path.empty() || path[0] != '/') continue;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) continue;
    std::string text = uri;
    g_free(uri);
    if (text.compare(0, 7, "file://") != 0) continue;
    if (!first) link += '&';
    link += "file=" + text.substr(7);
    first = false;
  }
  return link;
}

}  // namespace lumo::shell

namespace lumo::shell {

std::vector<std::string> ExpandDroppedPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    if (!TMRVP_IsDirectory(path)) {
      out.push_back(path);
      continue;
    }
    std::list<std::string> files;
    std::string folder = path.back() == '/' ? path : path + "/";
    TMRVP_ListFiles(folder, std::string(), std::string(), files, true, false, false, false);
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

}  // namespace lumo::shell
