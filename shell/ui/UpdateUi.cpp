/*
 * Styles the header bar from stored colours, and takes an update from the check through the offer
 * to the setup started at exit. A manual check and a 5-second timer both lead to Decide(), which
 * reads the check's result and opens an OfferDialog; the dialog's callback records the outcome in
 * g_update and asks the program to close. FinishUpdatesAtExit() then reads those flags once the
 * main loop is over. The spoken dialogs share g_voice, which SpeakDialogPrompt() sets. Apart from
 * the web process's thread count, which is atomic, the globals have no lock and belong to the UI
 * thread.
 */
#include "shell/ui/UpdateUi.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/Config.h"
#include "foundation/EarlyLog.h"
#include "platform/AppDataLayout.h"
#include "platform/LogPlaces.h"
#include "foundation/Logger.h"
#include "platform/Settings.h"
#include "platform/Speech.h"
#include "shell/updates/DialogTexts.h"
#include "platform/SettingsFile.h"
#include "platform/SystemInfo.h"
#include "port/System.h"
#include "shell/updates/FrameColors.h"
#include "shell/updates/ShellStrings.h"
#include "shell/updates/UpdateOffer.h"
#include "shell/updates/Updater.h"
#include "shell/ui/Dialogs.h"

namespace lumo::shell {
namespace {

// The colours in use, loaded by InitFrameColours and changed by SetFrameColours; ApplyCss turns
// them into the style sheet.
FrameColours g_colours;
// The voice of the last spoken prompt; null until one was spoken, and then neither the button
// names nor the stop call do anything.
TMRVP_Voice* g_voice = nullptr;
GtkCssProvider* g_css = nullptr;

// An empty value counts as not set. When this is true, dialogs are not spoken, a retry is declined
// and automatic checks are not started.
bool Unattended() {
  const char* value = getenv("LUMO_DIALOG_AUTOANSWER");
  return value && *value;
}

// The client's key-value store lives in the web process with the core; this process keeps the
// same names in the user's settings file.
FrameColourStore UiStore() {
  static const char* kKey = "Software/Tallmark/Shell";
  FrameColourStore store;
  store.get = [](const std::string& name, std::string& value) {
    auto found = TMRVP::ReadSetting(kKey, name);
    if (!found) return false;
    value = *found;
    return true;
  };
  store.set = [](const std::string& name, const std::string& value) {
    TMRVP::WriteSetting(kKey, name, value);
  };
  return store;
}

// Replaces the whole content of the one provider, so old rules do not pile up. Before
// InitFrameColours has created the provider there is nothing to load into, and the call does
// nothing.
void ApplyCss() {
  if (!g_css) return;
  gtk_css_provider_load_from_data(g_css, g_colours.HeaderBarCss().c_str(), -1, nullptr);
}

// `busy` spans a manual check from its start until no update is found or the offer has ended. The
// two install flags outlast the offer and make FinishUpdatesAtExit start the setup. While one of
// the three is set, neither the manual nor the automatic check begins another round.
struct UpdateState {
  std::unique_ptr<Updater> updater;
  bool busy = false, installRequested = false, forcedInstall = false;
};
UpdateState g_update;
// Atomic, so the count can be stored and read without a lock.
std::atomic<size_t> g_webProcessThreads{0};
std::function<void()> g_refreshRemoteConfig;

// Creates the updater on first use, with its folders, key file and store, and returns the same one
// afterwards. FinishUpdatesAtExit destroys it, so a call after that would build a new one.
Updater& TheUpdater() {
  if (!g_update.updater) {
    const auto& config = TMRVU_Config();
    Updater::Options o;
    o.updateFolderUrl = UpdateRootSetting() + UpdatePath(config.updateUrlSuffix, config.revId);
    o.setupFolder = TMRVU_GetAppDataFolder() + "Updater/";
    std::string exe = lumo::port::ExecutablePath();
    // The key file lies beside the executable: "/opt/app/shell" gives "/opt/app/update-key.pem".
    // Without a slash rfind gives npos, npos + 1 wraps to 0, and the bare file name is left.
    o.publicKeyFile = exe.substr(0, exe.rfind('/') + 1) + "update-key.pem";
    // GLib returns null when no desktop folder is configured; the home folder is used then.
    const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
    o.desktopFolder = std::string(desktop ? desktop : g_get_home_dir()) + "/";
    o.ownVersion = TMRVP_GetProgramVersion();
    FrameColourStore store = UiStore();
    o.getValue = store.get;
    o.setValue = store.set;
    // The check thread asks; the UI thread passes it on.
    o.refreshRemoteConfig = [] {
      // g_idle_add may be called from any thread and runs the function in the main loop, so
      // g_refreshRemoteConfig is read and called only where it is also set. It may still be empty
      // at that time.
      g_idle_add(
          [](gpointer) -> gboolean {
            if (g_refreshRemoteConfig) g_refreshRemoteConfig();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    };
    g_update.updater = std::make_unique<Updater>(o);
  }
  return *g_update.updater;
}

// Passes the offer's questions on to the shared updater. It looks the updater up on each call and
// keeps no pointer of its own.
class UpdaterModel : public UpdateOfferModel {
 public:
  void StartDownload() override { TheUpdater().StartDownload(); }
  bool IsDownloadRunning(int ms) override { return TheUpdater().IsDownloadRunning(ms); }
  bool IsSetupReady() override { return TheUpdater().IsSetupReady(); }
  bool CancelAndWait(int ms) override { return TheUpdater().CancelAndWait(ms); }
  int Progress() override { return TheUpdater().progress(); }
  size_t RunningThreads() override {
    // Both processes count: 2 threads here and 3 last reported by the web process make 5.
    return TMRVU_RunningThreadsList::Count() + g_webProcessThreads.load();
  }
};

// The offer dialog: GTK widgets driven by UpdateOffer.
class OfferDialog : public UpdateOfferView {
 public:
  using Done = std::function<void(bool ok, bool downloaded)>;
  // Builds all widgets before offer_.Start(), because the view methods the offer calls use them
  // without a null check. The object must be created with new, since End() deletes it.
  OfferDialog(GtkWindow* owner, const std::string& title, const std::string& message,
              UpdateOffer::Flags flags, Done done)
      : offer_(model_, *this, flags), title_(title), done_(std::move(done)) {
    dialog_ = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog_), title.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(dialog_), owner);
    gtk_window_set_modal(GTK_WINDOW(dialog_), TRUE);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog_));
    GtkWidget* frame = gtk_frame_new("Software Update");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    GtkWidget* label = gtk_label_new(message.c_str());  // GTK shows "&" as is
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    progress_ = gtk_progress_bar_new();
    status_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(status_), 0);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), progress_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), status_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(frame), box);
    gtk_box_pack_start(GTK_BOX(area), frame, TRUE, TRUE, 6);
    // The button texts come from the offer, which the initializer list has already built with the
    // flags.
    ok_ = gtk_dialog_add_button(GTK_DIALOG(dialog_), offer_.OkText().c_str(), GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(dialog_), offer_.CancelText().c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK);
    g_signal_connect(dialog_, "response", G_CALLBACK(OnResponse), this);
    // Escape and the window's close button answer Cancel; the offer may go on waiting, so the
    // dialog stays until the offer ends it.
    g_signal_connect(dialog_, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_widget_show_all(dialog_);
    offer_.Start();
    TMRVU_LogMessage("Update offer shown (%s)", flags.forced ? "forced" : "normal");
  }
  // The timers carry a bare pointer to this dialog, so both must be gone before its memory is.
  ~OfferDialog() override {
    KillTimer(UpdateOffer::kPollTimer);
    KillTimer(UpdateOffer::kWaitTimer);
  }

  // Starts a one-shot timer; a running timer with the same id is replaced. The wait for other
  // threads is logged only the first time, however often the timer is set again.
  void SetTimer(int id, int ms) override {
    if (id == UpdateOffer::kWaitTimer && !waitLogged_) {
      waitLogged_ = true;
      TMRVU_LogMessage("Update offer: waiting for %zu running thread(s)", model_.RunningThreads());
    }
    KillTimer(id);
    auto* data = new std::pair<OfferDialog*, int>(this, id);
    // The destroy function frees the pair both after the timer has fired and when KillTimer
    // removes it early.
    Source(id) = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, OnTimer, data, [](gpointer p) {
      delete static_cast<std::pair<OfferDialog*, int>*>(p);
    });
  }
  void KillTimer(int id) override {
    if (Source(id)) g_source_remove(Source(id));
    Source(id) = 0;
  }
  void EnableOk(bool enabled) override { gtk_widget_set_sensitive(ok_, enabled); }
  void ShowProgress(bool shown) override { gtk_widget_set_visible(progress_, shown); }
  void SetProgress(int percent) override {
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), percent / 100.0);
  }
  void ShowStatus(bool shown) override { gtk_widget_set_visible(status_, shown); }
  void SetStatus(const std::string& text) override {
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
  }
  // Runs a nested main loop, so timers and other events go on being handled while the question is
  // open. Closing it without an answer counts as No.
  bool AskRetry() override {
    if (Unattended()) return false;
    GtkWidget* ask =
        gtk_message_dialog_new(GTK_WINDOW(dialog_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_YES_NO, "%s", ShellString(159));
    gtk_window_set_title(GTK_WINDOW(ask), title_.c_str());
    bool yes = gtk_dialog_run(GTK_DIALOG(ask)) == GTK_RESPONSE_YES;
    gtk_widget_destroy(ask);
    return yes;
  }
  // Ends the offer once: the window goes first, then the callback is told the result. The callback
  // and the download flag are taken out into locals, so the last call needs nothing from this
  // object, which the idle function deletes later.
  void End(bool ok) override {
    TMRVU_LogMessage("Update offer ended (%s)", ok ? "accepted" : "declined");
    gtk_widget_destroy(dialog_);
    Done done = std::move(done_);
    bool downloaded = offer_.downloaded();
    // Ended from inside one of our handlers: free ourselves once it has returned.
    g_idle_add(
        [](gpointer p) {
          delete static_cast<OfferDialog*>(p);
          return G_SOURCE_REMOVE;
        },
        this);
    if (done) done(ok, downloaded);
  }

 private:
  // Any id other than kPollTimer shares the wait slot.
  guint& Source(int id) { return id == UpdateOffer::kPollTimer ? poll_ : wait_; }
  static gboolean OnTimer(gpointer p) {
    auto* data = static_cast<std::pair<OfferDialog*, int>*>(p);
    // The id is cleared before the offer is told, because OnTimer may set the same timer again.
    // Clearing it afterwards would lose the new timer's id, and the destructor could then no
    // longer stop it.
    data->first->Source(data->second) = 0;
    data->first->offer_.OnTimer(data->second);
    return G_SOURCE_REMOVE;
  }
  static void OnResponse(GtkDialog*, gint response, gpointer p) {
    auto* self = static_cast<OfferDialog*>(p);
    // Escape and the close button arrive as GTK_RESPONSE_DELETE_EVENT, so whatever is not OK is
    // treated as Cancel.
    if (response == GTK_RESPONSE_OK)
      self->offer_.OnOk();
    else
      self->offer_.OnCancel();
  }

  // Declared before offer_, whose constructor receives it by reference; members are built in this
  // order and destroyed in reverse.
  UpdaterModel model_;
  UpdateOffer offer_;
  std::string title_;
  Done done_;
  GtkWidget* dialog_ = nullptr;
  GtkWidget* ok_ = nullptr;
  GtkWidget* progress_ = nullptr;
  GtkWidget* status_ = nullptr;
  guint poll_ = 0, wait_ = 0;
  bool waitLogged_ = false;
};

