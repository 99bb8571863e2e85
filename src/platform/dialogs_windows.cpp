#include "platform/dialogs_windows.h"

// shobjidl.h needs windows.h first.
#include <shobjidl.h>

#include <filesystem>

#include "base/fspath.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace {

std::wstring wideOf(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// Releases a COM object when its owner goes.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

Error hresultError(const char* what, HRESULT hr) {
  return ErrorFromCode(static_cast<unsigned long>(hr)).Wrapf("{} (0x{:08X})", what, static_cast<unsigned>(hr));
}

}  // namespace

Result<std::unique_ptr<OpenFileRecord>> BuildOpenFileRecord(const PickRequest& req, HWND owner) {
  if (req.title.find('\0') != std::string::npos) return Failf("título do seletor inválido: contém um caractere nulo");
  auto rec = std::make_unique<OpenFileRecord>();
  rec->file.assign(kOpenFileBuffer, 0);
  if (!req.fileName.empty()) copyUTF16(rec->file, req.fileName);
  rec->filter = encodeDialogFilter(req.filters);
  rec->title = wideOf(toUTF16(req.title));
  rec->startDir = req.startDir.empty() ? L"" : wideOf(toUTF16(req.startDir));
  OPENFILENAMEW& o = rec->ofn;
  o.lStructSize = sizeof(OPENFILENAMEW);
  o.hwndOwner = owner;
  o.lpstrFilter = reinterpret_cast<const wchar_t*>(rec->filter.c_str());
  o.nFilterIndex = 1;
  o.lpstrFile = reinterpret_cast<wchar_t*>(rec->file.data());
  o.nMaxFile = DWORD(kOpenFileBuffer);
  o.lpstrInitialDir = rec->startDir.empty() ? nullptr : rec->startDir.c_str();
  o.lpstrTitle = rec->title.c_str();
  o.Flags = kOpenFileFlags;
  return rec;
}

Result<std::string> ShowShareAwareFile(OpenFileRecord& rec) {
  if (GetOpenFileNameW(&rec.ofn)) {
    std::u16string chosen(rec.file.data());
    return Narrow(wideOf(chosen));
  }
  DWORD code = CommDlgExtendedError();
  if (code == 0) return std::string();  // cancelled
  return Failf("não foi possível abrir o seletor (código {})", code);
}

Result<std::string> ShowItemDialog(const PickRequest& req, HWND owner) {
  ComPtr<IFileOpenDialog> dlg;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(&dlg.p));
  if (FAILED(hr)) return Fail(hresultError("seletor do sistema", hr));
  FILEOPENDIALOGOPTIONS opts = 0;
  dlg->GetOptions(&opts);
  opts |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
  opts |= req.folder ? FOS_PICKFOLDERS : FOS_FILEMUSTEXIST;
  dlg->SetOptions(opts);
  dlg->SetTitle(Widen(req.title).c_str());
  std::vector<std::wstring> texts;
  texts.reserve(req.filters.size() * 2);
  std::vector<COMDLG_FILTERSPEC> specs;
  for (const auto& f : req.filters) {
    texts.push_back(Widen(f.name));
    texts.push_back(Widen(f.pattern));
  }
  for (size_t i = 0; i + 1 < texts.size(); i += 2) specs.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  if (!specs.empty()) {
    dlg->SetFileTypes(UINT(specs.size()), specs.data());
    dlg->SetFileTypeIndex(1);
  }
  if (!req.startDir.empty()) {
    ComPtr<IShellItem> folder;
    if (SUCCEEDED(SHCreateItemFromParsingName(Widen(req.startDir).c_str(), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(&folder.p)))) {
      dlg->SetFolder(folder.p);
    }
  }
  hr = dlg->Show(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return Fail(hresultError("seletor do sistema", hr));
  ComPtr<IShellItem> item;
  hr = dlg->GetResult(&item.p);
  if (FAILED(hr)) return Fail(hresultError("seletor do sistema", hr));
  wchar_t* path = nullptr;
  hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr) || !path) return Fail(hresultError("caminho escolhido", hr));
  std::string out = Narrow(path);
  CoTaskMemFree(path);
  return out;
}

void UseWindowsPicker(std::function<void(std::function<void()>)> onUI, std::function<HWND()> owner) {
  SetPicker([onUI = std::move(onUI), owner = std::move(owner)](const PickRequest& req) -> Result<std::string> {
    Result<std::string> out = std::string();
    onUI([&] {
      HWND w = owner ? owner() : nullptr;
      if (req.shareAware) {
        auto rec = BuildOpenFileRecord(req, w);
        out = rec ? ShowShareAwareFile(**rec) : Result<std::string>(Fail(rec.error()));
      } else {
        out = ShowItemDialog(req, w);
      }
    });
    return out;
  });
}

}  // namespace tarnwell::platform
