#include <cerrno>
#include <filesystem>

#include "base/fspath.h"
#include "base/strings.h"

#include "platform/autostart.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "update/internal.h"
#include "update/update.h"

namespace tarnwell::update {
namespace {

// SHA-256 fed piece by piece, as the body arrives.
class sha256 {
 public:
  void Add(std::string_view s) { h_.Update(s); }
  std::string Hex() { return platform::HexOf(h_.Finish()); }

 private:
  platform::Hash h_{platform::HashAlgo::Sha256};
};

}  // namespace

std::string setupFileName(std::string_view url) {
  std::string_view s = url.substr(0, url.find('?'));
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  auto cut = s.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? s : s.substr(cut + 1));
  // ".." would name the folder's parent; it is no more a file name than ".".
  if (name.empty() || name == "." || name == "..") return std::string(kDefaultSetupName);
  return name;
}

Result<std::string> DownloadSetup(const platform::HttpClient* client, const std::string& url,
                                  const std::string& expectedSHA256, const std::string& folder, const Context& ctx) {
  auto c = channelClient(client, std::chrono::minutes(10));
  std::error_code ec;
  std::filesystem::create_directories(PathOf(folder), ec);
  if (ec) return Failf("mkdir {}: {}", folder, ec.message());
  const std::string path = UTF8Of(std::filesystem::absolute(PathOf(folder) / PathOf(setupFileName(url))));
  if (auto st = checkChannelURL(url); !st) return Fail(st.error().Wrap("download"));

  platform::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  platform::File file;
  std::optional<Error> openErr, writeErr;
  sha256 digest;
  platform::HttpHandlers h;
  h.onStatus = [&](int status) {
    // The file is opened only for a 200, so an error answer leaves whatever already stands at that
    // path untouched.
    if (status != 200) return false;
    auto f = platform::File::Open(path, platform::File::Mode::Create, 0644);
    if (!f) {
      openErr = f.error().Wrapf("open {}", path);
      return false;
    }
    file = std::move(*f);
    return true;
  };
  h.onBody = [&](std::string_view chunk) {
    if (auto st = file.WriteAll(chunk); !st) {
      writeErr = st.error().Wrapf("write {}", path);
      return false;
    }
    // Reached only after the chunk was written, so the digest covers the same bytes as the file.
    digest.Add(chunk);
    return true;
  };
  auto discard = [&] {
    (void)file.Close();
    (void)platform::RemoveFile(path);
  };

  auto st = c.Do(ctx, req, h);
  if (!st) {
    // An open file means that the transfer failed after a 200, so a partial file has to go.
    // Otherwise nothing was created and there is nothing to remove.
    if (file.IsOpen()) {  // the answer broke off after the file was started
      discard();
      return Fail(st.error().Wrap("gravar setup"));
    }
    return Fail(st.error().Wrap("download"));
  }
  // Comes before the handlers' errors: a refused status also stops the transfer, but sets neither
  // of them.
  if (*st != 200) return Failf("download HTTP {}", *st);
  if (openErr) return Fail(*openErr);
  if (writeErr) {
    discard();
    return Fail(writeErr->Wrap("gravar setup"));
  }
  // Closed before the hash is judged, since a delayed write error may surface only here.
  if (auto closed = file.Close(); !closed) {
    (void)platform::RemoveFile(path);
    return Fail(closed.error().Wrapf("close {}", path));
  }
  // Lowercased first, so that "0X" is recognised as a prefix too and the digits match the form of
  // the computed hash.
  std::string want = TrimSpace(ToLowerASCII(expectedSHA256));
  if (StartsWith(want, "0x")) want.erase(0, 2);
  std::string got = digest.Hex();
  if (want != got) {
    (void)platform::RemoveFile(path);
    return Failf("SHA-256 não confere (esperado {}, obtido {})", want, got);
  }
  return path;
}

Status ApplySetup(const std::string& setupPath) {
  // Absolute: the script runs in another folder.
  auto clean = std::filesystem::absolute(PathOf(setupPath)).lexically_normal();
  const std::string setup = UTF8Of(clean);
  if (auto st = platform::Info(setup); !st) {
    return Fail(st.error().Wrapf("stat {}", setup).Wrap("setup não encontrado"));
  }
  if (auto st = InstallSupported(); !st) return st;
  auto exe = platform::exePath();
  if (!exe) return Fail(exe.error().Wrap("caminho do executável"));
  std::error_code ec;
  auto real = std::filesystem::canonical(PathOf(*exe), ec);
  const std::string installDir = UTF8Of((ec ? PathOf(*exe) : real).parent_path());

  // Written anew and renamed into place: whatever was there under these names (a link, say) is replaced,
  // never written through.
  const auto folder = clean.parent_path();
  const std::string script = UTF8Of(folder / PathOf(std::string(kScriptFile)));
  const std::string launcher = UTF8Of(folder / PathOf(std::string(kLauncherFile)));
  auto text = scriptFileText(buildUpdateScript(platform::CurrentProcessId(), setup, installDir));
  if (auto st = platform::WriteFileAtomic(script, text, 0644); !st) {
    return Fail(st.error().Wrap("gravar script de update"));
  }
  if (auto st = platform::WriteFileAtomic(launcher, buildLauncher(kScriptFile), 0644); !st) {
    return Fail(st.error().Wrap("gravar launcher de update"));
  }
  if (auto st = platform::StartDetachedScript(launcher); !st) {
    return Fail(st.error().Wrap("iniciar atualizador"));
  }
  return Ok();
}

}  // namespace tarnwell::update