// True from the moment an offer is created until its callback runs. The automatic path does not
// set `busy`, so this flag is what keeps a later tick from opening a second offer.
bool g_offerOpen = false;

// Acts on the check's result: not known yet, no update, or an offer. A manual call repeats itself
// until the result is there; an automatic one returns and leaves it to the timer. `owner` is kept
// as a bare pointer across the retries and must stay alive for them.
void Decide(GtkWindow* owner, const std::string& title, std::function<void()> closeProgram,
            bool manual = true) {
  Updater& u = TheUpdater();
  bool forced = false, normal = false;
  std::string version;
  if (!u.GetUpdateInfo(forced, normal, version)) {
    if (!manual) return;  // a later tick looks again
    // Still checking: look again shortly without holding the window.
    auto* again = new std::function<void()>(
        [owner, title, closeProgram] { Decide(owner, title, closeProgram); });
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 100,
        [](gpointer p) {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        again, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return;
  }
  // Nothing to offer: the next check is scheduled and this one's result is reset. Only a manual
  // check says so in a message.
  if (!forced && !normal) {
    u.ScheduleNextCheck(false);
    u.ResetCheck();
    g_update.busy = false;
    if (manual) ShowMessage(owner, DialogKind::kAlert, title, ShellString(149), nullptr);
    return;
  }
  g_offerOpen = true;
  bool ready = u.IsSetupReady();
  // The text depends on urgency and on whether the setup is already here: a normal update still to
  // be downloaded uses 141, a forced one that is ready uses 160.
  int text = forced ? (ready ? 160 : 155) : (ready ? 142 : 141);
  UpdateOffer::Flags flags{forced, ready, true};
  // Nobody keeps the pointer, because the dialog deletes itself after End().
  new OfferDialog(owner, title, FormatShellString(text, title, version), flags,
                  [forced, ready, closeProgram](bool ok, bool downloaded) {
                    Updater& up = TheUpdater();
                    g_update.busy = false;
                    g_offerOpen = false;
                    // A forced update closes the program whatever the answer. The setup is
                    // installed if it was ready and accepted, or if it was downloaded during the
                    // offer: not ready, declined, but downloaded still sets forcedInstall.
                    if (forced) {
                      g_update.forcedInstall = ready ? ok : downloaded;
                      up.ScheduleNextCheck(true);
                      closeProgram();
                    } else if (ok) {
                      g_update.installRequested = true;
                      up.ScheduleNextCheck(!ready);
                      closeProgram();
                    } else {
                      // A declined normal update keeps the program running and resets the check,
                      // so that a later one starts afresh.
                      up.ScheduleNextCheck(false);
                      up.ResetCheck();
                    }
                  });
}

}  // namespace

