// Rendering of screen templates: placeholders filled from the parameter lists, the screen name
// inserted, every substituted value escaped for its place in the JSON text.
#pragma once

#include <cstdint>
#include <string>

#include "ui/aparm.h"

// Named list that renderings read (the shared list handed to the MQTTUI thread).
void UIRender_SetParamList(APARM* list);
APARM* UIRender_ParamList();

// Calibration graph texts (JSON values) by index 0 to 2; nullptr when absent.
using UIRender_GraphFn = const char* (*)(int index);
void UIRender_SetGraphProvider(UIRender_GraphFn fn);

// Renders a template. The text lives in one buffer, valid until the next rendering on this
// thread's session. nullptr on failure.
const char* MQTTUI_GenerateJSONMessage(const char* templateText, const DPARM* dynamicList, const char* screenName);
// As above; refreshHeaderMemory = false for the session's own answers (init, monitor-only,
// time-out), which are not the operator's screen and must not change what a header press does.
const char* UIRender_Generate(const char* templateText, const DPARM* dynamicList, const char* screenName,
                              bool refreshHeaderMemory);

// Client sequence number of the last rendered message.
uint64_t UIRender_ClientSeqNum();
void UIRender_ResetForTest();

// Copy of the last rendered text (for the service report), taken under the buffer lock.
std::string UIRender_LastMessage();

// Header operation memory: the header button of the last rendered operator screen.
extern char cHeaderOpType[32];
extern char cHeaderOpName[32];
bool MQTTUI_FindHeaderButtonOpInfo(const char* templateText);

// JSON string escaping of a value (without the quotes).
void UIRender_AppendEscaped(std::string& out, const char* text);
