/*
 * Connects the guided procedures to the operator interface. PROC_Init starts the results store,
 * fills the UI function table and leaves two callbacks with MQTTUI: one prepares the state for an
 * operator session, the other deals with a procedure or open valves left behind when a session
 * ends. The handlers are then reached through their bound names, not through calls from here.
 * Those of the front end, the preliminary tests and the venting sit in the local table; the other
 * families bring their own binders.
 */
#include "procedures/procedures.h"

#include <iterator>

#include "procedures/cal/cal.h"
#include "procedures/dt/dt.h"
#include "procedures/diag/diag.h"
#include "procedures/manops/manops.h"
#include "procedures/sct/sct.h"
#include "procedures/special/spct.h"
#include "procedures/vs/vs.h"
#include "records/records.h"
#include "ui/mqttui.h"
#include "ui/uifunc.h"

namespace {

// The string is the key a handler is bound under and need not resemble the handler's name:
// fn4PConns leads to UICTRL_SCT_BpRestrTstConns_010A. Renaming a handler therefore leaves its
// string as it is.
const UIFunctionBinding kBindings[] = {
    // Single car test front end
    {"fnSingleCarTestPrep", UICTRL_SingleCarTestPrep},
    {"fnLastCarSetup", UICTRL_LastCarSetup},
    {"fnResetCarInfo", UICTRL_ResetCarInfo},
    {"fnCarInfoSpecialCarSetup", UICTRL_CarInfoSpecialCarSetup_002},
    {"fnSpicialCarSetupBack", UICTRL_SCT_SpecialCarSetupBack_002A},
    {"fnSpecialCarSave", UICTRL_SCT_SpecialCarSave_002A},
    {"fnCarInfoSubmit", UICTRL_SCT_CarInfoSubmit_002},
    {"fnCarInfoMainMenu", UICTRL_SCT_CarInfoMainMenu_002},
    {"fnCarSetupMainMenu", UICTRL_SCT_CarSetupMainMenu_003},
    {"fnCarSetupCnfm", UICTRL_SCT_CarSetupCnfm_003},
    {"fnTestPrepSubmit", UICTRL_SCT_TestPrepSubmit_004},
    {"fnSCTPrelimInspCnfm", UICTRL_SCT_PrelimInspCnfm_005},
    {"fnSCTGenInspCont", UICTRL_SCT_GenInspCont_006},
    {"fnSCTHandBrkTstCnfm", UICTRL_SCT_HandBrkTstCnfm_007},
    {"fnSCTHandBrkTstInstCont", UICTRL_SCT_HandBrkTstInstCont_008},
    {"fnSCTTstSetUpCnfm", UICTRL_SCT_TstSetUpCnfm_009},
    {"fnSCTSelError", UICTRL_SCTSelError},
    {"fnSCTRetryOpt1", UICTRL_SCTRetryOpt1},
    {"fnSCTRetryOpt2", UICTRL_SCTRetryOpt2},
    {"fnSCTWarning", UICTRL_SCTWarning},
    {"fnSCTTestRetry", UICTRL_SCTTestRetry},
    {"fnSCTTestFail", UICTRL_SCTTestFail},
    {"fnSCTTestsPass", UICTRL_SCTTestsPass},
    {"fnSCTQuit", UICTRL_SCTQuit},
    {"fnSCTBpRestTstStart", UICTRL_SCTBpRestTstStart},
    {"fnSCTTestPrepQuit", UICTRL_SCT_TestPrepQuit_004},
    {"fnSCTPrelimInspQuit", UICTRL_SCT_PrelimInspQuit_005},
    {"fnSCTGenInspQuit", UICTRL_SCT_GenInspQuit_006},
    {"fnSCTHandBrkTstQuit", UICTRL_SCT_HandBrkTstQuit_007},
    {"fnSCTHandBrkTstInstQuit", UICTRL_SCT_HandBrkTstInstQuit_008},
    {"fnSCTTstSetUpQuit", UICTRL_SCT_TstSetUpQuit_009},
    // Preliminary tests and system charge
    {"fn4PConns", UICTRL_SCT_BpRestrTstConns_010A},
    {"fnSCTBpRestrTstFailCont", UICTRL_SCT_BpRestrTstFailCont_011},
    {"fnFlowThruTstCnfm", UICTRL_SCT_FlowThruTstCnfm_012},
    {"fnsFlowThruTstFailCnfm", UICTRL_SCT_FlowThruTstFailCnfm_134},
    {"fnAppDummyCouplingCont", UICTRL_SCT_AppDummyCouplingCont_013},
    {"fnPrelimChrgTstFailCont", UICTRL_SCT_PrelimChrgTstFailCont_015},
    {"fnPrelimChrgTstFail2Cont", UICTRL_SCT_PrelimChrgTstFail2Cont_086},
    {"fn4PSysChrgCnfm", UICTRL_SCT_SysChrgCnfm_016},
    {"fnSysChrgSysLkgFailCont", UICTRL_SCT_SysChrgSysLkgFailCont_017},
    {"fnSysChrgQuit", UICTRL_SCT_SysChrgQuit_016},
    {"fn4PBpRestrTst1Quit", UICTRL_SCT_BpRestrTst1Quit_010A},
    {"fn4PBpRestrTst2Quit", UICTRL_SCT_BpRestrTst2Quit_010B},
    {"fn4PBpRestTstFailQuit", UICTRL_SCT_BpRestrTstFailQuit_011},
    {"fnPrelimChrgTst1Quit", UICTRL_SCT_PrelimChrgTst1Quit_014A},
    {"fnPrelimChrgTst2Quit", UICTRL_SCT_PrelimChrgTst2Quit_014B},
    {"fnPrelimChrgTstFailQuit", UICTRL_SCT_PrelimChrgTstFailQuit_015},
    {"fnSysChrgSysLkgQuit", UICTRL_SCT_SysChrgSysLkgQuit_017},
    // Vent system
    {"fnScr137VS4P", UICTRL_VS_4PVenting_Scr137},
    {"fnScr138VS4PVentAck", UICTRL_VS_4PVentingAck_Scr138},
    {"fnScr138VS4PVentQuit", UICTRL_VS_4PVentingQuit_Scr138},
    {"fnPup011VSBlkgPlt", UICTRL_VS_BlkgPlt_Scr138},
    {"fnScr179VSClsVlvRet", UICTRL_VS_ClsVlvRet_Scr179},
    {"fnScr179SysVentFailQuit", UICTRL_VS_SysVentFailQuit_Scr179},
    {"fnPup008VSClsVlvRetMain", UICTRL_VS_ClsVlvRetMain_Pup008},
};

}  // namespace

