#include "shell/ui/Dialogs.h"

#include <cstdlib>
#include <cstring>

namespace lumo::shell {
namespace {

// -1 when dialogs are shown, else the automatic answer.
int AutoAnswer() {
  const char* value = getenv("LUMO_DIALOG_AUTOANSWER");
  if (!value || !*value) return -1;
  return strcmp(value, "yes") == 0 ? 1 : 0;
}

struct Pending {
  DialogAnswer answer;
};

void OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK ||
             response == GTK_RESPONSE_ACCEPT;
  DialogAnswer answer = std::move(pending->answer);
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (answer) answer(yes);
}

}  // namespace

void ShowMessage(GtkWindow* owner, DialogKind kind, const std::string& title,
                 const std::string& text, DialogAnswer answer) {
  int automatic = AutoAnswer();
  if (automatic >= 0) {
    if (answer) answer(automatic == 1 || kind == DialogKind::kAlert || kind == DialogKind::kError);
    return;
  }
  GtkMessageType type = kind == DialogKind::kError ? GTK_MESSAGE_ERROR
                        : kind == DialogKind::kAlert ? GTK_MESSAGE_INFO
                                                     : GTK_MESSAGE_QUESTION;
  GtkButtonsType buttons =
      kind == DialogKind::kAlert || kind == DialogKind::kError ? GTK_BUTTONS_OK : GTK_BUTTONS_YES_NO;
  GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, type, buttons, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), new Pending{std::move(answer)});
  gtk_widget_show(dialog);
}

void ShowAgreement(const std::string& title, const std::string& text, DialogAnswer answer) {
  int automatic = AutoAnswer();
  if (automatic >= 0) {
    if (answer) answer(automatic == 1);
    return;
  }
  GtkWidget* dialog = gtk_dialog_new_with_buttons(title.c_str(), nullptr, GTK_DIALOG_MODAL,
                                                  "I _Agree", GTK_RESPONSE_OK, "Cancel",
                                                  GTK_RESPONSE_CANCEL, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 560, 420);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 10);
  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(heading), "<b>License Agreement:</b>");
  gtk_widget_set_halign(heading, GTK_ALIGN_START);
  std::string prompt = "Please review the license terms before using " + title + ".";
  GtkWidget* promptLabel = gtk_label_new(prompt.c_str());
  gtk_widget_set_halign(promptLabel, GTK_ALIGN_START);
  GtkWidget* frame = gtk_frame_new("License Terms:");
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
  // The text ends at its first zero byte; bytes that are not UTF-8 are shown replaced.
  std::string shown(text.c_str());
  gchar* valid = g_utf8_make_valid(shown.c_str(), -1);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), valid, -1);
  g_free(valid);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  gtk_container_add(GTK_CONTAINER(frame), scroller);
  gtk_widget_set_vexpand(frame, TRUE);
  GtkWidget* footer = gtk_label_new(
      "If you accept the terms of the agreement, click I Agree to continue. You must accept "
      "the agreement to run this application.");
  gtk_label_set_line_wrap(GTK_LABEL(footer), TRUE);
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 2);
  gtk_box_pack_start(GTK_BOX(box), promptLabel, FALSE, FALSE, 2);
  gtk_box_pack_start(GTK_BOX(box), frame, TRUE, TRUE, 4);
  gtk_box_pack_start(GTK_BOX(box), footer, FALSE, FALSE, 2);
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), new Pending{std::move(answer)});
  gtk_widget_show_all(dialog);
}

}  // namespace lumo::shell
