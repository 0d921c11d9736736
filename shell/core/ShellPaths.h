// Where the start page comes from and which pages the shell trusts with the native interface.
#pragma once

#include <string>
#include <vector>

namespace lumo::shell {

// "scheme:" with a scheme of two or more letters, digits, "+", "-" or "." (a drive letter is
// not a scheme).
bool IsUrl(const std::string& text);

// The text the web view loads for a start page: a URL unchanged; otherwise the path (made
// absolute against programFolder, which ends with "/") as a file URL with any query kept; a
// text that begins with "?" unchanged. Empty for an empty page.
std::string MakeStartPageUrl(const std::string& page, const std::string& programFolder);

// True only for a file: URL (no host, or "localhost") whose file, after resolving links and
// "..", lies inside htmlFolder after the same resolution. Queries and fragments are ignored.
bool IsTrustedStartPageUri(const std::string& uri, const std::string& htmlFolder);

// The start page chosen by the switches: "/test" -> "test.htm", "/autotest" ->
// "testing/autotest.htm", the last switch wins; "index.htm" without one.
std::string StartPageFromArguments(const std::vector<std::string>& arguments);

}  // namespace lumo::shell
