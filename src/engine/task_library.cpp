// The task library. Each record reads like the recipe it encodes:
//   At(slot, condition, result, [control,] follow-up, "description")
// with conditions such as User(), Ms(250), Above(BP, 40.00), AboveT(BP, -0.01) (relative to
// the list target T), AboveTarget(BP) and FlowAbove(250). Regular families are generated
// from their member tables.
#include "engine/task_library.h"

#include <initializer_list>

namespace {

// ---- Valves ----
constexpr uint64_t BCC = 1u << 0, BCE = 1u << 1, B1 = 1u << 2, E3 = 1u << 3, E5 = 1u << 4, B2 = 1u << 5,
                   E2 = 1u << 6, V4P = 1u << 7, P1 = 1u << 8, P2 = 1u << 9, B3 = 1u << 10, E8 = 1u << 11,
                   F = 1u << 12, E7 = 1u << 13, CBP = 1u << 14;

// ---- Channels of pressure terminators ----
struct Channels {
  // The bits go unchanged into dwItems of a pressure terminator. The wrapper type keeps a valve
  // mask from being passed as a channel by mistake, since both are plain bit sets and BC and BCC
  // even share the value 1.
  uint64_t bits;
};
constexpr Channels BC{0x1}, BP{0x2}, NoChannel{0};

// Hundredths of a psi, rounded: 80.10 is 8010, -0.01 is -1.
constexpr int64_t Psi(double psi) { return static_cast<int64_t>(psi * 100.0 + (psi >= 0 ? 0.5 : -0.5)); }
// Yields list targets in hundredths, so 80.10 becomes 8010. The value must be non-negative and
// below 655.35 psi, because the result has 16 bits and 65535 is taken by the user target.
constexpr uint16_t Target(double psi) { return static_cast<uint16_t>(Psi(psi)); }
constexpr uint16_t UserTarget = ENG_USER_TARGET;
// For lists whose tasks compare with absolute pressures, wait for delays or end on a user request.
// A list holding AboveT, BelowT or AboveTarget conditions needs a real target instead.
constexpr uint16_t NoTarget = 0;

// ---- Conditions ----
struct Cond {
  uint16_t type;
  uint64_t items;
  // The unit depends on the type: hundredths of a psi for pressures and offsets, milliseconds for
  // Ms, and cim exactly as given for FlowAbove.
  int64_t value;
  uint64_t holdoff = 0;
  // Changes a copy and returns it, so a hold-off can be chained onto any condition inside a
  // constant expression, as in AboveT(BP, +0.30).HoldOff(2000).
  constexpr Cond HoldOff(uint64_t ms) const {
    Cond c = *this;
    c.holdoff = ms;
    return c;
  }
};
constexpr Cond User() { return {ENG_TERMTYPE_USER, 0, 0}; }
constexpr Cond Ms(int64_t ms) { return {ENG_TERMTYPE_TIMEOUT, 0, ms}; }
constexpr Cond Above(Channels c, double psi) { return {ENG_TERMTYPE_HIPSI, c.bits, Psi(psi)}; }
constexpr Cond Below(Channels c, double psi) { return {ENG_TERMTYPE_LOWPSI, c.bits, Psi(psi)}; }
constexpr Cond AboveT(Channels c, double offset) { return {ENG_TERMTYPE_HIPSIRELATIVE, c.bits, Psi(offset)}; }
constexpr Cond BelowT(Channels c, double offset) { return {ENG_TERMTYPE_LOWPSIRELATIVE, c.bits, Psi(offset)}; }
// The value stays 0 because this condition compares with the target itself and has no offset to
// carry.
constexpr Cond AboveTarget(Channels c) { return {ENG_TERMTYPE_HIPSITARGET, c.bits, 0}; }
constexpr Cond FlowAbove(int64_t cim) { return {ENG_TERMTYPE_HIFLOW, 0, cim}; }

// ---- Results, controls, follow-ups ----
constexpr uint16_t Success = ENG_TASKSTATE_SUCCESS, Fail = ENG_TASKSTATE_FAIL, Reproc = ENG_TASKSTATE_REPROC;
constexpr uint16_t CloseAll = ENG_TERMCTRL_CLOSEALL, CloseMain = ENG_TERMCTRL_CLOSEMAIN,
                   CloseP2 = ENG_TERMCTRL_CLOSEP2;

// Says where control goes once a terminator has fired. Only Jump fills in the task pointer; the
// other follow-ups leave it null and find their way by list position or by the return stack.
struct Follow {
  uint16_t op;
  uint16_t opParam;
  const ENG_TASK* jump = nullptr;
};
constexpr Follow Stop{ENG_TERMOP_TERMINATE, 0};
constexpr Follow Restart{ENG_TERMOP_REPROCESS, ENG_OPPARAM_DEFAULT};
constexpr Follow Next{ENG_TERMOP_NEXTTASK, ENG_OPPARAM_DEFAULT};
constexpr Follow Prev{ENG_TERMOP_PREVTASK, ENG_OPPARAM_DEFAULT};
constexpr Follow PopBack{ENG_TERMOP_POPTASK, ENG_OPPARAM_DEFAULT};
// Only the address of the task is kept, so a recipe may jump to a task that is defined further
// down. The parameter must be a library constant, never a temporary.
constexpr Follow Jump(const ENG_TASK& t) { return {ENG_TERMOP_JUMPTASK, ENG_OPPARAM_DEFAULT, &t}; }

// Pairs a terminator with its place in the task, so a recipe can leave gaps and number its slots
// on purpose.
struct Slot {
  size_t idx;
  ENG_TERMINATOR term;
};
// Flattens the condition and the follow-up into one terminator record. The task builder uses idx
// to place it; the index is not stored in the record itself.
constexpr Slot At(size_t idx, Cond c, uint16_t result, uint16_t ctrl, Follow f, const char* descr) {
  ENG_TERMINATOR t{};
  t.pszDescr = descr;
  t.wType = c.type;
  t.wResult = result;
  t.dwItems = c.items;
  t.lValue = c.value;
  t.dwHoldoffMS = c.holdoff;
  t.wCtrl = ctrl;
  t.wOp = f.op;
  t.wOpParam = f.opParam;
  t.pJumpTask = f.jump;
  return {idx, t};
}
constexpr Slot At(size_t idx, Cond c, uint16_t result, Follow f, const char* descr) {
  return At(idx, c, result, ENG_TERMCTRL_NOACTION, f, descr);
}
// Takes slot 0, so a task that uses it must number its other terminators from 1. It counts as a
// success and closes the main valves by default; the regulated charge steps spell out their own
// cancel because they report a failure and close all valves.
constexpr Slot UserCancel(uint16_t ctrl = CloseMain) { return At(0, User(), Success, ctrl, Stop, "User Cancel"); }

// ---- Operations ----
constexpr ENG_TASKOP SetMain(uint64_t v) { return {ENG_OPTYPE_VALVESET, 0, v}; }
constexpr ENG_TASKOP Open(uint64_t v) { return {ENG_OPTYPE_VALVEOPEN, 0, v}; }
constexpr ENG_TASKOP Close(uint64_t v) { return {ENG_OPTYPE_VALVECLOSE, 0, v}; }
// The main set 0x3F7F leaves out V4P (bit 7) and CBP (bit 14), so this operation does not touch
// those two. Keeping B1 and B2 (0x24) gives a close set of 0x3F5B.
constexpr ENG_TASKOP CloseMainExcept(uint64_t keep) { return Close(ENG_MAIN_VALVES & ~keep); }
// Recipes give milliseconds while the operation record holds microseconds: a 25 ms pulse is stored
// as 25000.
constexpr ENG_TASKOP PulseMs(uint64_t v, uint64_t ms) { return {ENG_OPTYPE_VALVEPULSE, ms * 1000, v}; }

// Builds a complete task at compile time from its operations and terminators. Whatever the recipe
// does not mention keeps the record defaults, so spare operations and terminators have type NONE.
constexpr ENG_TASK Task(const char* descr, uint16_t context, std::initializer_list<ENG_TASKOP> ops,
                        std::initializer_list<Slot> terms) {
  ENG_TASK t{};
  t.bDefined = 1;
  t.wContext = context;
  t.wKind = 0;
  t.pszDescr = descr;
  size_t i = 0;
  // Operations are stored in the order written, and recipes rely on it: those that close a group
  // and then open a valve from it would end with that valve shut if the two were swapped.
  for (const ENG_TASKOP& op : ops) t.sOps[i++] = op;  // more than six does not compile
  // Each terminator goes to the slot it names, not to the next free one. Two entries with the same
  // index would leave only the later one, and an index of 24 or more does not compile.
  for (const Slot& s : terms) t.sTerms[s.idx] = s.term;
  return t;
}

// Entries are filled from the front and the rest stay null. The same task may appear more than
// once, as the BCC pulse does in the retainer list. More than 32 entries do not compile.
constexpr ENG_TASKLIST List(const char* descr, uint16_t target, std::initializer_list<const ENG_TASK*> tasks) {
  ENG_TASKLIST l{};
  l.pszDescr = descr;
  l.wTargetPSI = target;
  size_t i = 0;
  for (const ENG_TASK* t : tasks) l.pTasks[i++] = t;
  return l;
}

// A family member is generated from the row of its member table that names it; a task
// without a row does not compile.
template <typename Row, size_t N>
constexpr const Row& RowOf(const Row (&table)[N], const ENG_TASK* self) {
  // Compares addresses only. The task is still being initialized while this runs, so its fields
  // must not be read through self.
  for (const Row& r : table) {
    if (r.self == self) return r;
  }
  throw "family member without a row";  // reached only at compile time, where it is an error
}
// Passes the new constant's own address to its maker. That is valid inside its initializer because
// the address of a static object is known before its value is.
#define ZANTH_FAMILY_MEMBER(maker, name) constexpr ENG_TASK name = maker(&name);

// ==== Hold corrections ====
enum class Correction { Open, OpenWithCancel, Pulse };
struct HoldCorrectionRow {
  const ENG_TASK* self;
  const char* descr;
  uint16_t context;
  Correction kind;
  uint64_t valve;
  uint64_t pulseMs;
  // Wait before control returns to the task that jumped here. In each pulse row it is longer than
  // the pulse, for example 150 ms against 200 and 300 ms against 400, so the valve has closed
  // before the pressure is judged again.
  int64_t delayMs;
  const char* delayDescr;
};
// Rows are found by task address, so their order carries no meaning here. The order in which
// corrections are tried is set by the slots of the hold task.
constexpr HoldCorrectionRow kHoldCorrections[] = {
    {&sTask_VentE2_Legacy, "Vent E2", 2, Correction::Open, E2, 0, 10, "Vent Delay"},
    {&sTask_VentE3_Legacy, "Vent E3", 2, Correction::Open, E3, 0, 10, "Vent Delay"},
    {&sTask_VentE5_Legacy, "Vent E5", 2, Correction::Open, E5, 0, 10, "Vent Delay"},
    {&sTask_VentE7_Legacy, "Vent E7", 2, Correction::Open, E7, 0, 10, "Vent Delay"},
    {&sTask_VentE8_Legacy, "Vent E8", 2, Correction::Open, E8, 0, 10, "Vent Delay"},
    {&sTask_ChargeP1_Legacy, "Charge P1", 1, Correction::Open, P1, 0, 10, "Charge Delay"},
    {&sTask_ChargeP2_Legacy, "Charge P2", 1, Correction::OpenWithCancel, P2, 0, 10, "Charge Delay"},
    {&sTask_PulseE2_25ms_Legacy, "Pulse E2 25ms", 8, Correction::Pulse, E2, 25, 200, "Pulse Delay"},
    {&sTask_PulseE2_50ms_Legacy, "Pulse E2 50ms", 8, Correction::Pulse, E2, 50, 200, "Pulse Delay"},
    {&sTask_PulseE2_100ms_Legacy, "Pulse E2 100ms", 8, Correction::Pulse, E2, 100, 200, "Pulse Delay"},
    {&sTask_PulseE7_25ms_Legacy, "Pulse E7 25ms", 8, Correction::Pulse, E7, 25, 200, "Pulse Delay"},
    {&sTask_PulseE7_50ms_Legacy, "Pulse E7 50ms", 8, Correction::Pulse, E7, 50, 200, "Pulse Delay"},
    {&sTask_PulseE7_100ms_Legacy, "Pulse E7 100ms", 8, Correction::Pulse, E7, 100, 200, "Pulse Delay"},
    {&sTask_PulseE8_25ms_Legacy, "Pulse E8 25ms", 8, Correction::Pulse, E8, 25, 200, "Pulse Delay"},
    {&sTask_PulseE8_50ms_Legacy, "Pulse E8 50ms", 8, Correction::Pulse, E8, 50, 200, "Pulse Delay"},
    {&sTask_PulseE8_100ms_Legacy, "Pulse E8 100ms", 8, Correction::Pulse, E8, 100, 200, "Pulse Delay"},
    {&sTask_PulseP2_50ms_Legacy, "Pulse P2 50ms", 8, Correction::Pulse, P2, 50, 200, "Pulse Delay"},
    {&sTask_PulseP2_75ms_Legacy, "Pulse P2 75ms", 8, Correction::Pulse, P2, 75, 200, "Pulse Delay"},
    {&sTask_PulseP2_100ms_Legacy, "Pulse P2 100ms", 8, Correction::Pulse, P2, 100, 200, "Pulse Delay"},
    {&sTask_PulseP2_150ms_Legacy, "Pulse P2 150ms", 8, Correction::Pulse, P2, 150, 200, "Pulse Delay"},
    {&sTask_PulseP2_200ms_Legacy, "Pulse P2 200ms", 8, Correction::Pulse, P2, 200, 300, "Pulse Delay"},
    {&sTask_PulseP2_300ms_Legacy, "Pulse P2 300ms", 8, Correction::Pulse, P2, 300, 400, "Pulse Delay"},
};

// Builds one correction from its row. All three kinds keep B1 and B2 out of the close set and
// finish by popping back to the task that jumped here, so a correction can serve several callers.
constexpr ENG_TASK HoldCorrection(const ENG_TASK* self) {
  const HoldCorrectionRow& r = RowOf(kHoldCorrections, self);
  switch (r.kind) {
    case Correction::Open:
      // The chosen valve is left out of the close set, so if the previous round left it open it
      // stays open instead of shutting and reopening. Nothing here closes it before the pop: it
      // goes on flowing until a later correction or a control closes it.
      return Task(r.descr, r.context, {CloseMainExcept(B1 | B2 | r.valve), Open(r.valve)},
                  {At(0, Ms(r.delayMs), Success, PopBack, r.delayDescr)});
    case Correction::OpenWithCancel:
      // The same valve handling with a user cancel in slot 0, which moves the delay to slot 1.
      return Task(r.descr, r.context, {CloseMainExcept(B1 | B2 | r.valve), Open(r.valve)},
                  {UserCancel(), At(1, Ms(r.delayMs), Success, PopBack, r.delayDescr)});
    case Correction::Pulse:
      break;
  }
  // Closes the other main valves first, including one that an earlier Open correction left
  // flowing, so the measured pulse is the only charge or vent at work apart from what passes B1
  // and B2.
  return Task(r.descr, r.context, {CloseMainExcept(B1 | B2), PulseMs(r.valve, r.pulseMs)},
              {At(0, Ms(r.delayMs), Success, PopBack, r.delayDescr)});
}

// ==== Pulsed-flow steps: the deficit that picks each P2 width ====
struct PulsedFlowRow {
  const ENG_TASK* self;
  const char* descr;
  uint64_t widthMs;
  double deficitOffset;  // the maintain task jumps here when BP < T + offset
  const char* slotDescr;
};
// Row order matters: the rows run from the largest deficit to the smallest and become consecutive
// terminator slots. A new row belongs at its place by deficit, with a wider pulse for a larger
// deficit.
constexpr PulsedFlowRow kPulsedFlowSteps[] = {
    {&sTask_PfPulseP2_960ms, "Pulse P2 960ms", 960, -0.60, "BP -0.60psi"},
    {&sTask_PfPulseP2_900ms, "Pulse P2 900ms", 900, -0.58, "BP -0.58psi"},
    {&sTask_PfPulseP2_800ms, "Pulse P2 800ms", 800, -0.56, "BP -0.56psi"},
    {&sTask_PfPulseP2_750ms, "Pulse P2 750ms", 750, -0.54, "BP -0.54psi"},
    {&sTask_PfPulseP2_700ms, "Pulse P2 700ms", 700, -0.52, "BP -0.52psi"},
    {&sTask_PfPulseP2_650ms, "Pulse P2 650ms", 650, -0.50, "BP -0.50psi"},
    {&sTask_PfPulseP2_600ms, "Pulse P2 600ms", 600, -0.48, "BP -0.48psi"},
    {&sTask_PfPulseP2_550ms, "Pulse P2 550ms", 550, -0.45, "BP -0.45psi"},
    {&sTask_PfPulseP2_500ms, "Pulse P2 500ms", 500, -0.41, "BP -0.41psi"},
    {&sTask_PfPulseP2_450ms, "Pulse P2 450ms", 450, -0.37, "BP -0.37psi"},
    {&sTask_PfPulseP2_400ms, "Pulse P2 400ms", 400, -0.33, "BP -0.33psi"},
    {&sTask_PfPulseP2_350ms, "Pulse P2 350ms", 350, -0.28, "BP -0.28psi"},
    {&sTask_PfPulseP2_300ms, "Pulse P2 300ms", 300, -0.23, "BP -0.23psi"},
    {&sTask_PfPulseP2_250ms, "Pulse P2 250ms", 250, -0.15, "BP -0.14psi"},
    {&sTask_PfPulseP2_200ms, "Pulse P2 200ms", 200, -0.12, "BP -0.12psi"},
    {&sTask_PfPulseP2_150ms, "Pulse P2 150ms", 150, -0.10, "BP -0.10psi"},
    {&sTask_PfPulseP2_120ms, "Pulse P2 120ms", 120, -0.07, "BP -0.07psi"},
};
// Slots 0 to 2 hold the cancel and the two failure limits. The 17 rows therefore fill slots 3 to
// 19, and slot 20 is the fallback. One more row would overwrite that fallback unless it is moved
// up.
constexpr size_t kFirstPulsedFlowSlot = 3;

// Builds one pulse step of the flow measurement. The wait grows with the pulse, so 1000 ms remain
// after the valve closes whatever the width: the 960 ms step lasts 1960 ms and the 120 ms step
// 1120 ms.
constexpr ENG_TASK PulsedFlowPulse(const ENG_TASK* self) {
  const PulsedFlowRow& r = RowOf(kPulsedFlowSteps, self);
  // The close comes first and the pulse second, so the width is held in the second operation, as
  // 960000 microseconds for the widest step. The no-pulse task leaves that operation empty.
  return Task(r.descr, 10, {CloseMainExcept(B1 | B2), PulseMs(P2, r.widthMs)},
              {At(0, Ms(static_cast<int64_t>(1000 + r.widthMs)), Success, PopBack, "Pulse Delay")});
}

// Builds the deciding task of the flow measurement. It starts from the fixed slots and then adds
// one jump per row of the step table, so the table is the single place where widths and deficits
// are paired.
constexpr ENG_TASK PulsedFlowMaintain() {
  // Both limits in slots 1 and 2 fail with all valves closed, so the measurement already ends at
  // 1.50 psi below the target. The 0 ms timeout in slot 20 is the catch-all for a pressure that
  // needs no pulse.
  ENG_TASK t = Task("Pulse P2 to maintain target PSI, measure flow, fail at -5psi", 4, {CloseMainExcept(B1 | B2)},
                    {At(0, User(), Success, CloseAll, Stop, "User Cancel"),
                     At(1, BelowT(BP, -5.00), Fail, CloseAll, Stop, "BP -5.0psi"),
                     At(2, BelowT(BP, -1.50), Fail, CloseAll, Stop, "BP -1.5psi"),
                     At(20, Ms(0), Success, Jump(sTask_PfPulseP2_NoPulse), "No Change")});
  size_t slot = kFirstPulsedFlowSlot;
  for (const PulsedFlowRow& r : kPulsedFlowSteps) {
    // With a target of 80.00 and BP at 79.65 the deficit is 0.35. That misses the -0.37 row and
    // meets the -0.33 row, which sits in slot 13 and gives 400 ms. The smaller deficits in slots
    // 14 to 19 are met too, which is why the larger ones must come first.
    t.sTerms[slot] = At(slot, BelowT(BP, r.deficitOffset), Success, Jump(*r.self), r.slotDescr).term;
    ++slot;
  }
  return t;
}

// ==== Choke discharges ====
struct DischargeRow {
  const ENG_TASK* self;
  const char* descr;
  uint64_t valve;
  double endPsi;
};
// Several rows share a description, so the text alone does not identify the task; the valve and
// end pressure do.
constexpr DischargeRow kDischarges[] = {
    {&sTask_Discharge80PSI_E2, "Choke Discharge to 80 PSI", E2, 80.00},
    {&sTask_Discharge10PSI_E2, "Choke Discharge to 10 PSI", E2, 10.00},
    {&sTask_Discharge80PSI_E3, "Choke Discharge to 80 PSI", E3, 80.00},
    {&sTask_Discharge60PSI_E3, "Choke Discharge to 60 PSI", E3, 60.00},
    {&sTask_Discharge80PSI_E5, "Choke Discharge to 80 PSI", E5, 80.00},
    {&sTask_Discharge10PSI_E5, "Choke Discharge to 10 PSI", E5, 10.00},
    {&sTask_Discharge80PSI_E7, "Choke Discharge to 80 PSI", E7, 80.00},
    {&sTask_Discharge10PSI_E7, "Choke Discharge to 10 PSI", E7, 10.00},
    {&sTask_Discharge80PSI_E8, "Choke Discharge to 80 PSI", E8, 80.00},
    {&sTask_Discharge60PSI_E8, "Choke Discharge to 60 PSI", E8, 60.00},
};

// Opens the valve without closing others, so a list puts sTask_CloseMainValves in front. Reaching
// the end pressure moves on without a valve action, which lets a following step on the same valve
// continue an unbroken discharge.
constexpr ENG_TASK Discharge(const ENG_TASK* self) {
  const DischargeRow& r = RowOf(kDischarges, self);
  return Task(r.descr, 2, {Open(r.valve)},
              {UserCancel(), At(1, Below(BP, r.endPsi), Success, Next, "Target psi reached")});
}

// ==== Rate verification: sample by restarting, end at a pressure ====
constexpr ENG_TASK Verify(const char* descr, uint64_t valves, int64_t sampleMs, Cond end, size_t firstSlot = 1) {
  // Each time the sample delay runs out the task restarts itself, and a restart is what takes a
  // pressure snapshot. The 90 ms delay is first met on the fifth 20 ms pass, giving a sample about
  // every 100 ms. Reaching the end pressure closes the main valves and moves on. With the default
  // first slot, slot 0 stays empty.
  return Task(descr, 2, {Open(valves)},
              {At(firstSlot, Ms(sampleMs), Reproc, Restart, "Sample Delay"),
               At(firstSlot + 1, end, Success, CloseMain, Next, "Target psi reached")});
}

// Pulse one valve, wait, and return to the task that jumped here.
constexpr ENG_TASK PulsePop(const char* descr, uint64_t valve, uint64_t ms, int64_t delayMs, const char* delayDescr) {
  // Unlike the pulse corrections of the hold task, this closes nothing beforehand, so the other
  // valves stay as the caller left them. The delay must exceed the pulse width, since the pop
  // hands control back to a task that may pulse again.
  return Task(descr, 8, {PulseMs(valve, ms)}, {At(0, Ms(delayMs), Success, PopBack, delayDescr)});
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Regulated charge and flow proof
constexpr ENG_TASK sTask_ChargeTargetBP =
    Task("Rate 1+2 Charge BP to target", 1, {SetMain(P1 | P2)},
         {At(0, User(), Fail, CloseAll, Stop, "User Cancel"),
          At(1, AboveT(BP, -0.01), Success, Next, "target psi reached")});
// The fast stage: it adds B3 to the valves of the next charge task and stops 1.00 psi short of the
// target, at 89.00 for a 90.00 list, so the last stretch is filled more slowly.
constexpr ENG_TASK sTask_4PFastChargeTargetBPLess1 =
    Task("4-Pressure Fast-Charge BP to target - 1 psi", 1, {SetMain(B1 | B2 | P1 | P2 | B3)},
         {At(0, User(), Fail, CloseAll, Stop, "User Cancel"),
          At(1, AboveT(BP, -1.00), Success, Next, "target psi -1 reached")});
// Finishes the charge without B3. The offset of -0.01 puts the threshold one hundredth under the
// target, at 8999 for a 90.00 list.
constexpr ENG_TASK sTask_4PChargeTargetBP =
    Task("4-Pressure Charge BP to target", 1, {SetMain(B1 | B2 | P1 | P2)},
         {At(0, User(), Fail, CloseAll, Stop, "User Cancel"),
          At(1, AboveT(BP, -0.01), Success, Next, "target psi reached")});
constexpr ENG_TASK sTask_StabilizeRegBP =
    Task("Stabilize BP at regulated pressure", 3, {SetMain(P1 | P2)},
         {At(0, User(), Fail, CloseAll, Stop, "User Cancel"), At(1, Ms(10000), Success, Next, "Stabilized")});
// Flow is ignored for the first 1000 ms while it settles after the valve change. From then until
// 2000 ms a reading above the limit goes back one entry, which in both charge lists is the 10 s
// stabilizing step. The pair repeats until the flow stays low or the user cancels.
constexpr ENG_TASK sTask_TestFlow =
    Task("Stabilize and Test for flow < 250cim", 3, {SetMain(F)},
         {UserCancel(CloseAll), At(1, FlowAbove(250).HoldOff(1000), Success, Prev, "Excess Flow"),
          At(2, Ms(2000), Success, Next, "Stabilized")});
// Has no condition except the user request, so it holds the valve setting until it is cancelled or
// the procedure clears it.
constexpr ENG_TASK sTask_HoldRegBP = Task("Hold BP with flow monitoring", 4, {SetMain(F)}, {UserCancel(CloseAll)});

constexpr ENG_TASKLIST sTaskList_ChargeBP =
    List("Rate 1+2 Charge and Stabilize BP", Target(90.00),
         {&sTask_ChargeTargetBP, &sTask_StabilizeRegBP, &sTask_TestFlow, &sTask_HoldRegBP});
// The first charge task overshoots nothing by design of its threshold: it hands over at 89.00, the
// second goes on to 89.99, and the remaining steps are those of the plain charge list.
constexpr ENG_TASKLIST sTaskList_4PFastChargeBP =
    List("4P Fast Charge and Stabilize BP", Target(90.00),
         {&sTask_4PFastChargeTargetBPLess1, &sTask_4PChargeTargetBP, &sTask_StabilizeRegBP, &sTask_TestFlow,
          &sTask_HoldRegBP});

// ---------------------------------------------------------------------------------------
// Hold at target with graded corrections: the largest deviation comes first.
constexpr ENG_TASK sTask_HoldTargetPSI =
    Task("Adjust and hold BP at Target psi", 4, {},
         {UserCancel(),
          At(1, AboveT(BP, +3.00), Success, Jump(sTask_VentE2_Legacy), "BP +3psi"),
          At(2, AboveT(BP, +1.00), Success, Jump(sTask_VentE8_Legacy), "BP +1psi"),
          At(3, AboveT(BP, +0.60), Success, Jump(sTask_PulseE2_100ms_Legacy), "BP +0.6psi"),
          At(4, AboveT(BP, +0.40), Success, Jump(sTask_PulseE2_50ms_Legacy), "BP +0.4psi"),
          At(5, AboveT(BP, +0.30), Success, Jump(sTask_PulseE2_25ms_Legacy), "BP +0.3psi"),
          At(6, AboveT(BP, +0.20), Success, Jump(sTask_PulseE8_100ms_Legacy), "BP +0.2psi"),
          At(7, AboveT(BP, +0.10), Success, Jump(sTask_PulseE8_50ms_Legacy), "BP +0.1psi"),
          At(8, BelowT(BP, -1.00), Success, Jump(sTask_ChargeP1_Legacy), "BP -1.0psi"),
          At(9, BelowT(BP, -0.60), Success, Jump(sTask_ChargeP2_Legacy), "BP -0.6psi"),
          At(10, BelowT(BP, -0.40), Success, Jump(sTask_PulseP2_300ms_Legacy), "BP -0.4psi"),
          At(11, BelowT(BP, -0.30), Success, Jump(sTask_PulseP2_200ms_Legacy), "BP -0.3psi"),
          At(12, BelowT(BP, -0.20), Success, Jump(sTask_PulseP2_150ms_Legacy), "BP -0.2psi"),
          At(13, BelowT(BP, -0.10), Success, Jump(sTask_PulseP2_100ms_Legacy), "BP -0.1psi")});

// Each member needs a row in the table above. Its valve, width and delay are changed there, not
// here.
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_VentE2_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_VentE3_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_VentE5_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_VentE7_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_VentE8_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_ChargeP1_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_ChargeP2_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseE2_25ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseE2_50ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseE2_100ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseE7_25ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseE7_50ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseE7_100ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseE8_25ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseE8_50ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseE8_100ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseP2_50ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseP2_75ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseP2_100ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseP2_150ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseP2_200ms_Legacy)
ZANTH_FAMILY_MEMBER(HoldCorrection, sTask_PulseP2_300ms_Legacy)

namespace {
// The corrections are entries only so that the list's start counts see them; the list never
// steps to them. The 150 ms P2 pulse is not among them.
constexpr ENG_TASKLIST HoldList(const char* descr, uint16_t target) {
  // The hold task must stay first, since that is where the list begins. It reaches the corrections
  // by jumping to their addresses, so the 150 ms P2 pulse works although it has no entry.
  return List(descr, target,
              {&sTask_HoldTargetPSI,        &sTask_VentE2_Legacy,        &sTask_VentE3_Legacy,
               &sTask_VentE5_Legacy,        &sTask_VentE7_Legacy,        &sTask_VentE8_Legacy,
               &sTask_ChargeP1_Legacy,      &sTask_ChargeP2_Legacy,      &sTask_PulseE2_25ms_Legacy,
               &sTask_PulseE2_50ms_Legacy,  &sTask_PulseE2_100ms_Legacy, &sTask_PulseE7_25ms_Legacy,
               &sTask_PulseE7_50ms_Legacy,  &sTask_PulseE7_100ms_Legacy, &sTask_PulseE8_25ms_Legacy,
               &sTask_PulseE8_50ms_Legacy,  &sTask_PulseE8_100ms_Legacy, &sTask_PulseP2_300ms_Legacy,
               &sTask_PulseP2_50ms_Legacy,  &sTask_PulseP2_75ms_Legacy,  &sTask_PulseP2_100ms_Legacy,
               &sTask_PulseP2_200ms_Legacy});
}
}  // namespace

// Carries the marker 65535 instead of a pressure, so the hold task works against whatever user
// target is set. The two lists below use the same tasks with fixed targets of 2000 and 8010
// hundredths.
constexpr ENG_TASKLIST sTaskList_HoldTargetBP = HoldList("Maintain user-target psi BP", UserTarget);
constexpr ENG_TASKLIST sTaskList_Hold20BP = HoldList("Maintain 20psi BP", Target(20.00));
constexpr ENG_TASKLIST sTaskList_Hold80BP = HoldList("Maintain 80psi BP", Target(80.10));

// ---------------------------------------------------------------------------------------
// Maintain with short pulses
constexpr ENG_TASK sTask_MaintTargetPSI_P2_New =
    Task("Maintain Target psi with 200ms pulses of P2", 3, {},
         {UserCancel(), At(1, BelowT(BP, -0.10), Success, Jump(sTask_PulseP2_200ms_Pop_New), "BP -0.1psi")});
// With the 79.50 target of its list it vents through E8 above 79.80 and charges through P2 below
// 79.20, and leaves the pressure alone in between. The hold-off keeps either pulse from being
// chosen in the first 2000 ms.
constexpr ENG_TASK sTask_MaintBPTargetPSI_P2_E8_New =
    Task("Maintain BP target psi with 100ms pulses of P2 and E8", 3, {},
         {UserCancel(),
          At(1, AboveT(BP, +0.30).HoldOff(2000), Success, Jump(sTask_PulseE8_100ms_Pop_New), "BP +0.3psi"),
          At(2, BelowT(BP, -0.30).HoldOff(2000), Success, Jump(sTask_PulseP2_100ms_Pop_New), "BP -0.3psi")});
// The same scheme with a shorter hold-off and a shorter vent pulse. At its 90.00 target the band
// runs from 89.70 to 90.30.
constexpr ENG_TASK sTask_MaintTargetPSI_B3_E8_New =
    Task("Maintain target psi with 100ms pulses of B3 E8", 3, {},
         {UserCancel(),
          At(1, AboveT(BP, +0.30).HoldOff(500), Success, Jump(sTask_PulseE8_80ms_Pop_New), "BP +0.3psi"),
          At(2, BelowT(BP, -0.30).HoldOff(500), Success, Jump(sTask_PulseB3_100ms_Pop_New), "BP -0.3psi")});
// Only charges and never vents, so a pressure above the target has to fall by itself. With a
// target of 20.00 it pulses below 19.00.
constexpr ENG_TASK sTask_MaintTargetBP_P1_New =
    Task("Maintain target psi with 100ms P1 Pulses", 3, {},
         {UserCancel(), At(1, BelowT(BP, -1.00), Success, Jump(sTask_PulseP1_100ms_Pop_New), "BP -1.0psi")});
constexpr ENG_TASK sTask_BPMonitorTargetMinus1PSI =
    Task("Monitor BP for target psi - 1", 8, {},
         {UserCancel(), At(1, BelowT(BP, +1.00), Success, Next, "BP -1psi")});
// The target check stands ahead of the delay, so a charge that has arrived stops before another
// pulse is chosen. Otherwise it waits 250 ms, jumps to the 128 ms pulse and comes back when that
// task's 130 ms delay has run.
constexpr ENG_TASK sTask_ChargeBPTargetPSI_Rate_2 =
    Task("Maintain BP target psi with P2 at 100ms pulses", 4, {},
         {UserCancel(), At(1, AboveTarget(BP), Success, Stop, "Target psi reached"),
          At(2, Ms(250), Success, Jump(sTask_PulseP2_128ms_Pop), "Delay 250MS")});
// First half of a two-task loop. It does not look at the pressure itself; the task that follows it
// in the list does, and sends control back here.
constexpr ENG_TASK sTask_PulseP2_200ms_New =
    Task("Pulse P2 200ms", 8, {PulseMs(P2, 200)},
         {At(0, Ms(300), Success, Next, "300ms Delay for P2 200ms Pulse")});
// Second half of the loop: Prev returns to the entry before it, so what is repeated depends on the
// list. With the 200 ms pulse in front, one round takes 300 plus 500 ms, of which the valve is
// open for 200.
constexpr ENG_TASK sTask_Previous_Task_500ms_Delay_BP_Target_PSI_New =
    Task("Repeat previous task after 500ms delay until User Cancel or BP above target PSI.", 8, {},
         {UserCancel(), At(1, AboveTarget(BP), Success, Stop, "Target psi reached"),
          At(2, Ms(500), Success, Prev, "500ms Delay for Previous Task 500ms Delay to BP Target")});

constexpr ENG_TASK sTask_PulseP1_100ms_Pop_New =
    PulsePop("Pulse P1 100ms Pop", P1, 100, 200, "200ms Delay for P1 100ms Pulse");
constexpr ENG_TASK sTask_PulseP2_100ms_Pop_New =
    PulsePop("Pulse P2 100ms Pop", P2, 100, 200, "200ms Delay for P2 100ms Pulse");
// The delay is only 2 ms longer than the pulse, so a wider pulse needs a longer delay as well.
constexpr ENG_TASK sTask_PulseP2_128ms_Pop = PulsePop("Pulse P2 128ms Pop", P2, 128, 130, "130ms delay P2 128ms Pulse");
constexpr ENG_TASK sTask_PulseP2_200ms_Pop_New =
    PulsePop("Pulse P2 200ms Pop", P2, 200, 300, "300ms Delay for P2 200ms Pulse");
constexpr ENG_TASK sTask_PulseB3_100ms_Pop_New =
    PulsePop("Pulse B3 100ms Pop", B3, 100, 200, "200ms Delay for B3 100ms Pulse");
constexpr ENG_TASK sTask_PulseE8_80ms_Pop_New =
    PulsePop("Pulse E8 80ms Pop", E8, 80, 160, "160ms Delay for E8 80ms Pulse");
constexpr ENG_TASK sTask_PulseE8_100ms_Pop_New =
    PulsePop("Pulse E8 100ms Pop", E8, 100, 200, "200ms Delay for E8 100ms Pulse");

constexpr ENG_TASKLIST sTaskList_Maint80BP_P2_New =
    List("Maintain 80 PSI with P2", Target(80.00), {&sTask_MaintTargetPSI_P2_New});
constexpr ENG_TASKLIST sTaskList_Maint79_5BP_New =
    List("Maintain 79.5 PSI with P2 and E8", Target(79.50), {&sTask_MaintBPTargetPSI_P2_E8_New});
constexpr ENG_TASKLIST sTaskList_Maint90BP_New =
    List("Maintain BP at 90 PSI", Target(90.00), {&sTask_MaintTargetPSI_B3_E8_New});
constexpr ENG_TASKLIST sTaskList_Maint20BP_P1_New =
    List("Maintain 20 PSI with P1", Target(20.00), {&sTask_MaintTargetBP_P1_New});
constexpr ENG_TASKLIST sTaskList_Below79BPCharge80BP_Rate_2 =
    List("BP Belows 79 Charge to 80 PSI with Rate 2", Target(80.00),
         {&sTask_BPMonitorTargetMinus1PSI, &sTask_ChargeBPTargetPSI_Rate_2});
// The order of the two entries forms the loop, because one leaves by Next and the other by Prev.
// It ends with Stop once BP passes 80.50, or on a user cancel.
constexpr ENG_TASKLIST sTaskList_PulseP2_80_5PSI_New =
    List("Pulse P2 200MS on 500ms off repetitively until User Cancel or BP above Target PSI", Target(80.50),
         {&sTask_PulseP2_200ms_New, &sTask_Previous_Task_500ms_Delay_BP_Target_PSI_New});

// ---------------------------------------------------------------------------------------
// Started alone by procedures
constexpr ENG_TASK sTask_Rate2 =
    Task("Charge BP with P2 at 128ms pulses", 1, {},
         {UserCancel(CloseP2), At(2, Ms(250), Success, Jump(sTask_PulseP2_128ms_Pop), "Delay 250MS")});
// Closes every valve first, V4P and CBP included, then opens those two, and only then the exhaust
// valves. Opening before the full close would undo the opening.
constexpr ENG_TASK sTask_Rate5 =
    Task("Open E2, E3, and E8", 2, {Close(ENG_ALL_VALVES), Open(V4P | CBP), Open(E3 | E2 | E8)}, {UserCancel()});
constexpr ENG_TASK sTask_Rate7 = Task("Open E2, E3, E7, and E8", 2,
                                      {Close(ENG_ALL_VALVES), Open(V4P | CBP), Open(E3 | E2 | E8 | E7)},
                                      {UserCancel()});
// Watches BC, not BP. The threshold of 5.01 lets a reading of exactly 5.00 count as reached.
constexpr ENG_TASK sTask_VentE5_5PSI =
    Task("Vent E5", 2, {Open(E5)}, {UserCancel(), At(1, Below(BC, 5.01), Success, Next, "5 psi reached")});
// The 300 ms delay counts the pulse as well, which leaves the valve shut for 200 ms before the
// next entry.
constexpr ENG_TASK sTask_PulseBCC =
    Task("Pulse BCC (100ms on, 200ms off)", 8, {PulseMs(BCC, 100)},
         {UserCancel(), At(1, Ms(300), Success, Next, "300ms Delay for BCC Pulse")});
constexpr ENG_TASK sTask_PulseBCE =
    Task("Pulse BCE (200ms on, 500ms off)", 8, {PulseMs(BCE, 200)},
         {UserCancel(), At(1, Ms(2000), Success, Next, "2000ms Delay for BCE Pulse")});

// ---------------------------------------------------------------------------------------
// Rate verification
constexpr ENG_TASK sTask_CloseMainValves =
    Task("Close main valves", 4, {CloseMainExcept(B1 | B2)},
         {At(0, User(), Success, Stop, "User Cancel"), At(1, Ms(10), Success, Next, "Close Valve Delay")});
constexpr ENG_TASK sTask_Charge40PSI_P2 =
    Task("Charge to 40 PSI", 1, {Open(P2)},
         {At(0, User(), Success, Stop, "User Cancel"),
          At(1, Above(BP, 40.00), Success, Next, "Target psi reached")});
// Starts with P2 still open from the 40 psi step of its list, so sampling covers the stretch from
// 40 to 50 psi with the flow already established.
constexpr ENG_TASK sTask_VerifyChargeRate2 =
    Verify("Verify Charge rate 4 to 50 PSI With 100ms sampling restarts", P2, 90, Above(BP, 50.00));
// The only verify task whose sampling slot is slot 0.
constexpr ENG_TASK sTask_VerifyDischargeRate4 =
    Verify("Verify Discharge rate 4 to 60 PSI With 100ms sampling restarts", E3, 90, Below(BP, 60.00), 0);
constexpr ENG_TASK sTask_VerifyDischargeRate5 =
    Verify("Verify Discharge rate 5 to 40 PSI With 100ms sampling restarts", E7, 90, Below(BP, 40.00));
constexpr ENG_TASK sTask_VerifyDischargeRate6 =
    Verify("Verify Discharge rate 6 to 30 PSI With 100ms sampling restarts.", E3 | E2 | E7, 90, Below(BP, 30.00));
// Samples with a shorter 50 ms delay, which 20 ms passes first meet at 60 ms.
constexpr ENG_TASK sTask_VerifyDischargeRate7 =
    Verify("Verify Discharge rate 7 to 30 PSI With 100ms sampling restarts.", E5, 50, Below(BP, 30.00));
constexpr ENG_TASK sTask_VerifyDischargeRate4FixedVolume = Verify(
    "Verify Discharge rate 4 fixed volume to 60 PSI With 100ms sampling restarts", E8, 90, Below(BP, 60.00));
constexpr ENG_TASK sTask_VerifyDischargeRate5FixedVolume =
    Verify("Verify Discharge rate 5 fixed volume to 40 PSI With 100ms sampling restarts", E3 | E2 | E8, 90,
           Below(BP, 40.00));
constexpr ENG_TASK sTask_VerifyDischargeRate7FixedVolume =
    Verify("Verify Discharge rate 7 fixed volume to 30 PSI With 100ms sampling restarts", E3 | E2 | E8 | E7, 50,
           Below(BP, 30.00));

// Closing the valves and charging to 40 psi must come first: they bring the system to a known
// starting point before the sampled charge begins.
constexpr ENG_TASKLIST sTaskList_VerifyChargeRate2 =
    List("Charge BP to 50 PSI", NoTarget, {&sTask_CloseMainValves, &sTask_Charge40PSI_P2, &sTask_VerifyChargeRate2});

// ---------------------------------------------------------------------------------------
// Choke, discharge and maintain-flow support
ZANTH_FAMILY_MEMBER(Discharge, sTask_Discharge80PSI_E2)
ZANTH_FAMILY_MEMBER(Discharge, sTask_Discharge10PSI_E2)
ZANTH_FAMILY_MEMBER(Discharge, sTask_Discharge80PSI_E3)
ZANTH_FAMILY_MEMBER(Discharge, sTask_Discharge60PSI_E3)
ZANTH_FAMILY_MEMBER(Discharge, sTask_Discharge80PSI_E5)
ZANTH_FAMILY_MEMBER(Discharge, sTask_Discharge10PSI_E5)
ZANTH_FAMILY_MEMBER(Discharge, sTask_Discharge80PSI_E7)
ZANTH_FAMILY_MEMBER(Discharge, sTask_Discharge10PSI_E7)
ZANTH_FAMILY_MEMBER(Discharge, sTask_Discharge80PSI_E8)
ZANTH_FAMILY_MEMBER(Discharge, sTask_Discharge60PSI_E8)

constexpr ENG_TASK sTask_Charge50PSI_P2 =
    Task("Charge to 50 PSI", 1, {Open(P2)},
         {UserCancel(), At(1, Above(BP, 50.00), Success, Next, "Target psi reached")});
constexpr ENG_TASK sTask_VentE8_To_79_5PSI =
    Task("Vent E8 To 79.5PSI", 2, {Open(E8)}, {At(0, Below(BP, 79.50), Success, Next, "79.5psi reached")});
// No channel: holds its valves open until the procedure clears the list.
constexpr ENG_TASK sTask_PurgeAirTank =
    Task("Choke Purge Air Tank", 2, {Open(V4P | P1 | CBP)},
         {UserCancel(), At(1, Above(NoChannel, 1.00), Success, Next, "Purge Delay")});
// Also uses the empty channel set, so its pressure condition names no channel to read and the
// drain is ended from outside or by the user.
constexpr ENG_TASK sTask_Drain_Reservoirs =
    Task("Drain Reservoirs", 2, {Open(BCE | B1 | E5 | B2 | CBP)},
         {UserCancel(), At(1, Above(NoChannel, 1.00), Success, Next, "Drain Delay")});

// Both discharge steps use the same valve, so it stays open across the change at 80 psi. If BP is
// already below 80.00 the first step ends as soon as it is checked and the second carries on to
// 10. The four lists that follow are built the same way.
constexpr ENG_TASKLIST sTaskList_Discharge_10BP_E2 =
    List("Discharge BP to 10 PSI", NoTarget,
         {&sTask_CloseMainValves, &sTask_Discharge80PSI_E2, &sTask_Discharge10PSI_E2});
constexpr ENG_TASKLIST sTaskList_Discharge_60BP_E3 =
    List("Discharge BP to 60 PSI", NoTarget,
         {&sTask_CloseMainValves, &sTask_Discharge80PSI_E3, &sTask_Discharge60PSI_E3});
constexpr ENG_TASKLIST sTaskList_Discharge_10BP_E5 =
    List("Discharge BP to 10 PSI", NoTarget,
         {&sTask_CloseMainValves, &sTask_Discharge80PSI_E5, &sTask_Discharge10PSI_E5});
constexpr ENG_TASKLIST sTaskList_Discharge_10BP_E7 =
    List("Discharge BP to 10 PSI", NoTarget,
         {&sTask_CloseMainValves, &sTask_Discharge80PSI_E7, &sTask_Discharge10PSI_E7});
constexpr ENG_TASKLIST sTaskList_Discharge_60BP_E8 =
    List("Discharge BP to 60 PSI", NoTarget,
         {&sTask_CloseMainValves, &sTask_Discharge80PSI_E8, &sTask_Discharge60PSI_E8});
// P2 stays open from the 40 psi step into the 50 psi step, because reaching 40 triggers no valve
// action.
constexpr ENG_TASKLIST sTaskList_Charge50BP_New =
    List("Charge BP to 50 PSI", NoTarget, {&sTask_CloseMainValves, &sTask_Charge40PSI_P2, &sTask_Charge50PSI_P2});
constexpr ENG_TASKLIST sTaskList_Discharge_79_5PSI = List("Rate 4 to 79.5psi", NoTarget, {&sTask_VentE8_To_79_5PSI});
constexpr ENG_TASKLIST sTaskList_Purge_Air_Tank = List("Choke Purge air tank", NoTarget, {&sTask_PurgeAirTank});
constexpr ENG_TASKLIST sTaskList_DrainResvTester = List("Choke Drain Reservoirs", NoTarget, {&sTask_Drain_Reservoirs});

// ---------------------------------------------------------------------------------------
// Retainer test on the brake cylinder. Below 30 psi the check repeats the BCC pulse, which
// builds BC towards it; the retainer procedure bounds that with its own time limit. Below
// 14 psi another BCE pulse could only vent further, so the list goes on to its 5 s hold and
// the procedure trims BC into its band.
constexpr ENG_TASK sTask_CheckBC30PSI =
    Task("Check BC for 30PSI", 8, {},
         {UserCancel(), At(1, Above(BC, 30.00), Success, Next, "30 psi reached"),
          At(2, Below(BC, 30.01), Success, Prev, "30 psi not reached")});
// BCC closes before BCE opens, so the cylinder is not fed and vented together. BCE is still open
// when the 200 ms end; the next list entry closes it, so the two tasks must stay adjacent.
constexpr ENG_TASK sTask_CloseBCCOpenBCE = Task("Close BCC and Open BCE for 200ms", 8, {Close(BCC), Open(BCE)},
                                                {UserCancel(), At(1, Ms(200), Success, Next, "Delay 200MS")});
constexpr ENG_TASK sTask_CloseBCE500MS =
    Task("Close BCE for 500ms", 8, {Close(BCE)}, {UserCancel(), At(1, Ms(500), Success, Next, "Delay 500MS")});
// Both outcomes move on to the next entry and differ only in their description, which shows
// afterwards which one was met. As with the 30 psi check, the thresholds leave no gap: 13.99 is
// below 14.00.
constexpr ENG_TASK sTask_CheckBC14PSI =
    Task("Check BC for 14PSI", 8, {},
         {UserCancel(), At(1, Above(BC, 13.99), Success, Next, "14 psi reached"),
          At(2, Below(BC, 14.00), Success, Next, "14 psi not reached")});
constexpr ENG_TASK sTask_CloseBCE5S =
    Task("Close BCE for 5 seconds", 8, {Close(BCE)}, {UserCancel(), At(1, Ms(5000), Success, Next, "Delay 5S")});

// The order is part of the test. The 30 psi check steps back one entry, to the third BCC pulse, so
// each failed check costs a single pulse and not all three. Putting another task between them
// would make the check repeat that task instead.
constexpr ENG_TASKLIST sTaskList_RetTestBC =
    List("Performing Retainer Test BC", NoTarget,
         {&sTask_PulseBCC, &sTask_PulseBCC, &sTask_PulseBCC, &sTask_CheckBC30PSI, &sTask_CloseBCCOpenBCE,
          &sTask_CloseBCE500MS, &sTask_PulseBCE, &sTask_CheckBC14PSI, &sTask_CloseBCE5S});

// ---------------------------------------------------------------------------------------
// Pulsed-flow measurement: each entry of the maintain task picks one P2 width by deficit.
constexpr ENG_TASK sTask_PulseFlow_Maintain_TargetPSI = PulsedFlowMaintain();

// The width table supplies each member and the maintain task alike, so a member defined here is
// also a jump target there, in the slot given by its row.
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_960ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_900ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_800ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_750ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_700ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_650ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_600ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_550ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_500ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_450ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_400ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_350ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_300ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_250ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_200ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_150ms)
ZANTH_FAMILY_MEMBER(PulsedFlowPulse, sTask_PfPulseP2_120ms)

