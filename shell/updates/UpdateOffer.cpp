/*
 * Runs the update dialog as a small state machine driven by button presses and timer ticks.
 * Accepting ends it when the setup is ready, or else starts the download and polls it; both
 * accepting and a forced cancel can first pass through a wait for worker threads. accepted_
 * carries the user's choice over that wait, and Finish closes the dialog for good.
 */
#include "shell/updates/UpdateOffer.h"

#include "shell/updates/DialogTexts.h"
#include "shell/updates/ShellStrings.h"

namespace lumo::shell {

UpdateOffer::UpdateOffer(UpdateOfferModel& model, UpdateOfferView& view, Flags flags)
    : model_(model), view_(view), flags_(flags) {}

std::string UpdateOffer::OkText() const { return ShellString(flags_.setupReady ? 164 : 163); }
std::string UpdateOffer::CancelText() const { return ShellString(flags_.forced ? 165 : 176); }

std::string UpdateOffer::MessageText(const std::string& message) {
  return DoubleAmpersands(message);
}

void UpdateOffer::Start() {
  view_.SetStatus("");
  view_.ShowStatus(false);
  view_.ShowProgress(false);
}

// waiting_ is not cleared again, so both buttons are ignored from here on and the wait timer alone
// ends the dialog.
void UpdateOffer::EnterWaiting() {
  waiting_ = true;
  waitTicks_ = 0;
  view_.ShowProgress(false);
  view_.ShowStatus(true);
  view_.KillTimer(kWaitTimer);
  view_.SetTimer(kWaitTimer, kWaitMs);
}

// The first result wins: ended_ makes later calls return early, so the view gets End once.
void UpdateOffer::Finish(bool ok) {
  if (ended_) return;
  ended_ = true;
  view_.KillTimer(kPollTimer);
  view_.KillTimer(kWaitTimer);
  view_.End(ok);
}

void UpdateOffer::OnOk() {
  if (ended_ || waiting_) return;
  view_.EnableOk(false);
  accepted_ = true;
  if (flags_.setupReady) {
    if (flags_.waitForThreads && model_.RunningThreads() > 0)
      EnterWaiting();
    else
      Finish(true);
    return;
  }
  view_.ShowProgress(true);
  model_.StartDownload();
  view_.SetTimer(kPollTimer, kPollMs);
}

void UpdateOffer::OnCancel() {
  if (ended_ || waiting_) return;
  accepted_ = false;
  view_.KillTimer(kPollTimer);
  for (int round = 0; round < kMaxCancelRounds && model_.CancelAndWait(100); ++round) {
  }
  if (flags_.forced && flags_.waitForThreads && model_.RunningThreads() > 0)
    EnterWaiting();
  else
    Finish(false);
}

void UpdateOffer::OnTimer(int id) {
  if (ended_) return;
  if (id == kPollTimer) {
    // Stopped first and set again only if a download goes on, so no poll is pending while the
    // retry question is open.
    view_.KillTimer(kPollTimer);
    view_.SetProgress(model_.Progress());
    if (model_.IsDownloadRunning(100)) {
      view_.SetTimer(kPollTimer, kPollMs);
      return;
    }
    downloaded_ = model_.IsSetupReady();
    if (downloaded_) {
      if (flags_.waitForThreads && model_.RunningThreads() > 0)
        EnterWaiting();
      else
        Finish(true);
    } else if (view_.AskRetry()) {
      model_.StartDownload();
      view_.SetTimer(kPollTimer, kPollMs);
    } else {
      Finish(false);
    }
  } else if (id == kWaitTimer) {
    view_.KillTimer(kWaitTimer);
    if (model_.RunningThreads() > 0 && ++waitTicks_ <= kMaxWaitTicks) {
      std::string text = ShellString(accepted_ ? 161 : 162);
      for (int i = 0; i < dots_; ++i) text += " .";
      // Cycles through 0, 1, 2 and 3 dots, then starts again at none.
      dots_ = (dots_ + 1) % 4;
      view_.SetStatus(text);
      view_.ShowStatus(true);
      view_.SetTimer(kWaitTimer, kWaitMs);
    } else {
      Finish(accepted_);
    }
  }
}

}  // namespace lumo::shell
