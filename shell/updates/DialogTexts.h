// What the alert, confirm and About dialogs show and say, without a display.
#pragma once

#include <optional>
#include <string>

namespace lumo::shell {

enum class DialogIcon { kNone, kInformation, kWarning, kError };

struct MessageLook {
  std::string caption;
  DialogIcon icon = DialogIcon::kNone;
  bool defaultNo = false;
};

// "Alert", with the error icon when the text holds "error" (lower case), else information.
MessageLook AlertLook(const std::string& text);
// "Warning" with the warning icon, or "Confirm" without one.
MessageLook ConfirmLook(bool warning, bool defaultToNo);

// The text as character data of the speech markup (&, <, >, " and ' escaped).
std::string EscapeSpeechMarkup(const std::string& text);
// The spoken forms: the message escaped, "LUMO Study" said as "lumo study".
std::string SpokenAlertPrompt(const std::string& message);
std::string SpokenConfirmPrompt(const std::string& message);

// The spoken confirmation's focus tracking: a button that gains the focus is named once.
class ConfirmFocusSpeech {
 public:
  enum Button { kYes, kNo };
  // What to say when `button` gains the focus ("Yes." or "No."), or nothing for a repeat.
  std::optional<std::string> OnFocus(Button button);

 private:
  Button focused_ = kYes;
};

// Every "&" doubled, so a control that reads "&" as a mnemonic shows it literally.
std::string DoubleAmpersands(const std::string& text);
// The About box's two lines: description, version, then the legal notice ("&" doubled).
std::string AboutVersionText(const std::string& description, const std::string& version,
                             const std::string& legalNotice);
std::string AboutTitle(const std::string& appTitle);

// What "Copy log info to clipboard" copies: the log with its secrets masked; empty when the
// log is empty or missing.
std::string LogTextForClipboard(const std::string& logFilePath);

}  // namespace lumo::shell
