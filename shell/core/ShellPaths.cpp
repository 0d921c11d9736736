/*
 * Turns command-line switches into a start page name, turns that name into a URL to load, and
 * decides whether a URI points inside the HTML folder. No function keeps state, so results pass by
 * value. MakeStartPageUrl percent-escapes the path, and IsTrustedStartPageUri undoes that escaping
 * before comparing folders. The scenario functions stand apart: one takes the switch out of the
 * arguments, the other wraps scenario text in JavaScript.
 */
#include "shell/core/ShellPaths.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "port/PathInside.h"

namespace lumo::shell {
namespace {

// Slashes stay as separators, while "?", "#", "%" and non-ASCII bytes become percent escapes, so
// they remain part of the file name.
std::string EscapeForUri(const std::string& path) {
  char* escaped = g_uri_escape_string(path.c_str(), "/", FALSE);
  std::string out = escaped ? escaped : "";
  g_free(escaped);
  return out;
}

}  // namespace

bool IsUrl(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  if (!g_ascii_isalpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    // A path such as "a/b:c" fails here at the slash and counts as a file, not a URL.
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string MakeStartPageUrl(const std::string& page, const std::string& programFolder) {
  if (page.empty() || IsUrl(page)) return page;
  std::string path = page;
  std::string query;
  size_t mark = path.find('?');
  if (mark != std::string::npos) {
    query = path.substr(mark);
    path.resize(mark);
  }
  if (path.empty()) return query;
  if (path[0] != '/') path = programFolder + path;
  return "file://" + EscapeForUri(path) + query;
}

bool IsTrustedStartPageUri(const std::string& uri, const std::string& htmlFolder) {
  if (htmlFolder.empty() || uri.compare(0, 5, "file:") != 0) return false;
  // Cut before decoding, so an escaped "%3F" still counts as part of the file name.
  std::string bare = uri.substr(0, uri.find_first_of("?#"));
  GError* error = nullptr;
  gchar* hostname = nullptr;
  gchar* file = g_filename_from_uri(bare.c_str(), &hostname, &error);
  if (error) g_error_free(error);
  // Both GLib strings are copied and freed before the checks that can return early.
  std::string host = hostname ? hostname : "";
  g_free(hostname);
  if (!file) return false;
  std::string path = file;
  g_free(file);
  if (!host.empty() && host != "localhost") return false;
  return lumo::port::IsPathInside(path, htmlFolder);
}

std::string StartPageFromArguments(const std::vector<std::string>& arguments) {
  std::string page = "index.htm";
  for (const auto& argument : arguments) {
    if (argument == "/test") page = "test.htm";
    if (argument == "/autotest") page = "testing/autotest.htm";
  }
  return page;
}

ScenarioSwitch ScenarioFromArguments(const std::vector<std::string>& arguments) {
  ScenarioSwitch out;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "/scenario") {
      // Takes the next argument whatever it looks like; a repeated switch replaces the path.
      // {"/scenario", "a.js", "/test"} gives path "a.js" and rest {"/test"}.
      if (i + 1 < arguments.size()) out.path = arguments[++i];
      continue;
    }
    out.rest.push_back(arguments[i]);
  }
  return out;
}

std::string ScenarioFunctionBody(const std::string& scenario) {
  // Every wait is bounded and names what it waited for, so a failed run says where it stopped.
  static const char kHelpers[] = R"JS(
const steps = [];
const log = (line) => { steps.push(String(line)); };
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const $ = (selector) => document.querySelector(selector);
const text = (selector) => { const n = $(selector); return n ? n.textContent : ''; };
async function waitFor(condition, ms, what) {
  const end = Date.now() + ms;
  for (let first = true;; first = false) {
    let value;
    try { value = condition(); } catch (e) { value = false; }
    if (value) return value;
    // In the program's log, so a run stopped from outside still shows which wait it was in.
    if (first && typeof Lumo !== 'undefined' && Lumo.log) Lumo.log('scenario: waiting up to ' + ms + ' ms for ' + what);
    if (Date.now() > end) {
      throw new Error('waited ' + ms + ' ms for ' + what + '; status: ' + text('#status'));
    }
    await sleep(50);
  }
}
function click(selector) {
  const n = typeof selector === 'string' ? $(selector) : selector;
  if (!n) throw new Error('nothing to click at ' + selector);
  n.focus();
  n.click();
}
function type(selector, value) {
  const n = $(selector);
  if (!n) throw new Error('no field ' + selector);
  n.focus();
  n.value = value;
  n.dispatchEvent(new Event('input', {bubbles: true}));
}
function key(name, options) {
  const target = document.activeElement || document.body;
  const init = Object.assign({key: name, bubbles: true, cancelable: true}, options || {});
  target.dispatchEvent(new KeyboardEvent('keydown', init));
  target.dispatchEvent(new KeyboardEvent('keyup', init));
}
)JS";
  // The text uses await and return at its top level, so it must run as an async function's body.
  // The newline after the scenario keeps a closing "//" comment from swallowing "})();". An
  // undefined result becomes null because JSON.stringify would drop the key.
  return std::string(kHelpers) + "const result = await (async () => {\n" + scenario +
         "\n})();\n"
         "return JSON.stringify({result: result === undefined ? null : result, steps});\n";
}

}  // namespace lumo::shell
