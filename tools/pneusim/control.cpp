/*
 * Interprets text commands that read or change a simulated brake session, and runs timed lists of
 * such commands from JSON. A line is split into words, the first word picks a branch, and the
 * arguments are checked before the model or the calibration is touched. The result is a reply
 * starting with OK or ERR and a quit flag, or an empty reply for blank and comment lines.
 * Scenarios go through the same ExecuteCommand: ParseScenario sorts the events by time,
 * ScenarioRunner::start runs the opening commands, and poll, called as model time advances, runs
 * the events that have come due.
 */
#include "pneusim/control.h"
#include "pneusim/dailytest.h"
#include "pneusim/rates.h"

#include <cJSON.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

namespace pneusim {
namespace {

// The words are views into the given line and copy nothing, so the line must outlive them. Runs of
// blanks count as one separator: "set  needle 40 " gives three words, and no word is ever empty.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A view has no terminating zero, so strtod works on a copy. The whole word must be a number:
// "12psi" fails. Infinity and NaN are refused as well, and NaN matters because it would pass the
// "below minimum or above maximum" tests of the callers. On failure *out is left alone.
bool ParseDouble(std::string_view s, double* out) {
  std::string tmp(s);
  char* end = nullptr;
  const double v = std::strtod(tmp.c_str(), &end);
  if (tmp.empty() || end != tmp.c_str() + tmp.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// One word list serves all switches, so "open" or "fitted" works for any of them. *out changes
// only on success, which lets callers preset a default.
bool ParseBool(std::string_view s, bool* out) {
  const std::string v = Lower(s);
  if (v == "1" || v == "on" || v == "yes" || v == "true" || v == "open" || v == "fitted") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "off" || v == "no" || v == "false" || v == "closed" || v == "none") {
    *out = false;
    return true;
  }
  return false;
}

// The position of a name in the table is its channel number, so "bp" and "1" both give channel 1.
// The order must match the channel numbers used in GaugeLine.
std::optional<int> ParseAdc(std::string_view s) {
  static constexpr std::string_view kNames[] = {"bc", "bp", "aux", "em", "bcdwn", "supply", "flow",
                                                "spare2"};
  const std::string v = Lower(s);
  for (int i = 0; i < 8; ++i) {
    if (v == kNames[i]) return i;
  }
  int n = -1;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // The pointer check refuses trailing characters, so "2x" is not taken as channel 2.
  if (r.ec == std::errc() && r.ptr == v.data() + v.size() && n >= 0 && n < 8) return n;
  return std::nullopt;
}

// The format must contain exactly one conversion for a double, and the result is cut at 63
// characters.
std::string Fmt(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

CommandResult Ok(std::string text = {}) { return {text.empty() ? "OK" : "OK " + text, false}; }
CommandResult Err(std::string text) { return {"ERR " + text, false}; }

// Limits keep scenario typos from turning into absurd physics.
constexpr double kMaxPsi = 200.0;
constexpr double kMaxCim = 5000.0;
constexpr double kMaxScale = 100.0;

// Each knob is written only after its value has passed the check, so an ERR reply leaves the setup
// as it was. The count of 3 includes the word "set" itself.
CommandResult DoSet(Session& s, const std::vector<std::string_view>& a) {
  if (a.size() != 3) return Err("usage: set <knob> <value>");
  Setup& st = s.model.setup();
  const std::string key = Lower(a[1]);
  const std::string val = Lower(a[2]);
  bool b = false;
  double d = 0;
  auto boolKnob = [&](bool* target) {
    if (!ParseBool(val, &b)) return Err("bad value for " + key);
    *target = b;
    return Ok();
  };
  // Both limits are allowed values.
  auto numKnob = [&](double* target, double lo, double hi) {
    if (!ParseDouble(val, &d) || d < lo || d > hi) return Err("bad value for " + key);
    *target = d;
    return Ok();
  };
  if (key == "connection") {
    if (val == "plate") st.connection = Connection::Plate;
    else if (val == "4p" || val == "car") st.connection = Connection::FourPressure;
    else if (val == "hose") st.connection = Connection::Hose;
    else return Err("connection is plate, 4p or hose");
    return Ok();
  }
  if (key == "dummy_a") return boolKnob(&st.dummyA);
  if (key == "dummy_b") return boolKnob(&st.dummyB);
  if (key == "dummies") {
    if (!ParseBool(val, &b)) return Err("bad value for dummies");
    // Sets both at once. The single knobs can still change one afterwards: "dummies on" followed
    // by "dummy_b off" leaves only A on.
    st.dummyA = st.dummyB = b;
    return Ok();
  }
  if (key == "cutout") return boolKnob(&st.cutOutOpen);
  if (key == "release_rod") return boolKnob(&st.releaseRod);
  if (key == "retainer") {
    if (val == "direct" || val == "ex") st.retainer = Retainer::Direct;
    else if (val == "hp") st.retainer = Retainer::HighPressure;
    else return Err("retainer is direct or hp");
    return Ok();
  }
  if (key == "empty_load") {
    if (val == "none") st.emptyLoad = EmptyLoad::None;
    else if (val == "empty") st.emptyLoad = EmptyLoad::Empty;
    else if (val == "load" || val == "loaded") st.emptyLoad = EmptyLoad::Load;
    else return Err("empty_load is none, empty or load");
    return Ok();
  }
  if (key == "vent_valve") return boolKnob(&st.ventValve);
  if (key == "drain_cocks") return boolKnob(&st.drainCocks);
  if (key == "bc_tubing") return boolKnob(&st.bcTubing);
  if (key == "hose_assembly") return boolKnob(&st.hoseAssembly);
  if (key == "needle") return numKnob(&st.needleCim, 0, kMaxCim);
  if (key == "regulator") return numKnob(&st.regulatorPsi, 0, kMaxPsi);
  if (key == "supply") {
    if (!ParseBool(val, &b)) return Err("supply is on or off");
    st.supplyOn = b;
    return Ok();
  }
  if (key == "supply_psi") return numKnob(&st.supplyPsi, 0, kMaxPsi);
  if (key == "piston_travel") return numKnob(&st.pistonTravelIn, 0, 14);
  if (key == "battery") return numKnob(&st.batteryVolts, 0, 20);
  return Err("unknown knob " + key);
}

// The number of arguments differs between faults, so only the name is required here and each
// branch checks the rest.
CommandResult DoFault(Session& s, const std::vector<std::string_view>& a) {
  if (a.size() < 2) return Err("usage: fault <name> ...");
  Faults& f = s.model.faults();
  const std::string name = Lower(a[1]);
  // A flag fault without a value is switched on: "fault no_apply" sets it and "fault no_apply 0"
  // clears it.
  auto flag = [&](bool* target) {
    bool b = true;
    if (a.size() > 3 || (a.size() == 3 && !ParseBool(a[2], &b))) return Err("bad value for " + name);
    *target = b;
    return Ok();
  };
  if (name == "clear") {
    // Resets everything held in Faults at once; the knobs changed by "set" stay as they are.
    f = Faults{};
    return Ok();
  }
  if (name == "leak") {
    double cim = 0;
    if (a.size() != 4) return Err("usage: fault leak <volume> <cim>");
    auto v = VolFromName(a[2]);
    if (!v) return Err("unknown volume");
    if (!ParseDouble(a[3], &cim) || cim < 0 || cim > kMaxCim) return Err("bad leak");
    // A new figure replaces the old one for that volume and does not add to it, so a leak of 0
    // removes it.
    f.leakCim[static_cast<size_t>(*v)] = cim;
    return Ok();
  }
  if (name == "stuck_open" || name == "stuck_closed") {
    if (a.size() < 3 || a.size() > 4) return Err("usage: fault " + name + " <valve> [0|1]");
    auto v = ValveFromName(a[2]);
    if (!v) return Err("unknown valve");
    bool b = true;
    if (a.size() == 4 && !ParseBool(a[3], &b)) return Err("bad value");
    // Both faults share this code and differ only in the mask they edit, which has one bit per
    // valve. The masks are independent: marking a valve stuck open does not take it out of the
    // stuck-closed set.
    uint64_t& set = name == "stuck_open" ? f.stuckOpen : f.stuckClosed;
    set = b ? (set | Bit(*v)) : (set & ~Bit(*v));
    return Ok();
  }
  if (name == "choke_scale") {
    double k = 0;
    if (a.size() != 4) return Err("usage: fault choke_scale <valve> <factor>");
    auto v = ValveFromName(a[2]);
    if (!v) return Err("unknown valve");
    if (!ParseDouble(a[3], &k) || k < 0 || k > kMaxScale) return Err("bad factor");
    f.chokeScale[static_cast<size_t>(*v)] = k;
    return Ok();
  }
  if (name == "xd_offset") {
    double off = 0;
    if (a.size() != 4) return Err("usage: fault xd_offset <adc> <psi>");
    auto adc = ParseAdc(a[2]);
    if (!adc) return Err("unknown transducer");
    // Offsets may be negative, so the limit applies to the size: -200 to 200.
    if (!ParseDouble(a[3], &off) || std::fabs(off) > kMaxPsi) return Err("bad offset");
    f.xdOffsetPsi[static_cast<size_t>(*adc)] = off;
    return Ok();
  }
  if (name == "xd_dead") {
    if (a.size() < 3 || a.size() > 4) return Err("usage: fault xd_dead <adc> [0|1]");
    auto adc = ParseAdc(a[2]);
    if (!adc) return Err("unknown transducer");
    bool b = true;
    if (a.size() == 4 && !ParseBool(a[3], &b)) return Err("bad value");
    // Channel 2 gives 0x0004. The arithmetic below is done in int, hence the cast back to 16 bits.
    const uint16_t bit = static_cast<uint16_t>(1u << *adc);
    f.xdDead = static_cast<uint16_t>(b ? (f.xdDead | bit) : (f.xdDead & ~bit));
    return Ok();
  }
  if (name == "rate") {
    // The word is passed on unparsed; ApplyRateKnob decides whether it is valid, and a false
    // result becomes the usage text. The "dt" fault works the same way with ApplyDailyTestKnob.
    if (a.size() != 3 || !ApplyRateKnob(s.model, Lower(a[2]))) return Err("usage: fault rate fast|slow|normal|<0.1..3>");
    return Ok();
  }
  if (name == "restriction") {
    double k = 0;
    if (a.size() != 3 || !ParseDouble(a[2], &k) || k < 0 || k > 1) return Err("restriction is 0..1");
    f.restriction = k;
    return Ok();
  }
  if (name == "no_apply") return flag(&f.noApply);
  if (name == "no_release") return flag(&f.noRelease);
  if (name == "emergency_on_service") return flag(&f.emergencyOnService);
  if (name == "no_emergency") return flag(&f.noEmergency);
  if (name == "no_accel_release") return flag(&f.noAccelRelease);
  if (name == "stop_sending") return flag(&f.stopSending);
  if (name == "dt") {
    if (a.size() != 3 || !ApplyDailyTestKnob(s.model, Lower(a[2]))) return Err("usage: fault dt <daily-test knob>");
    return Ok();
  }
  if (name == "eld_stuck_load") return flag(&f.eldStuckLoad);
  if (name == "eld_empty_psi") {
    double psi = 0;
    if (a.size() != 3 || !ParseDouble(a[2], &psi) || psi < 0 || psi > 100) return Err("eld_empty_psi is 0..100");
    f.eldEmptyPsi = psi;
    return Ok();
  }
  if (name == "vent_trip") {
    const std::string v = a.size() == 3 ? Lower(a[2]) : "";
    if (v == "asbuilt") f.ventTrip = VentTrip::AsBuilt;
    else if (v == "service") f.ventTrip = VentTrip::ServiceRate;
    else if (v == "never") f.ventTrip = VentTrip::Never;
    else return Err("vent_trip is asbuilt, service or never");
    return Ok();
  }
  return Err("unknown fault " + name);
}

// Lists the names in ascending bit order, separated by commas. An empty set gives "-", so the
// reply still has a word in that place.
std::string ValveList(uint64_t set) {
  std::string out;
  for (int v = 0; v < kValveCount; ++v) {
    if (set & Bit(v)) {
      if (!out.empty()) out += ',';
      out += ValveName(v);
    }
  }
  return out.empty() ? "-" : out;
}

}  // namespace

// The fields up to Flow read the transducer channels and the flow, while the car_ fields read the
// pressures of the volumes directly, so the two groups can be compared. The arguments must stay in
// step with the format: BP is channel 1 and BC is channel 0, so their order is not numeric.
std::string GaugeLine(const Session& s) {
  const Model& m = s.model;
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "t=%.3f BP=%.2f BC=%.2f AUX=%.2f EM=%.2f BCdwn=%.2f Supply=%.2f Flow=%.1f "
                "car_bp=%.2f car_aux=%.2f car_em=%.2f car_bc=%.2f cv=%s valves=0x%06llX",
                m.timeS(), m.transducerPsig(1), m.transducerPsig(0), m.transducerPsig(2),
                m.transducerPsig(3), m.transducerPsig(4), m.transducerPsig(5), m.flowCim(),
                m.psig(Vol::BRANCH), m.psig(Vol::AUX), m.psig(Vol::EM), m.psig(Vol::BC),
                std::string(CvStateName(m.cvState())).c_str(),
                static_cast<unsigned long long>(m.effectiveValves()));
  return buf;
}

// Never stops on a bad command; the error goes back as text and the caller decides what to do.
// Command words ignore case.
CommandResult ExecuteCommand(Session& s, std::string_view line) {
  const auto a = Split(line);
  // The empty test has to come first, since a[0] exists only when there is a word.
  if (a.empty() || a[0].front() == '#') return {"", false};
  const std::string cmd = Lower(a[0]);
  if (cmd == "get") return Ok(GaugeLine(s));
  if (cmd == "gauge") {
    if (a.size() != 2) return Err("usage: gauge <volume>");
    auto v = VolFromName(a[1]);
    if (!v) return Err("unknown volume");
    return Ok(Fmt("%.3f", s.model.psig(*v)));
  }
  if (cmd == "set") return DoSet(s, a);
  if (cmd == "fault") return DoFault(s, a);
  if (cmd == "pressure") {
    double psi = 0;
    if (a.size() != 3) return Err("usage: pressure <volume> <psig>");
    auto v = VolFromName(a[1]);
    if (!v) return Err("unknown volume");
    if (!ParseDouble(a[2], &psi) || psi < 0 || psi > kMaxPsi) return Err("bad pressure");
    s.model.setPsig(*v, psi);
    return Ok();
  }
  if (cmd == "charge") {
    double psi = 0;
    if (a.size() != 2 || !ParseDouble(a[1], &psi) || psi < 0 || psi > kMaxPsi) return Err("usage: charge <psig>");
    // Sets one pressure for the whole model, where "pressure" changes a single volume.
    s.model.chargeAll(psi);
    return Ok();
  }
  if (cmd == "cal") {
    // cal <adc> <raw0> <value0> <raw1> <value1>: replace one transducer's two points
    if (a.size() != 6) return Err("usage: cal <adc> <raw0> <value0> <raw1> <value1>");
    auto adc = ParseAdc(a[1]);
    if (!adc) return Err("unknown transducer");
    // Filled in the order of the words: raw0, value0, raw1, value1. The even entries are therefore
    // raw counts and the odd ones values.
    double v[4];
    for (int i = 0; i < 4; ++i) {
      // The limits are those of the 16-bit fields, so the casts below cannot overflow; a fraction
      // is cut off.
      if (!ParseDouble(a[static_cast<size_t>(2 + i)], &v[i]) || v[i] < 0 || v[i] > 65535)
        return Err("bad calibration point");
    }
    if (!(v[2] > v[0]) || !(v[3] > v[1])) return Err("points must ascend");
    s.cal.xd[static_cast<size_t>(*adc)] = {{{static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1])},
                                            {static_cast<uint16_t>(v[2]), static_cast<uint16_t>(v[3])}}};
    return Ok();
  }
  if (cmd == "calbat" || cmd == "calflow") {
    // calbat <r0> <mV0> <r1> <mV1>; calflow <r0> <cim0> ... twelve pairs, ascending
    const size_t pairs = cmd == "calbat" ? 2 : 12;
    // Two pairs need 5 words in all, twelve pairs need 25, the command word included.
    if (a.size() != 1 + 2 * pairs) return Err("usage: " + cmd + " followed by " + std::to_string(pairs) + " raw/value pairs");
    // Points are gathered here first, so a bad one near the end leaves the active calibration
    // unchanged.
    std::array<CalPoint, 12> pts{};
    for (size_t i = 0; i < pairs; ++i) {
      double r = 0, v = 0;
      // Pair i stands at words 1 + 2i and 2 + 2i, so the second pair is words 3 and 4.
      if (!ParseDouble(a[1 + 2 * i], &r) || !ParseDouble(a[2 + 2 * i], &v) || r < 0 || r > 65535 ||
          v < 0 || v > 65535)
        return Err("bad calibration point");
      pts[i] = {static_cast<uint16_t>(r), static_cast<uint16_t>(v)};
      // Compares the values after their fractions were cut off: 10.2 and 10.9 both become 10 and
      // are refused. Equal neighbours are refused in either column.
      if (i > 0 && (pts[i].raw <= pts[i - 1].raw || pts[i].value <= pts[i - 1].value))
        return Err("points must ascend");
    }
    if (cmd == "calbat")
      s.cal.battery = {pts[0], pts[1]};
    else
      s.cal.flow = pts;
    return Ok();
  }
  if (cmd == "valves") {
    const uint64_t e = s.model.effectiveValves();
    char hex[32];
    // Bits 0 and 2 print as 0x000005, followed by the names of those two valves.
    std::snprintf(hex, sizeof hex, "0x%06llX ", static_cast<unsigned long long>(e));
    return Ok(hex + ValveList(e));
  }
  if (cmd == "counts") {
    // Goes through the session's calibration, so a "cal" command can change these numbers while
    // the pressures stay the same.
    const Counts c = Readings(s.model, s.cal);
    std::string out;
    for (uint16_t v : c) out += (out.empty() ? "" : " ") + std::to_string(v);
    return Ok(out);
  }
  if (cmd == "stats") {
    return Ok("sent=" + std::to_string(s.sent) + " received=" + std::to_string(s.received) +
              " dropped=" + std::to_string(s.dropped));
  }
  if (cmd == "help") {
    return Ok("get | gauge <vol> | set <knob> <value> | fault <name> ... | pressure <vol> <psig> | "
              "charge <psig> | cal <adc> <r0> <v0> <r1> <v1> | calbat ... | calflow ... | valves | counts | stats | quit");
  }
  // Only raises the flag; ending the session is up to the caller.
  if (cmd == "quit" || cmd == "exit") return {"OK bye", true};
  return Err("unknown command " + cmd);
}

