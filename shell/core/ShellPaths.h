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

// The test switch "/scenario <file>": the file's path (empty without the switch, or when no path
// follows it), and the arguments without the switch and its path, which go on as the command line.
struct ScenarioSwitch {
  std::string path;
  std::vector<std::string> rest;
};
ScenarioSwitch ScenarioFromArguments(const std::vector<std::string>& arguments);

// The script the start page runs for a scenario: the scenario's text as the body of an async
// function, after a few helpers (sleep, waitFor, click, type, key, text, log) that it may use.
// What the function returns, or the error it throws, is the scenario's result.
std::string ScenarioFunctionBody(const std::string& scenario);

}  // namespace lumo::shell