// Kept apart from the binding, which start-up does once, because this part belongs to the start of
// an operator session.
void PROC_SessionStart() {
  SCT_Init();
  VS_Init();
  DIAG_Init();
}

void PROC_BindFunctions() {
  // The count comes from the array itself, so a new row is bound without changing a number here.
  UIFunction_Bind(kBindings, std::size(kBindings));
  SCT_BindContinuation();
  SCT_BindManualRelease();
  SCT_BindAppSens();
  SCT_BindRelSens();
  SCT_BindSrvStab();
  SCT_BindRetainer();
  SCT_BindEmergency();
  SCT_BindDisconnect();
  SCT_BindRecords();
  CAL_Bind();
  DT_Bind();
  DIAG_BindFunctions();
  MO_BindFunctions();
  SPCT_BindFunctions();
}

void PROC_Init() {
  // The results store runs before the first test can begin.
  RESULTS_Init();
  PROC_BindFunctions();
  // Only the function's address is handed over; the init calls inside it do not run at this point.
  MQTTUI_AddStartHook(PROC_SessionStart);
  // The handler returns nullptr when no procedure runs and no valve in VS_ALL_VALVES is open, or
  // while a venting is running. Otherwise it stops the work, closes the valves and returns
  // pupSessionEnded. Valves found open with no procedure running are closed even if wVentingType
  // is nonzero.
  MQTTUI_SetSessionEndHook(PROC_SessionEnded);
}
