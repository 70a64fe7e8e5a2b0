// Lock-step rig: a fake clock, the plant and the engine advanced together in 20 ms passes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/clock.h"
#include "common/svc.h"
#include "engine/engine.h"
#include "engine/plant.h"

namespace enginetest {

class CapturingClient final : public SvcClient {
 public:
  void Reply(std::string_view text) override { replies.emplace_back(text); }
  std::vector<std::string> replies;
};

class EngineRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ENGINE_Init();
    ENGINE_SetHw(&plant);
    ENGINE_SetParamSink(&params);
    ENGINE_Activate(nullptr);
  }
  void TearDown() override {
    ENGINE_Deactivate();
    ENGINE_SetHw(nullptr);
    ENGINE_SetParamSink(nullptr);
    ENGINE_Init();
  }

  void Pass(int64_t ms = 20) {
    clock->AdvanceMs(ms);
    plant.Step(ms);
    ENGINE_ProcessPass(ms);
  }
  void Run(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 20) Pass();
  }
  // Passes until pred holds; false when it did not within maxMs.
  bool RunUntil(const std::function<bool()>& pred, int64_t maxMs) {
    for (int64_t t = 0; t < maxMs; t += 20) {
      if (pred()) return true;
      Pass();
    }
    return pred();
  }
  std::string Svc(const char* args) {
    CapturingClient c;
    ENGINE_SvcCmd(c, args);
    return c.replies.empty() ? std::string("<none>") : c.replies.back();
  }

  zclock::ScopedFakeClock clock;
  Plant plant;
  ParamSpy params;
};

}  // namespace enginetest
