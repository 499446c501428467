#include "localedit/edit_steps.h"

namespace Norvi {

namespace {

constexpr int32_t kNo = -1;    // the event does not apply
constexpr int32_t kStay = -2;  // the step stays as it is
constexpr int32_t D = LocalEditStep::DOWNLOADING, E = LocalEditStep::EDITING, U = LocalEditStep::UPLOADING,
                  C = LocalEditStep::COMPLETED, A = LocalEditStep::ABORTED;
constexpr int kSteps = 5;

// By event, then by the step before. An aborted session is done with: a
// watch or a download still running when it was aborted must not bring it
// back, and an upload that completes anyway leaves it aborted; only the
// user's own copy saved elsewhere completes it. A watch never looks at the
// step while it waits, so its end moves a session in any other step.
constexpr int32_t kTable[][kSteps] = {
    //                  DOWNLOADING EDITING UPLOADING COMPLETED ABORTED
    /* kDownloaded */     {E,     E,     E,     E,     kNo},
    /* kDownloadFailed */ {kStay, kStay, kStay, kStay, kNo},
    /* kCopyChanged */    {U,     U,     U,     U,     kNo},
    /* kCopyUnchanged */  {C,     C,     C,     C,     kNo},
    /* kChangeRefused */  {kStay, kStay, kStay, kStay, kNo},
    /* kUploaded */       {C,     C,     C,     C,     kStay},
    /* kEditAgain */      {kNo,   kNo,   E,     kNo,   kNo},
    /* kSavedLocally */   {C,     C,     C,     C,     C},
    /* kAborted */        {A,     A,     A,     A,     A},
    /* kNote */           {kStay, kStay, kStay, kStay, kStay},
};
static_assert(sizeof(kTable) / sizeof(kTable[0]) == static_cast<int>(EditEvent::kNote) + 1,
              "one row per event");
static_assert(D == 0 && E == 1 && U == 2 && C == 3 && A == 4, "columns in step order");

}  // namespace

std::optional<int32_t> StepAfter(EditEvent event, int32_t from) {
  const bool known = from >= 0 && from < kSteps;
  const int32_t to = kTable[static_cast<int>(event)][known ? from : E];
  if (to == kNo) return std::nullopt;
  return to == kStay ? from : to;
}

}  // namespace Norvi
