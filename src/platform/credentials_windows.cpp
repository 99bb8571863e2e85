/*
 * Stores, reads and deletes generic credentials in the Windows Credential Manager, converting
 * between the program's narrow strings and the wide ones Windows takes. System failures go through
 * credError, which names the operation and the target and marks a missing entry so that
 * IsCredentialNotFound can recognise it.
 */
#include "platform/credentials.h"

#include <windows.h>
#include <wincred.h>

#include "base/strings.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace {

Error credError(std::string_view op, std::string_view target, DWORD code) {
  Error e = ErrorFromCode(code).Wrapf("{} {}", op, Quote(target));
  if (code == ERROR_NOT_FOUND) e = e.With(CredentialNotFound{});
  return e;
}

}  // namespace

bool IsCredentialNotFound(const Error& e) { return e.Find<CredentialNotFound>() != nullptr; }

Status WriteCredential(const Credential& c) {
  // 2560 bytes pass and 2561 are refused.
  if (c.secret.size() > kMaxCredentialBytes) return Fail(Error(std::string(kCredentialTooBigText)));
  // cred points into these strings, so they must live until CredWriteW returns.
  std::wstring target = Widen(c.target), user = Widen(c.user), label = Widen(c.label);
  std::string secret = c.secret;  // CredWriteW takes a non-const pointer
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  cred.UserName = user.empty() ? nullptr : user.data();
  cred.Comment = label.empty() ? nullptr : label.data();
  cred.CredentialBlobSize = DWORD(secret.size());
  cred.CredentialBlob = secret.empty() ? nullptr : reinterpret_cast<BYTE*>(secret.data());
  // The entry outlasts the logon session but stays on this machine.
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  BOOL ok = CredWriteW(&cred, 0);
  // Read before the wipe and the error building, since later calls may change the last error.
  DWORD code = GetLastError();
  // Wipes only the local copy; the caller's c.secret is untouched.
  SecureZeroMemory(secret.data(), secret.size());
  if (!ok) return Fail(credError("CredWrite", c.target, code));
  return Ok();
}

Result<Credential> ReadCredential(std::string_view target) {
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(Widen(target).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    return Fail(credError("CredRead", target, GetLastError()));
  }
  Credential out;
  out.target = cred->TargetName ? Narrow(cred->TargetName) : std::string(target);
  if (cred->UserName) out.user = Narrow(cred->UserName);
  if (cred->Comment) out.label = Narrow(cred->Comment);
  if (cred->CredentialBlob && cred->CredentialBlobSize > 0) {
    // The length is given because the secret may hold zero bytes.
    out.secret.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  }
  // The strings lie in the block CredReadW allocated, so it is freed only once they are copied.
  CredFree(cred);
  return out;
}

Status DeleteCredential(std::string_view target) {
  if (!CredDeleteW(Widen(target).c_str(), CRED_TYPE_GENERIC, 0)) {
    return Fail(credError("CredDelete", target, GetLastError()));
  }
  return Ok();
}

}  // namespace tarnwell::platform
