// Calibration from the operator interface: the calibration menu, the transducer, supply and
// flow-meter dialogues, the shared save question and saved screen, and the monitor branch
// (transducer and flow-meter monitors, charge and discharge rate curves).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/hw_records.h"
#include "ui/json_parse.h"
#include "ui/screens.h"

// ---- Shared save question ("pup009") and saved screen ("scr154") ----
// Active records a calibration changes; "No" puts back only these.
inline constexpr uint32_t CAL_REC_TRANSDUCER(uint16_t adc) { return adc < 8 ? 1u << adc : 0u; }
inline constexpr uint32_t CAL_REC_ALL_BRAKE_XDCR = 0x1F;  // BC, BP, AUX, EM, BCdwn
inline constexpr uint32_t CAL_REC_SUPPLY = 1u << 5;
inline constexpr uint32_t CAL_REC_FLOWMETER = 1u << 8;
inline constexpr uint32_t CAL_REC_MAINTFLOW = 1u << 9;
inline constexpr uint32_t CAL_REC_CHOKE = 1u << 10;

struct CAL_SaveFlow {
  const char* saveFn;     // run by both buttons of "pup009" (and of the failure pop-up "pup009a")
  const char* ventFn;     // run by Continue on "scr154"
  const char* noScreen;   // shown after "No": "pup011" (venting), or "scr143" for the supply
  const char* logPrefix;  // prefix of the save console lines ("" or "UICTRL_SCalSave(): ")
  uint32_t records;       // CAL_REC_* of the records this calibration finalises
};

// Call right before finalising: remembers the active records of flow->records (and whether
// anything else was pending), so that "No" can put exactly those back.
void CAL_BeginPending(const CAL_SaveFlow* flow);
// After a successful finalisation: "TextBox1" := saveFn; returns "pup009".
const UIScreen* CAL_AskSave(const CAL_SaveFlow* flow);
// Body of a save function ("pup009" answer). "Yes": the pending configuration is written
// through the crash-safe file save; on success "TextBox1" := ventFn and "scr154", on failure
// the pop-up "pup009a" (error code in "CalSaveError") whose Yes tries again and No reverts.
// "No": reverts only flow->records and shows noScreen. Anything else: "pup009" again.
const UIScreen* CAL_SaveAnswer(JSONControls* parsed, const CAL_SaveFlow* flow);
// "Yes" alone (for a save question of its own, e.g. the chokes' "pup014"/"pup015").
const UIScreen* CAL_SavePending(const CAL_SaveFlow* flow);
// "No" alone: puts back the records remembered by CAL_BeginPending; other pending changes
// (a daily-test time, another unsaved calibration) stay. 0 or the library's status.
uint16_t CAL_RevertPending(const CAL_SaveFlow* flow);
// The calibration's venting function of "scr154": shows the venting pop-up "pup011".
const UIScreen* CAL_ShowVentPopup();
// The operator's exact "Yes" or "No" (action or menu button): 'Y', 'N' or 0.
char CAL_YesNo(const JSONControls* parsed);

// ---- Test record of a calibration run (one record from its first sample to its end) ----
// Opens the record; the save question's end (saved, No) and the family's quits close it.
void CAL_RecordBegin(const char* title);
// Ends the record this family opened (nothing when none is open).
void CAL_RecordEnd(uint16_t outcome, const char* atStep = nullptr, const char* text = nullptr);

// ---- Start-up ----
// Binds every UI function of the family and installs the graph provider of the renderer.
void CAL_Bind();
// Selectors and working tables to their idle values.
void CAL_Init();
