// Between the writer and the broker service of the results store.
#pragma once

#include <cstdint>
#include <functional>

#include "records/records.h"

namespace records {

class Store;

// Called on the writer thread when a record has been finished (its row id).
using FinishedFn = void (*)(int64_t id);
void SetFinishedHook(FinishedFn fn);
// Runs fn on the writer thread and waits up to timeoutMs; false on time-out or when fn is.
bool CallOnWriter(const std::function<bool(Store&)>& fn, int timeoutMs);
// Counts for the health report (writer thread).
void RefreshHealth(Store& s);

// The broker service (results_mqtt.cpp).

void StartService(const RESULTS_Options& options);
void StopService();

}  // namespace records
