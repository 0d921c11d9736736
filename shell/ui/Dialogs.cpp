/*
 * Puts up GTK dialogs and hands each result to a callback, which may be empty. Each Show function
 * asks AutoAnswer before it shows anything; with an automatic answer the callback runs before the
 * function returns, so callers must be ready for both orders. Otherwise the callback moves to the
 * heap, the modal dialog starts and the function returns at once; the response handler later takes
 * ownership of that copy and calls it. Message boxes and the agreement share OnResponse and a
 * plain yes or no, while the choosers and the page set-up answer in text that starts with 1 or 0.
 */
#include "shell/ui/Dialogs.h"

#include "shell/core/PrinterSetups.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace lumo::shell {
namespace {

// -1 when dialogs are shown, else the automatic answer.
int AutoAnswer() {
  // The variable is read anew on each call. Unset and empty both mean that dialogs are shown; a
  // value other than exactly "yes", such as "YES" or "1", counts as no.
  const char* value = getenv("LUMO_DIALOG_AUTOANSWER");
  if (!value || !*value) return -1;
  return strcmp(value, "yes") == 0 ? 1 : 0;
}

// Carries the callback through GTK's untyped signal data. It is allocated per dialog, and
// OnResponse deletes it, so a dialog must deliver its response there only once.
struct Pending {
  DialogAnswer answer;
};

void OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Closing the window or pressing Escape arrives as GTK_RESPONSE_DELETE_EVENT and so counts as
  // no, even on a box that has only an OK button.
  bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK ||
             response == GTK_RESPONSE_ACCEPT;
  // The callback is moved out first so that the holder and the dialog are both gone before it
  // runs; it can then open another dialog without this modal one still standing.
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
    // Boxes with only an OK button have nothing to refuse, so they answer yes even when the
    // automatic answer is no.
    if (answer) answer(automatic == 1 || kind == DialogKind::kAlert || kind == DialogKind::kError);
    return;
  }
  GtkMessageType type = kind == DialogKind::kError   ? GTK_MESSAGE_ERROR
                        : kind == DialogKind::kAlert ? GTK_MESSAGE_INFO
                                                     : GTK_MESSAGE_QUESTION;
  GtkButtonsType buttons = kind == DialogKind::kAlert || kind == DialogKind::kError
                               ? GTK_BUTTONS_OK
                               : GTK_BUTTONS_YES_NO;
  // The text goes in through "%s" because GTK takes a printf format here; a percent sign in the
  // message would otherwise be read as a conversion.
  GtkWidget* dialog =
      gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), new Pending{std::move(answer)});
  gtk_widget_show(dialog);
}

namespace {

struct PendingChooser {
  ChooserAnswer answer;
  bool folder = false;
};

// Turns the chooser's response into the answer text. Two chosen files give "1\n/a/x\n/a/y",
// without a newline at the end; a response other than accept gives "0". The unique_ptr keeps the
// callback alive until it has returned.
void OnChooserResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
  std::string answer = "0";
  if (response == GTK_RESPONSE_ACCEPT) {
    answer = "1";
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next) {
      answer += "\n";
      answer += static_cast<char*>(item->data);
    }
    g_slist_free_full(files, g_free);
  }
  // A native chooser is a plain object and not a widget, so the reference taken at its creation is
  // held while it is open and dropped here.
  g_object_unref(dialog);
  if (pending->answer) pending->answer(answer);
}

// Reads pairs of name and patterns, each part closed by '|'. "Pictures|*.png;*.jpg|All|*||" gives
// the parts Pictures, "*.png;*.jpg", All, "*" and an empty one: two filters, with the unpaired
// fifth part ignored. Text after the last '|' is dropped, so a pattern list needs its closing bar.
void AddFilters(GtkFileChooser* chooser, const std::string& filter) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> parts;
  std::string part;
  for (char c : filter) {
    if (c == '|') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, parts[i].c_str());
    // The added semicolon lets the loop find the last pattern like the others; the empty pieces
    // that doubled or trailing semicolons leave are skipped.
    std::string patterns = parts[i + 1] + ";";
    size_t start = 0, end;
    while ((end = patterns.find(';', start)) != std::string::npos) {
      std::string pattern = patterns.substr(start, end - start);
      if (!pattern.empty()) gtk_file_filter_add_pattern(f, pattern.c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, f);
  }
}

}  // namespace

