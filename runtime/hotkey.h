// A system-wide hot key per thread context, bound to a small hidden window
// of the module's own class.
//
// Required by the module's interface but not reached by any filter
// operation: FltHotKeySet is offered to code inside the module and the codec
// never calls it. What runs in every host is only the class registration
// with the first context and its removal with the last.
#pragma once

#include <cstdint>

#include "runtime/io_context.h"

constexpr int32_t FLT_HOTKEY_ID = 555;
constexpr const char *FLT_HOTKEY_CLASS = "VaroGlobalHotKeyClass";

int32_t FltHotKeyClassRegister();
void FltHotKeyClassUnregister();
int32_t FltHotKeySet(int32_t virtualKey, uint32_t modifiers,
                     FltHotKeyCallback callback, FltWord userWord);
int32_t FltHotKeyRemove(FltThreadContext *context);
intptr_t PLAT_STDCALL FltHotKeyWindowProc(plat::WindowHandle window,
                                         uint32_t message, uintptr_t wparam,
                                         intptr_t lparam);
