// The extension's view of the page: the current generation (the trusted main frame's script
// context), the private dialog channel through the page's own prompt, and messages to the UI.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>

#include <cstdint>
#include <string>

#include "shell/core/ShellMessages.h"

namespace lumo::shell {

// The context of the trusted start page; null between generations.
JSGlobalContextRef CurrentPageContext();

// Counts generations: it changes whenever a generation starts or ends.
uint64_t CurrentGenerationNumber();

// Sends a message without a reply to the UI process.
void SendToUi(const char* name, GVariant* parameters);

template <typename Message>
void SendToUi(const Message& message) {
  SendToUi(Message::kName, msg::Encode(message));
}

// Asks the UI process through the private prompt channel; "" when there is no page.
std::string AskUi(const std::string& kind, const std::string& payload);

}  // namespace lumo::shell
