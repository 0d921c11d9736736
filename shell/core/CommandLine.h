// The program's command line as one text (what a second start hands to the first), split and
// joined with the quoting rules of that text, and the "sendto: " form that becomes an import
// link.
#pragma once

#include <string>
#include <vector>

namespace lumo::shell {

// Blanks and tabs separate arguments; double quotes group; 2n backslashes before a quote give n
// backslashes and the quote groups, 2n+1 give n backslashes and a literal quote; "" inside a
// group is a literal quote.
std::vector<std::string> SplitCommandLine(const std::string& text);
// The inverse: each argument quoted when it needs to be, separated by one blank.
std::string JoinCommandLine(const std::vector<std::string>& arguments);

// "sendto: " followed by paths becomes "tmbook:import?file=<path>&file=<path>..." with the
// library files among the paths (absolute ones only, escaped as in a file URL); any other
// text is returned unchanged.
// A command line that is one tmbook: link (quoted or not) gives the link itself.
std::string ProtocolTextFromCommandLine(const std::string& commandLine);

// The link with each relative "file=" value made absolute against folder (the folder the link
// was opened from), escaped as in a file URL; other links and values unchanged.
std::string WithAbsoluteFiles(const std::string& link, const std::string& folder);

}  // namespace lumo::shell

namespace lumo::shell {

// Dropped names in the order dropped: a file stays, a folder gives every file beneath it
// (sub-folders included, no folder names).
std::vector<std::string> ExpandDroppedPaths(const std::vector<std::string>& paths);

}  // namespace lumo::shell
