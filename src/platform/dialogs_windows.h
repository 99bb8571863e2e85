// The pickers on Windows. The database picker is the classic common dialog in its share-aware mode, so a
// .fdb that a running Firebird server holds open can still be chosen; the others are the system's item
// dialog. Both are shown on the thread of the shell's message loop (they need its COM apartment and
// must not outlive it).
#pragma once

#include <windows.h>
// commdlg.h needs windows.h first.
#include <commdlg.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/dialogs.h"

namespace tarnwell::platform {

inline constexpr DWORD kOpenFileFlags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY |
                                        OFN_NOCHANGEDIR | OFN_SHAREAWARE | OFN_LONGNAMES | OFN_ENABLESIZING;
inline constexpr size_t kOpenFileBuffer = 32768;  // UTF-16 units

// The common dialog's record and the buffers it points into, kept together so the pointers stay good.
struct OpenFileRecord {
  OPENFILENAMEW ofn{};
  std::vector<char16_t> file;
  std::u16string filter;
  std::wstring title;
  std::wstring startDir;
};

// The record for req: its filters, title, start folder and pre-filled name; owner may be nullptr. A
// title with a zero character in it is refused.
Result<std::unique_ptr<OpenFileRecord>> BuildOpenFileRecord(const PickRequest& req, HWND owner);

// Shows the share-aware common dialog; "" when the user cancels.
Result<std::string> ShowShareAwareFile(OpenFileRecord& rec);
// Shows the item dialog (a file, or a folder for req.folder); "" when the user cancels.
Result<std::string> ShowItemDialog(const PickRequest& req, HWND owner);

// Installs the pickers: onUI runs a call on the message loop's thread and waits for it; owner gives the
// window the dialog sits over (nullptr for none).
void UseWindowsPicker(std::function<void(std::function<void()>)> onUI, std::function<HWND()> owner);

}  // namespace tarnwell::platform
