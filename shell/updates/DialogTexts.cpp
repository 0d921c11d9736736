/*
 * Puts together the captions, icons and sentences of the dialogs and returns them as values.
 * Spoken prompts escape the message first and then wrap it in literal silence tags; escaping the
 * finished prompt would turn those tags into text. ConfirmFocusSpeech alone keeps state between
 * calls.
 */
#include "shell/updates/DialogTexts.h"

#include <fstream>
#include <sstream>

#include "platform/LogBundle.h"
#include "shell/updates/ShellStrings.h"

namespace lumo::shell {

namespace {

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so turning "&" into "&&" comes to an end: in
  // "a&b" the match at 1 is replaced and the next search starts at 3. An empty `from` would match
  // for ever, so callers must pass some text.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string SpokenMessage(const std::string& message) {
  return EscapeSpeechMarkup(ReplaceAll(message, "LUMO Study", "lumo study"));
}

}  // namespace

MessageLook AlertLook(const std::string& text) {
  MessageLook look;
  look.caption = "Alert";
  look.icon =
      text.find("error") != std::string::npos ? DialogIcon::kError : DialogIcon::kInformation;
  return look;
}

MessageLook ConfirmLook(bool warning, bool defaultToNo) {
  MessageLook look;
  look.caption = warning ? "Warning" : "Confirm";
  look.icon = warning ? DialogIcon::kWarning : DialogIcon::kNone;
  look.defaultNo = defaultToNo;
  return look;
}

std::string EscapeSpeechMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SpokenAlertPrompt(const std::string& message) {
  return "Alert.<silence msec=\"150\"/> " + SpokenMessage(message) +
         ".<silence msec=\"150\"/> Press Enter to dismiss.";
}

std::string SpokenConfirmPrompt(const std::string& message) {
  return SpokenMessage(message) + ".<silence msec=\"150\"/> Press 'Y' for Yes; 'N' for No.";
}

std::optional<std::string> ConfirmFocusSpeech::OnFocus(Button button) {
  // focused_ starts as kYes, so a first focus on Yes says nothing; the run Yes, No, No, Yes gives
  // nothing, "No.", nothing, "Yes.".
  if (button == focused_) return std::nullopt;
  focused_ = button;
  return std::string(button == kYes ? "Yes." : "No.");
}

std::string DoubleAmpersands(const std::string& text) { return ReplaceAll(text, "&", "&&"); }

std::string AboutVersionText(const std::string& description, const std::string& version,
                             const std::string& legalNotice) {
  return DoubleAmpersands(description + " " + version + "\n" + legalNotice);
}

std::string AboutTitle(const std::string& appTitle) { return FormatShellString(129, appTitle); }

std::string LogTextForClipboard(const std::string& logFilePath) {
  std::ifstream in(logFilePath, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is told by its text: inserting its buffer adds no characters and just sets the
  // failbit on the string stream.
  if (text.str().empty()) return {};
  return TMRVU_MaskSecretsInLog(text.str());
}

}  // namespace lumo::shell