// *out is written only when the whole text is accepted, and error may be null. Either key may be
// missing, which leaves that list empty. The command texts are not checked here, so a misspelt one
// shows up as an ERR reply when it runs.
bool ParseScenario(std::string_view text, Scenario* out, std::string* error) {
  auto fail = [error](const char* why) {
    if (error) *error = why;
    return false;
  };
  // The parser gets the length because a view has no terminating zero. The smart pointer frees the
  // tree on every return path below.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(
      cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) return fail("not a JSON object");
  Scenario sc;
  const cJSON* cmds = cJSON_GetObjectItemCaseSensitive(root.get(), "commands");
  if (cmds) {
    if (!cJSON_IsArray(cmds)) return fail("\"commands\" must be an array of strings");
    const cJSON* it = nullptr;
    cJSON_ArrayForEach(it, cmds) {
      if (!cJSON_IsString(it)) return fail("\"commands\" must be an array of strings");
      // The string is copied, since the tree it belongs to is freed when the function returns.
      sc.commands.emplace_back(it->valuestring);
    }
  }
  const cJSON* evs = cJSON_GetObjectItemCaseSensitive(root.get(), "events");
  if (evs) {
    if (!cJSON_IsArray(evs)) return fail("\"events\" must be an array");
    const cJSON* it = nullptr;
    cJSON_ArrayForEach(it, evs) {
      const cJSON* at = cJSON_GetObjectItemCaseSensitive(it, "at_s");
      const cJSON* c = cJSON_GetObjectItemCaseSensitive(it, "command");
      // cJSON's type tests answer false for null, so a missing key is caught here as well as a
      // wrong type.
      if (!cJSON_IsNumber(at) || !cJSON_IsString(c) || !std::isfinite(at->valuedouble) ||
          at->valuedouble < 0)
        return fail("each event needs \"at_s\" (seconds, >= 0) and \"command\"");
      sc.events.push_back({at->valuedouble, c->valuestring});
    }
  }
  // ScenarioRunner::poll walks the events with a single index and stops at the first one not yet
  // due, so they must be in time order. The stable sort keeps events with equal times in the order
  // of the text.
  std::stable_sort(sc.events.begin(), sc.events.end(),
                   [](const ScheduledCommand& x, const ScheduledCommand& y) { return x.atS < y.atS; });
  *out = std::move(sc);
  return true;
}

// Runs every opening command in order, even after one has failed or asked to quit. A second call
// would run them all again.
std::vector<std::string> ScenarioRunner::start(Session& session) {
  std::vector<std::string> replies;
  for (const auto& c : scenario_.commands) {
    auto r = ExecuteCommand(session, c);
    // Once set, the flag stays set; later commands that do not quit cannot clear it.
    quit_ = quit_ || r.quit;
    replies.push_back(c + ": " + r.reply);
  }
  return replies;
}

std::vector<std::string> ScenarioRunner::poll(Session& session) {
  std::vector<std::string> replies;
  // The small margin absorbs rounding in the summed time: ten steps of 0.1 add up to slightly less
  // than 1.0, and an event at 1.0 should still run on that step. Several events that are overdue
  // run in one call.
  while (next_ < scenario_.events.size() && scenario_.events[next_].atS <= session.model.timeS() + 1e-9) {
    // The index moves on before the command runs and never goes back, so each event runs once.
    const auto& e = scenario_.events[next_++];
    auto r = ExecuteCommand(session, e.command);
    quit_ = quit_ || r.quit;
    replies.push_back(e.command + ": " + r.reply);
  }
  return replies;
}

}  // namespace pneusim
