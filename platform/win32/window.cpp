// Window classes, windows, hot keys and the message pump over USER32.
#include <windows.h>
// These are A/W macros in windows.h and would rename our own functions.
#undef CreateWindowEx
#undef DefWindowProc

#include "platform/platform.h"

namespace plat {

// Wraps the USER32 calls for window classes, windows and hot keys, turning opaque handles into
// HWND and HINSTANCE and Windows results into bool. A class has to be registered before a window
// names it, and messages for that window then reach the procedure given at registration, which
// passes on what it does not handle to DefWindowProc. Test builds add a message pump and synthetic
// key presses, so that a hot key can be driven from end to end.
void *MainModuleInstance() { return GetModuleHandleA(nullptr); }

bool RegisterWindowClass(const char *className, void *instance, WindowProc proc) {
    WNDCLASSA wc = {};
    wc.style = 0;
    // Same calling convention and argument sizes; only the typedefs differ.
    wc.lpfnWndProc = reinterpret_cast<WNDPROC>(reinterpret_cast<void *>(proc));
    wc.hInstance = static_cast<HINSTANCE>(instance);
    wc.lpszClassName = className;
    return RegisterClassA(&wc) != 0;
}

void UnregisterWindowClass(const char *className, void *instance) {
    UnregisterClassA(className, static_cast<HINSTANCE>(instance));
}

WindowHandle CreateWindowEx(uint32_t exStyle, const char *className, uint32_t style, int32_t x,
                            int32_t y, int32_t width, int32_t height, void *instance) {
    return CreateWindowExA(exStyle, className, nullptr, style, x, y, width, height, nullptr,
                           nullptr, static_cast<HINSTANCE>(instance), nullptr);
}

bool DestroyWindow(WindowHandle window) {
    return ::DestroyWindow(static_cast<HWND>(window)) != 0;
}

bool IsWindow(WindowHandle window) { return ::IsWindow(static_cast<HWND>(window)) != 0; }

bool RegisterHotKey(WindowHandle window, int32_t id, uint32_t modifiers, uint32_t virtualKey) {
    return ::RegisterHotKey(static_cast<HWND>(window), id, modifiers, virtualKey) != 0;
}

bool UnregisterHotKey(WindowHandle window, int32_t id) {
    return ::UnregisterHotKey(static_cast<HWND>(window), id) != 0;
}

intptr_t DefWindowProc(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    return DefWindowProcA(static_cast<HWND>(window), message, wparam, lparam);
}

#if defined(FLT_TESTING)
bool IsWindowClassRegistered(const char *className, void *instance) {
    WNDCLASSA wc = {};
    return GetClassInfoA(static_cast<HINSTANCE>(instance), className, &wc) != 0;
}

int PumpMessages(uint32_t timeoutMs) {
    const DWORD start = GetTickCount();
    int dispatched = 0;
    for (;;) {
        MSG msg;
        // The queue is drained completely before the count is looked at, so one call may dispatch
        // several messages. With a timeout of 0 it makes a single pass and returns.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            ++dispatched;
        }
        if (dispatched > 0) return dispatched;
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x00000010
        // gives 32 ms.
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return 0;
        // MWMO_INPUTAVAILABLE makes the wait return for input that is already queued but was seen
        // by an earlier peek; without it such input could sleep out the timeout.
        MsgWaitForMultipleObjectsEx(0, nullptr, timeoutMs - elapsed, QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
}

bool TestPressKey(uint32_t modifiers, uint32_t virtualKey) {
    static const struct {
        uint32_t modifier;
        WORD key;
    } kModifierKeys[] = {
        {MOD_CONTROL, VK_CONTROL}, {MOD_SHIFT, VK_SHIFT}, {MOD_ALT, VK_MENU}, {MOD_WIN, VK_LWIN}};
    // Room for the largest chord: four modifiers and the key, each pressed and released, make 10
    // events.
    INPUT inputs[10] = {};
    UINT n = 0;
    auto key = [&](WORD vk, bool up) {
        inputs[n].type = INPUT_KEYBOARD;
        inputs[n].ki.wVk = vk;
        inputs[n].ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        ++n;
    };
    for (const auto &m : kModifierKeys)
        if (modifiers & m.modifier) key(m.key, false);
    key(static_cast<WORD>(virtualKey), false);
    key(static_cast<WORD>(virtualKey), true);
    // Modifiers go up only after the key has, so they are held for the whole press. MOD_CONTROL
    // alone gives four events: control down, key down, key up, control up.
    for (const auto &m : kModifierKeys)
        if (modifiers & m.modifier) key(m.key, true);
    return SendInput(n, inputs, sizeof(INPUT)) == n;
}
#endif

}  // namespace plat
