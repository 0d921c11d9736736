/*
 * Converts between command lines and argument lists, and turns start arguments and dropped paths
 * into what the page can import. SplitCommandLine and JoinCommandLine share one set of quoting
 * rules, so joined arguments split back into the same list. ProtocolTextFromCommandLine builds on
 * the splitter, while WithAbsoluteFiles rewrites the file values of a finished link.
 */
#include "shell/core/CommandLine.h"

#include <strings.h>

#include <cctype>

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
      // Backslashes are special only before a quote. Two and a quote give one backslash and a
      // quote that opens or closes; three give one backslash and a literal quote. An even count
      // leaves the quote for the next pass.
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
        // A doubled quote inside quotes is one literal quote, and the quoted stretch goes on.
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
    // Reached for "" as well, which yields an empty argument; an unclosed quote runs to the end of
    // the text.
    out.push_back(argument);
  }
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& argument : arguments) {
    if (!out.empty()) out += ' ';
    // An empty argument needs quotes or it would vanish when split; backslashes alone need none.
    bool plain = !argument.empty() && argument.find_first_of(" \t\"") == std::string::npos;
    if (plain) {
      out += argument;
      continue;
    }
    out += '"';
    // Backslashes are held back until the next character shows whether they must be doubled.
    size_t backslashes = 0;
    for (char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // Two backslashes before a quote become five: four for the pair, one to escape the quote.
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    // Doubled so that the last one does not escape the closing quote.
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

namespace {

bool IsLink(const std::string& text) {
  // The scheme is matched without regard to case.
  return text.size() >= 7 && strncasecmp(text.c_str(), "tmbook:", 7) == 0;
}

// A link's file path: '%' escapes only; a '+' in a path is a '+'.
std::string Unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // Both digits are checked first because std::stoi throws when it finds none; an incomplete
    // escape such as "%4" stays as text.
    if (value[i] == '%' && i + 2 < value.size() &&
        std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

std::string Escape(const std::string& value) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table index in 0..15 for non-ASCII text too: the UTF-8 bytes C3 A9
  // become %C3%A9.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

// Returns the link unchanged unless it has a query and the folder is absolute. With folder /books,
// "file=my%20book" becomes "file=/books/my%20book"; other pairs and absolute paths are copied with
// their original escaping.
std::string WithAbsoluteFiles(const std::string& link, const std::string& folder) {
  if (!IsLink(link) || folder.empty() || folder[0] != '/') return link;
  const size_t query = link.find('?');
  if (query == std::string::npos) return link;
  std::string out = link.substr(0, query + 1);
  size_t at = query + 1;
  while (at <= link.size()) {
    size_t end = link.find('&', at);
    if (end == std::string::npos) end = link.size();
    std::string pair = link.substr(at, end - at);
    if (pair.compare(0, 5, "file=") == 0) {
      std::string path = Unescape(pair.substr(5));
      if (!path.empty() && path[0] != '/')
        pair = "file=" + Escape((folder.back() == '/' ? folder : folder + "/") + path);
    }
    out += pair;
    // Copies only separators that were there, so a trailing '&' survives.
    if (end < link.size()) out += '&';
    at = end + 1;
  }
  return out;
}

std::string ProtocolTextFromCommandLine(const std::string& commandLine) {
  static const std::string kSendTo = "sendto: ";
  if (commandLine.compare(0, kSendTo.size(), kSendTo) != 0) {
    // A link arrives as one argument, quoted in the command line when it holds a blank or a
    // quote: the page gets the link itself.
    std::vector<std::string> arguments = SplitCommandLine(commandLine);
    if (arguments.size() == 1 && IsLink(arguments[0])) return arguments[0];
    return commandLine;
  }
  std::string link = "tmbook:import?";
  bool first = true;
  for (const auto& path : SplitCommandLine(commandLine.substr(kSendTo.size()))) {
    // g_filename_to_uri fails on relative paths, so they are dropped here along with unsupported
    // types.
    if (!TMRVU_IsLibraryFileType(path) || path.empty() || path[0] != '/') continue;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) continue;
    std::string text = uri;
    // The URI is allocated by GLib and has to be released with g_free once copied.
    g_free(uri);
    if (text.compare(0, 7, "file://") != 0) continue;
    if (!first) link += '&';
    link += "file=" + text.substr(7);
    // Changed only after a path is added, so skipped ones leave no stray '&'. If none qualifies,
    // the bare "tmbook:import?" is returned.
    first = false;
  }
  return link;
}

}  // namespace lumo::shell

namespace lumo::shell {

// Replaces each folder by its listed files at the same place in the sequence; other paths pass
// through unchecked, and a folder with no listed files adds nothing.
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