void SetWebProcessRunningThreads(size_t count) { g_webProcessThreads.store(count); }

void SetRemoteConfigRefresher(std::function<void()> refresh) {
  g_refreshRemoteConfig = std::move(refresh);
}

// Can be called again: the colours are read anew, while the provider is added to the screen only
// once. It applies to the whole screen and therefore to all of this process's windows on it,
// dialogs included.
void InitFrameColours(GtkWidget* window) {
  g_colours.Load(UiStore());
  if (!g_css) {
    g_css = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window),
                                              GTK_STYLE_PROVIDER(g_css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  ApplyCss();
}

void SetFrameColours(const std::vector<uint32_t>& values) {
  // The style sheet is loaded again only when SetColours returns true, which spares GTK a needless
  // restyle.
  if (g_colours.SetColours(values)) ApplyCss();
}

void SaveFrameColours() { g_colours.SaveIfChanged(UiStore()); }

void CheckForUpdatesNow(GtkWindow* owner, const std::string& appTitle,
                        std::function<void()> closeProgram) {
  // One round at a time, and none after an update has been accepted for installation at exit.
  if (g_update.busy || g_update.installRequested || g_update.forcedInstall || g_offerOpen) return;
  Updater& u = TheUpdater();
  g_update.busy = true;
  if (u.IsDownloadRunning(100) && !u.downloadingVersion().empty()) {
    // A download already runs: it is the update; nothing more to show.
    g_update.busy = false;
    return;
  }
  // A check the timer has already started is used as it is; Decide then waits for its result.
  if (!u.checking()) u.StartCheck();
  Decide(owner, appTitle, std::move(closeProgram));
}

void SpeakDialogPrompt(const std::string& markup) {
  if (Unattended() || !TMRVP_IsSpeechAvailable()) return;
  TMRVP_Voice* voice = TMRVP_GetSharedVoice();
  g_voice = voice;
  if (voice) TMRVP_SpeakPrompt(voice, markup);
}

void StopDialogSpeech() {
  if (g_voice) TMRVP_StopSpeaking(g_voice);
}

// Shows the question and returns at once; `answer` is called later from the response handler. In
// unattended runs ShowMessage takes over, without speech.
void ShowSpokenConfirm(GtkWindow* owner, const std::string& caption, const std::string& text,
                       bool defaultNo, std::function<void(bool yes)> answer) {
  if (Unattended()) {
    ShowMessage(owner, DialogKind::kConfirm, caption, text, std::move(answer));
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
  GtkWidget* yes = gtk_dialog_add_button(GTK_DIALOG(dialog), "_Yes", GTK_RESPONSE_YES);
  GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                  defaultNo ? GTK_RESPONSE_NO : GTK_RESPONSE_YES);
  // Shared by the focus and response handlers. The response connection owns it and frees it when
  // the dialog's signal handlers are released.
  struct Context {
    ConfirmFocusSpeech speech;
    std::function<void(bool)> answer;
  };
  auto* context = new Context{{}, std::move(answer)};
  auto onFocus = +[](GtkWidget* button, GdkEvent*, gpointer p) -> gboolean {
    auto* c = static_cast<Context*>(p);
    bool isYes = g_object_get_data(G_OBJECT(button), "lumo-yes") != nullptr;
    auto said = c->speech.OnFocus(isYes ? ConfirmFocusSpeech::kYes : ConfirmFocusSpeech::kNo);
    // OnFocus decides whether the name is said at all; an empty result stays silent.
    if (said && g_voice) TMRVP_SpeakPlainText(g_voice, *said);
    return FALSE;
  };
  g_object_set_data(G_OBJECT(yes), "lumo-yes", GINT_TO_POINTER(1));
  // Both buttons use one handler, told apart by the "lumo-yes" data that only the Yes button
  // carries.
  g_signal_connect(yes, "focus-in-event", G_CALLBACK(onFocus), context);
  g_signal_connect(no, "focus-in-event", G_CALLBACK(onFocus), context);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        auto* c = static_cast<Context*>(p);
        StopDialogSpeech();
        // The speech is stopped and the dialog destroyed before the callback runs, so the callback
        // may open another dialog. Any response but Yes, Escape included, answers No.
        auto answer = std::move(c->answer);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (answer) answer(response == GTK_RESPONSE_YES);
      }),
      context, [](gpointer p, GClosure*) { delete static_cast<Context*>(p); }, GConnectFlags(0));
  // The prompt comes before the window is shown: it sets g_voice, which the focus handler needs
  // when showing the dialog gives a button the focus.
  SpeakDialogPrompt(SpokenConfirmPrompt(text));
  gtk_widget_show_all(dialog);
}