void ShowFolderChooser(GtkWindow* owner, const std::string& initialFolder, const std::string& title,
                       const std::string& prompt, ChooserAnswer answer) {
  // No folder can be picked unattended, so even an automatic yes answers as a cancel.
  if (AutoAnswer() >= 0) {
    if (answer) answer("0");
    return;
  }
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? prompt.c_str() : title.c_str(), owner,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initialFolder.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(OnChooserResponse),
                   (new PendingChooser{std::move(answer), true}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void ShowFileChooser(GtkWindow* owner, int mode, const std::string& title,
                     const std::string& initialFolder, const std::string& filter,
                     const std::string& defaultExtension, const std::string& fileName,
                     ChooserAnswer answer) {
  std::string name = fileName;
  // The extension is given without its dot, and any dot in the name holds it back: "report" with
  // "pdf" becomes "report.pdf", while "report.v2" stays. This comes before the automatic answer so
  // that both paths offer the same name.
  if (mode == 2 && !defaultExtension.empty() && name.find('.') == std::string::npos &&
      !name.empty()) {
    name += "." + defaultExtension;
  }
  if (int automatic = AutoAnswer(); automatic >= 0) {
    // A yes keeps the name a save chooser offers, as a person pressing Save would.
    const bool save = automatic == 1 && mode == 2 && !name.empty() && !initialFolder.empty();
    // Testing save first also guards back(), which must not be called on an empty string.
    // "/home/a" and "/home/a/" both lead to "/home/a/report.pdf".
    const std::string folder =
        save && initialFolder.back() != '/' ? initialFolder + "/" : initialFolder;
    // The open modes have no file to offer and answer "0" even on yes. No overwrite question is
    // asked on this path.
    if (answer) answer(save ? "1\n" + folder + name : "0");
    return;
  }
  GtkFileChooserAction action =
      mode == 2 ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), owner, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_current_folder(chooser, initialFolder.c_str());
  gtk_file_chooser_set_select_multiple(chooser, mode == 1);
  if (mode == 2) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
  }
  AddFilters(chooser, filter);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(OnChooserResponse),
                   (new PendingChooser{std::move(answer), false}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void ShowAgreement(const std::string& title, const std::string& text, DialogAnswer answer) {
  int automatic = AutoAnswer();
  if (automatic >= 0) {
    // Unlike an alert, the agreement must be accepted explicitly, so an automatic no is passed on
    // as a refusal.
    if (answer) answer(automatic == 1);
    return;
  }
  GtkWidget* dialog =
      gtk_dialog_new_with_buttons(title.c_str(), nullptr, GTK_DIALOG_MODAL, "I _Agree",
                                  GTK_RESPONSE_OK, "Cancel", GTK_RESPONSE_CANCEL, nullptr);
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
  // GtkTextBuffer accepts only valid UTF-8. The repaired copy is allocated by GLib and can be
  // freed once the buffer has taken the text.
  gchar* valid = g_utf8_make_valid(shown.c_str(), -1);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), valid, -1);
  g_free(valid);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  gtk_container_add(GTK_CONTAINER(frame), scroller);
  // Together with the expanding pack below, this gives the terms the spare height when the dialog
  // grows; the labels keep their own.
  gtk_widget_set_vexpand(frame, TRUE);
  GtkWidget* footer = gtk_label_new(
      "If you accept the terms of the agreement, click I Agree to continue. You must accept "
      "the agreement to run this application.");
  gtk_label_set_line_wrap(GTK_LABEL(footer), TRUE);
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 2);
  gtk_box_pack_start(GTK_BOX(box), promptLabel, FALSE, FALSE, 2);
  gtk_box_pack_start(GTK_BOX(box), frame, TRUE, TRUE, 4);
  gtk_box_pack_start(GTK_BOX(box), footer, FALSE, FALSE, 2);
  // Only the agree button sends GTK_RESPONSE_OK, so Cancel, Escape and closing the window all
  // reach the callback as no.
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), new Pending{std::move(answer)});
  gtk_widget_show_all(dialog);
}

namespace {

std::string ChoiceText(GtkPageSetup* setup) {
  GtkPaperSize* paper = gtk_page_setup_get_paper_size(setup);
  PageSetupChoice choice;
  choice.paper = gtk_paper_size_get_name(paper);
  // These are the sheet's own measures, which GTK does not swap for landscape; the orientation
  // travels separately in the flag.
  choice.widthPt = gtk_paper_size_get_width(paper, GTK_UNIT_POINTS);
  choice.heightPt = gtk_paper_size_get_height(paper, GTK_UNIT_POINTS);
  GtkPageOrientation orientation = gtk_page_setup_get_orientation(setup);
  // The kept form has a single flag, so a reversed landscape comes back as plain landscape the
  // next time.
  choice.landscape = orientation == GTK_PAGE_ORIENTATION_LANDSCAPE ||
                     orientation == GTK_PAGE_ORIENTATION_REVERSE_LANDSCAPE;
  return "1\n" + PageSetupText(choice);
}

}  // namespace

void ShowPageSetup(GtkWindow* owner, const std::string& printer, const std::string& kept,
                   ChooserAnswer answer) {
  GtkPageSetup* setup = gtk_page_setup_new();
  PageSetupChoice choice;
  // When the kept text does not parse, the set-up stays as GTK created it, with the default paper
  // and portrait.
  if (ParsePageSetupText(kept, choice)) {
    GtkPaperSize* paper =
        gtk_paper_size_new_custom(choice.paper.c_str(), choice.paper.c_str(), choice.widthPt,
                                  choice.heightPt, GTK_UNIT_POINTS);
    gtk_page_setup_set_paper_size(setup, paper);
    gtk_paper_size_free(paper);
    gtk_page_setup_set_orientation(
        setup, choice.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
  }
  int automatic = AutoAnswer();
  if (automatic >= 0) {
    // A yes returns the set-up just built, so the kept choice comes back, or GTK's default where
    // there was none.
    std::string text = automatic == 1 ? ChoiceText(setup) : "0";
    g_object_unref(setup);
    if (answer) answer(text);
    return;
  }
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, printer.c_str());
  // The C callback gets only a pointer, so the function object lives on the heap until the
  // lambda's unique_ptr takes it over.
  auto* pending = new ChooserAnswer(std::move(answer));
  gtk_print_run_page_setup_dialog_async(
      owner, setup, settings,
      [](GtkPageSetup* chosen, gpointer data) {
        std::unique_ptr<ChooserAnswer> done(static_cast<ChooserAnswer*>(data));
        std::string text = chosen ? ChoiceText(chosen) : "0";
        if (chosen) g_object_unref(chosen);
        if (*done) (*done)(text);
      },
      pending);
  g_object_unref(settings);
  g_object_unref(setup);
}

}  // namespace lumo::shell
