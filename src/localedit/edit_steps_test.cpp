/*
 * Checks StepAfter, the function that maps an event and a session's current step to its next step,
 * or to nullopt where the event does not apply. The table pins single transitions, with step
 * values outside the enum among them. The other tests sweep events or steps for rules that hold
 * across the table: a note moves nothing, nothing returns to D, and only kSavedLocally takes a
 * session out of A.
 */
#include "localedit/edit_steps.h"

#include <gtest/gtest.h>

#include <vector>

namespace Norvi {
namespace {

constexpr int32_t D = LocalEditStep::DOWNLOADING, E = LocalEditStep::EDITING, U = LocalEditStep::UPLOADING,
                  C = LocalEditStep::COMPLETED, A = LocalEditStep::ABORTED;
// Stands in for nullopt in the table. No case may use -1 as its starting step, or a step that
// stayed at -1 would read as refused.
constexpr int32_t kRefused = -1;

// Kept by hand: the sweeps below cover just the events listed here, so a new EditEvent has to be
// added to be checked.
const std::vector<EditEvent> kEvents = {
    EditEvent::kDownloaded,  EditEvent::kDownloadFailed, EditEvent::kCopyChanged, EditEvent::kCopyUnchanged,
    EditEvent::kChangeRefused, EditEvent::kUploaded,    EditEvent::kEditAgain,   EditEvent::kSavedLocally,
    EditEvent::kAborted,     EditEvent::kNote};

TEST(EditStepsTest, Table) {
  struct Case {
    const char* what;
    EditEvent event;
    int32_t from;
    int32_t to;  // kRefused: the change does not apply
  } cases[] = {
      {"the whole copy is edited", EditEvent::kDownloaded, D, E},
      {"a short download leaves the step", EditEvent::kDownloadFailed, D, D},
      {"a changed copy goes back", EditEvent::kCopyChanged, E, U},
      {"an unchanged copy completes", EditEvent::kCopyUnchanged, E, C},
      {"a refused change stays in editing", EditEvent::kChangeRefused, E, E},
      {"a save-back completes", EditEvent::kUploaded, U, C},
      {"a save completes an edited session", EditEvent::kUploaded, E, C},
      {"a cancelled save-back edits again", EditEvent::kEditAgain, U, E},
      {"only an upload is cancelled into an edit", EditEvent::kEditAgain, E, kRefused},
      {"a completed session is not edited again", EditEvent::kEditAgain, C, kRefused},
      {"a save-as here completes", EditEvent::kSavedLocally, U, C},
      {"a watch ends a session completed meanwhile", EditEvent::kCopyChanged, C, U},
      {"a download ends a session completed meanwhile", EditEvent::kDownloaded, C, E},
      {"abort from a download", EditEvent::kAborted, D, A},
      {"abort from an upload", EditEvent::kAborted, U, A},
      {"a download does not revive an aborted session", EditEvent::kDownloaded, A, kRefused},
      {"nor does its failure", EditEvent::kDownloadFailed, A, kRefused},
      {"nor a watch's changed copy", EditEvent::kCopyChanged, A, kRefused},
      {"nor its unchanged copy", EditEvent::kCopyUnchanged, A, kRefused},
      {"nor its refused change", EditEvent::kChangeRefused, A, kRefused},
      {"an upload completed anyway leaves it aborted", EditEvent::kUploaded, A, A},
      {"the user's save-as completes an aborted session", EditEvent::kSavedLocally, A, C},
      {"abort again", EditEvent::kAborted, A, A},
      {"an unknown stored step is edited like EDITING", EditEvent::kCopyChanged, 7, U},
      {"an unknown stored step stays where EDITING would", EditEvent::kChangeRefused, 7, 7},
      {"an unknown stored step is not edited again", EditEvent::kEditAgain, 7, kRefused},
      {"a negative stored step stays too", EditEvent::kNote, -3, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // value_or folds refusal into the compared number: kEditAgain from C gives nullopt, which
    // becomes -1 and matches kRefused.
    EXPECT_EQ(StepAfter(c.event, c.from).value_or(kRefused), c.to);
  }
}

TEST(EditStepsTest, NotesNeverMoveTheStep) {
  // The 9 is a step outside the enum. A refused note fails here too, since nullopt never equals a
  // number.
  for (int32_t from : {D, E, U, C, A, 9}) EXPECT_EQ(StepAfter(EditEvent::kNote, from), from);
}

// DOWNLOADING is where a session starts; no event leads back to it.
TEST(EditStepsTest, NothingGoesBackToDownloading) {
  for (EditEvent event : kEvents) {
    // D is left out as a start because a failed download stays at D. A refusal passes, as nullopt
    // differs from an optional holding D.
    for (int32_t from : {E, U, C, A}) EXPECT_NE(StepAfter(event, from), std::optional<int32_t>(D));
  }
}

// An aborted session stays aborted, or the event does not apply to it; the
// user's save-as alone completes it.
TEST(EditStepsTest, AnAbortedSessionIsLeftOnlyByTheUsersSaveAs) {
  for (EditEvent event : kEvents) {
    const auto to = StepAfter(event, A);
    if (event == EditEvent::kSavedLocally) {
      EXPECT_EQ(to, std::optional<int32_t>(C));
    } else if (to) {
      EXPECT_EQ(*to, A);
    }
  }
}

}  // namespace
}  // namespace Norvi