// Shows the box and returns; the response handler does the rest. Copying the log and checking for
// updates leave the box open.
void ShowAboutDialog(GtkWindow* owner, const std::string& appTitle, const std::string& description,
                     const std::string& legalNotice, std::function<void()> closeProgram) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), AboutTitle(appTitle).c_str());
  gtk_window_set_transient_for(GTK_WINDOW(dialog), owner);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // GTK labels show "&" as is; the doubling is for mnemonic-reading controls only.
  std::string text = description + " " + TMRVP_GetProgramVersion() + "\n" + legalNotice;
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), label, TRUE, TRUE,
                     6);
  // GTK's own response ids are negative, so these positive ones cannot collide with them.
  enum { kCopyLog = 1018, kCheck = 1017 };
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Copy log info to clipboard", kCopyLog);
  if (!TheUpdater().UpdatesDisabled())
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Check for Updates", kCheck);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Close", GTK_RESPONSE_CLOSE);
  struct Context {
    std::string title;
    std::function<void()> closeProgram;
  };
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        auto* c = static_cast<Context*>(p);
        if (response == kCopyLog) {
          // The client library logs in the web process: its file is found through the table.
          std::string path = TMUtil::Logger::GetLogFilePath();
          // The logger of this process is asked first; the table of log places is used only when
          // it names no file.
          if (path.empty()) path = TMRVP_GetLogPlace(TMRVP_LogPlace::kClientLog);
          std::string log = LogTextForClipboard(path);
          if (log.empty())
            ShowMessage(GTK_WINDOW(d), DialogKind::kAlert, c->title, ShellString(179), nullptr);
          else if (TMRVP_SetClipboardText(log))
            ShowMessage(GTK_WINDOW(d), DialogKind::kAlert, c->title, ShellString(178), nullptr);
        } else if (response == kCheck) {
          // The About box becomes the owner of the messages and the offer that follow.
          CheckForUpdatesNow(GTK_WINDOW(d), c->title, c->closeProgram);
        } else if (g_update.busy) {
          gdk_display_beep(gtk_widget_get_display(GTK_WIDGET(d)));
        } else {
          gtk_widget_destroy(GTK_WIDGET(d));
        }
      }),
      new Context{appTitle, std::move(closeProgram)},
      [](gpointer p, GClosure*) { delete static_cast<Context*>(p); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

void StartAutomaticUpdateChecks(GtkWindow* window, const std::string& appTitle,
                                std::function<void()> closeProgram) {
  // Unattended runs (and the window tests) never fetch or offer updates on their own.
  if (Unattended() || TheUpdater().UpdatesDisabled()) return;
  struct Context {
    GtkWindow* window;
    std::string title;
    std::function<void()> closeProgram;
  };
  // The timer never removes itself, so `window` must live as long as the main loop runs. The
  // context is freed together with the timer.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 5000,
      +[](gpointer p) -> gboolean {
        auto* c = static_cast<Context*>(p);
        Updater& u = TheUpdater();
        // A tick passes while another round is open or accepted, while the window is hidden, or
        // when no check is due.
        if (g_update.busy || g_update.installRequested || g_update.forcedInstall || g_offerOpen ||
            !gtk_widget_get_visible(GTK_WIDGET(c->window)) || !u.IsCheckDue())
          return G_SOURCE_CONTINUE;
        if (u.IsDownloadRunning(100)) return G_SOURCE_CONTINUE;
        if (!u.checking()) u.StartCheck();
        // With `manual` false an unfinished check shows nothing and starts no 100 ms retry; a
        // later tick asks again.
        Decide(c->window, c->title, c->closeProgram, false);
        return G_SOURCE_CONTINUE;
      },
      new Context{window, appTitle, std::move(closeProgram)},
      [](gpointer p) { delete static_cast<Context*>(p); });
}

// Without an updater there is nothing to stop or install. Otherwise it repeats the cancel for as
// long as CancelAndWait returns true, and only then starts the setup, so no updater thread is
// still at work on it. The updater must still exist for RunSetupIfReady, which is why the reset
// comes last.
void FinishUpdatesAtExit() {
  if (!g_update.updater) return;
  while (g_update.updater->CancelAndWait(100)) {
  }
  if (g_update.installRequested || g_update.forcedInstall) g_update.updater->RunSetupIfReady();
  g_update.updater.reset();
}

}  // namespace lumo::shell
