// The update notification dialog's behaviour, apart from its window: the buttons' texts, the
// download poll, the retry question and the waiting animation. The window forwards its button
// presses and timer ticks here and does what the view asks.
#pragma once

#include <string>

namespace lumo::shell {

// What the dialog drives: the updater and the program's worker-thread count.
class UpdateOfferModel {
 public:
  virtual ~UpdateOfferModel() = default;
  virtual void StartDownload() = 0;
  virtual bool IsDownloadRunning(int waitMs) = 0;
  virtual bool IsSetupReady() = 0;
  // True while an updater thread still runs.
  virtual bool CancelAndWait(int waitMs) = 0;
  virtual int Progress() = 0;
  virtual size_t RunningThreads() = 0;
};

// The window side.
class UpdateOfferView {
 public:
  virtual ~UpdateOfferView() = default;
  virtual void SetTimer(int id, int ms) = 0;
  virtual void KillTimer(int id) = 0;
  virtual void EnableOk(bool enabled) = 0;
  virtual void ShowProgress(bool shown) = 0;
  virtual void SetProgress(int percent) = 0;
  virtual void ShowStatus(bool shown) = 0;
  virtual void SetStatus(const std::string& text) = 0;
  // The retry question (string 159); true for Yes.
  virtual bool AskRetry() = 0;
  virtual void End(bool ok) = 0;
};

class UpdateOffer {
 public:
  static constexpr int kPollTimer = 100, kPollMs = 250;
  static constexpr int kWaitTimer = 101, kWaitMs = 500;
  // A worker thread that never ends must not hold the dialog for ever: after this many waiting
  // ticks (one minute) the dialog ends as if the threads had ended.
  static constexpr int kMaxWaitTicks = 120;
  // Rounds of CancelAndWait (100 ms each) before Cancel gives up on a thread that hangs.
  static constexpr int kMaxCancelRounds = 100;

  struct Flags {
    bool forced = false;
    bool setupReady = false;
    bool waitForThreads = true;
  };

  UpdateOffer(UpdateOfferModel& model, UpdateOfferView& view, Flags flags);

  std::string OkText() const;      // "Install" or "Download"
  std::string CancelText() const;  // "Quit" or "Cancel"
  // The message as the static text shows it.
  static std::string MessageText(const std::string& message);

  void Start();  // hides the status and the progress bar
  void OnOk();
  void OnCancel();
  void OnTimer(int id);

  bool downloaded() const { return downloaded_; }
  bool waiting() const { return waiting_; }
  bool ended() const { return ended_; }

 private:
  void EnterWaiting();
  void Finish(bool ok);

  UpdateOfferModel& model_;
  UpdateOfferView& view_;
  Flags flags_;
  bool downloaded_ = false;
  bool accepted_ = false;
  bool waiting_ = false;
  bool ended_ = false;
  int dots_ = 0;
  int waitTicks_ = 0;
};

}  // namespace lumo::shell