// No slot 1, so the width it publishes as context is 0.
constexpr ENG_TASK sTask_PfPulseP2_NoPulse =
    Task("No Pulse", 10, {CloseMainExcept(B1 | B2)}, {At(0, Ms(1000), Success, PopBack, "Pulse Delay")});

// Only the maintain task is listed. The pulse steps are reached by jumping and return by popping,
// so they need no entries of their own.
constexpr ENG_TASKLIST sTaskList_PulsedFlow_80PSI =
    List("Pulse P2 to measure flow at 80psi", Target(80.00), {&sTask_PulseFlow_Maintain_TargetPSI});

// ---------------------------------------------------------------------------------------
// Names
namespace {
// Turns each identifier in the task list macro into a pair of its spelling and its address, so the
// name used for a lookup is exactly the constant's name. A task left out of that macro still works
// in lists and jumps but cannot be found by name.
#define ZANTH_ENGINE_TASK_NAME(name) {#name, &name},
#define ZANTH_ENGINE_TASKLIST_NAME(name) {#name, &name},
constexpr ENG_TASKNAME kTaskNames[] = {ZANTH_ENGINE_TASKS(ZANTH_ENGINE_TASK_NAME)};
constexpr ENG_TASKLISTNAME kTaskListNames[] = {ZANTH_ENGINE_TASKLISTS(ZANTH_ENGINE_TASKLIST_NAME)};
#undef ZANTH_ENGINE_TASK_NAME
#undef ZANTH_ENGINE_TASKLIST_NAME
}  // namespace

// The span refers to a constant table that lives as long as the program, so callers may keep it
// and the task pointers in it without owning anything.
std::span<const ENG_TASKNAME> ENGINE_LibraryTasks() { return kTaskNames; }
std::span<const ENG_TASKLISTNAME> ENGINE_LibraryTaskLists() { return kTaskListNames; }

// Linear search with an exact, case-sensitive comparison. An unknown or empty name gives nullptr,
// so the caller must check the result before starting the task.
const ENG_TASK* ENGINE_FindTask(std::string_view name) {
  for (const auto& e : kTaskNames) {
    if (name == e.pszName) return e.pTask;
  }
  return nullptr;
}

// Works like the task search, on the separate table of lists: the name of a task is not found
// here.
const ENG_TASKLIST* ENGINE_FindTaskList(std::string_view name) {
  for (const auto& e : kTaskListNames) {
    if (name == e.pszName) return e.pList;
  }
  return nullptr;
}
