// Cost of the controller's units of work, each on its own: one engine pass while a hold list
// keeps the brake pipe at target, one rendering of the largest screen template, one parse of
// an operator command, one decode of a service-link frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_hw.h"
#include "engine/task_library.h"
#include "telemetry/ccp_frame.h"
#include "ui/aparm.h"
#include "ui/json_parse.h"
#include "ui/render.h"
#include "ui/screens.h"

namespace {

// Brake pipe wandering around 80 psi so that the hold list's corrections fire now and then.
class HoldPlant final : public EngineHw {
 public:
  // The mask accumulates: a set bit stays open until CloseMulti clears it, and both return the
  // resulting set. Pressure never looks at it, so the engine's valve actions do not change the
  // readings.
  uint64_t OpenMulti(uint64_t v) override { return open_ |= v; }
  uint64_t CloseMulti(uint64_t v) override { return open_ &= ~v; }
  uint16_t SetPulseWidth(uint16_t, uint64_t) override { return 0; }
  uint16_t Pulse(uint16_t) override { return 0; }
  uint16_t Pressure(uint16_t, uint16_t* pStatus) override {
    if (pStatus) *pStatus = 0;
    // The wave advances once per read, whichever channel is asked for, so its period is 400 reads
    // and not 400 passes.
    tick_ = (tick_ + 1) % 400;
    // A triangle in integer steps: tick 0 gives 7990, tick 199 gives 8009, tick 200 peaks at 8010,
    // and tick 399 is back at 7990.
    return static_cast<uint16_t>(7990 + (tick_ < 200 ? tick_ : 400 - tick_) / 10);
  }
  uint16_t FlowRate(uint16_t* pStatus) override {
    if (pStatus) *pStatus = 0;
    return 120;
  }

 private:
  uint64_t open_ = 0;
  unsigned tick_ = 0;
};

// Drops what the engine reports, so the pass time holds no cost of storing parameters.
class NullSink final : public EngineParamSink {
 public:
  void SetText(const char*, const char*) override {}
  void SetNumber(const char*, uint32_t) override {}
};

void BM_EnginePassHoldList(benchmark::State& state) {
  HoldPlant plant;
  NullSink sink;
  ENGINE_Init();
  ENGINE_SetHw(&plant);
  ENGINE_SetParamSink(&sink);
  ENGINE_Activate(nullptr);
  uint16_t status = 0;
  ENGINE_StartTaskList(&sTaskList_Hold80BP, &status, 0, 0);
  // Success is judged by the list's state; the status word is not read.
  if (ENGINE_TaskListState() != ENG_TASKSTATE_ACTIVE) {
    state.SkipWithError("hold list did not start");
    return;
  }
  for (auto _ : state) {
    ENGINE_ProcessPass(20);
    // A hold that ended would make later passes cheap and the figure meaningless.
    if (ENGINE_TaskListState() != ENG_TASKSTATE_ACTIVE) {
      // SkipWithError does not leave the loop by itself; the break does, and the clean-up below
      // still runs.
      state.SkipWithError("hold list left the active state");
      break;
    }
  }
  ENGINE_ClearTaskList();
  ENGINE_Deactivate();
  ENGINE_SetHw(nullptr);
  ENGINE_SetParamSink(nullptr);
}
BENCHMARK(BM_EnginePassHoldList);

// Walks the table to its null entry and compares template length, not rendered length; on a tie
// the earlier screen stays.
const UIScreen* LargestScreen() {
  const UIScreen* best = nullptr;
  for (const UIScreen* const* p = ppUIScreens; *p; ++p)
    if (!best || std::strlen((*p)->pszTemplate) > std::strlen(best->pszTemplate)) best = *p;
  return best;
}

void BM_RenderLargestTemplate(benchmark::State& state) {
  const UIScreen* screen = LargestScreen();
  APARM* list = APARM_AllocList(64);
  APARM_CreateString(list, "uid", "bench");
  APARM_CreateUInt(list, "clientseqnum", 0, 0);
  APARM_CreateUInt(list, "commandseqnum", 1, 0);
  APARM_CreateString(list, "commandstatus", "ClientConnected");
  // The list is handed over once, before timing, so building it is not part of the figure.
  UIRender_SetParamList(list);
  size_t out = 0;
  for (auto _ : state) {
    const char* text = MQTTUI_GenerateJSONMessage(screen->pszTemplate, nullptr, screen->szScreenName);
    if (!text) {
      state.SkipWithError("rendering failed");
      break;
    }
    // Measured inside the loop, so each iteration also includes one scan of the output.
    out = std::strlen(text);
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel(std::string(screen->szScreenName) + ", " + std::to_string(std::strlen(screen->pszTemplate)) +
                 " B template, " + std::to_string(out) + " B out");
  // Detach the list before freeing it, or the renderer would keep a pointer to freed memory.
  UIRender_SetParamList(nullptr);
  APARM_FreeList(list);
}
BENCHMARK(BM_RenderLargestTemplate);

void BM_ParseCommandMessage(benchmark::State& state) {
  // The same text that the latency bench sends for its Utilities press, with sequence number 42.
  const char* msg =
      "{\"commandSeqNum\":42,\"template\":{\"name\":\"text_btnGroup_actionRow\",\"menuBtnSelected\":{\"id\":\"5\","
      "\"text\":\"Utilities\",\"optype\":\"screen\",\"opname\":\"scrUtilitiesMenu\"}}}";
  for (auto _ : state) {
    JSONControls* c = JSONParse_ParseControls(msg, 0);
    if (!c) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ParseCommandMessage);

void BM_CcpFrameDecode(benchmark::State& state) {
  ccp::Header h;
  h.dst = ccp::kUnivAddr;
  h.src = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
  h.wType = ccp::kTypeCommand;
  std::vector<uint8_t> wire(ccp::kMaxWireReply);
  // A typical service command: the library statistics request.
  size_t n = ccp::EncodeFrame(h, "2,S", wire.data(), wire.size());
  std::vector<uint8_t> body(ccp::kMaxBody);
  for (auto _ : state) {
    size_t len = 0;
    // Decoding writes to body and leaves wire untouched, so every iteration sees the same input.
    if (ccp::DecodeFrame(wire.data(), n, body.data(), body.size(), &len) != ccp::Decode::kOk) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(len);
  }
}
BENCHMARK(BM_CcpFrameDecode);

}  // namespace

BENCHMARK_MAIN();
