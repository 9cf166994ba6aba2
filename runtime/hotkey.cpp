#include "runtime/hotkey.h"

namespace {

void *Instance() { return plat::MainModuleInstance(); }

}  // namespace

int32_t FltHotKeyClassRegister() {
    return plat::RegisterWindowClass(FLT_HOTKEY_CLASS, Instance(), FltHotKeyWindowProc) ? 1 : 0;
}

void FltHotKeyClassUnregister() { plat::UnregisterWindowClass(FLT_HOTKEY_CLASS, Instance()); }

int32_t FltHotKeySet(int32_t virtualKey, uint32_t modifiers, FltHotKeyCallback callback,
                     FltWord userWord) {
    FltThreadContext *context = FltCurrentContext();
    if (virtualKey == 0 || callback == nullptr) return FltHotKeyRemove(context);

    if (context->hotKeyWindow != nullptr) FltHotKeyRemove(context);
    context->hotKeyVirtualKey = virtualKey;
    context->hotKeyModifiers = modifiers;
    context->hotKeyCallback = callback;
    context->hotKeyUserWord = userWord;
    // The window procedure registers the key while the window is created.
    context->hotKeyWindow = plat::CreateWindowEx(plat::kExStyleTopmost, FLT_HOTKEY_CLASS,
                                                 plat::kStylePopup, 0, 0, 20, 20, Instance());
    return context->hotKeyWindow != nullptr ? FLT_SUCCESS : FLT_ERR_HOTKEY_WINDOW;
}

// Touches only the given context, never the registry: the context
// destructor calls this with the registry lock held.
int32_t FltHotKeyRemove(FltThreadContext *context) {
    if (context->hotKeyWindow == nullptr || !plat::IsWindow(context->hotKeyWindow))
        return FLT_ERR_HOTKEY_NOT_SET;
    const bool unregistered = plat::UnregisterHotKey(context->hotKeyWindow, FLT_HOTKEY_ID);
    plat::DestroyWindow(context->hotKeyWindow);
    context->hotKeyWindow = nullptr;
    return unregistered ? FLT_SUCCESS : FLT_ERR_HOTKEY_NOT_SET;
}

intptr_t PLAT_STDCALL FltHotKeyWindowProc(plat::WindowHandle window, uint32_t message,
                                         uintptr_t wparam, intptr_t lparam) {
    if (message == plat::kMsgCreate) {
        const FltThreadContext *context = FltCurrentContext();
        if (context->hotKeyVirtualKey > 0 &&
            !plat::RegisterHotKey(window, FLT_HOTKEY_ID, context->hotKeyModifiers,
                                  static_cast<uint32_t>(context->hotKeyVirtualKey)))
            return -1;  // abandons the window's creation
        return 0;
    }
    if (message == plat::kMsgHotKey) {
        if (wparam == static_cast<uintptr_t>(FLT_HOTKEY_ID)) {
            const FltThreadContext *context = FltCurrentContext();
            if (context->hotKeyCallback != nullptr &&
                context->hotKeyCallback(context->hotKeyVirtualKey, context->hotKeyModifiers,
                                        context->hotKeyUserWord) != 1)
                plat::DestroyWindow(window);  // the handle stays; IsWindow tells later
        }
        return 0;
    }
    // No context lookup here, so destruction inside the context destructor
    // never reaches the registry.
    return plat::DefWindowProc(window, message, wparam, lparam);
}
