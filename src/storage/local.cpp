#include "storage/local.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "platform/crypto.h"
#include "platform/env.h"

#include "platform/file.h"
#include "platform/user.h"

namespace tarnwell::storage {

namespace fs = std::filesystem;

std::function<std::optional<uint64_t>(const std::string&)> freeBytes =
    [](const std::string& folder) { return platform::FreeSpace(folder); };

namespace {

// 1 MiB, the size of each pipeline buffer and of the read-back buffer; the four buffers of a copy
// therefore hold at most 4 MiB.
constexpr size_t kCopyBuffer = 1 << 20;
// Start writing back to the device every few MiB, so the final flush has little left to do.
constexpr int64_t kWritebackEvery = 8 << 20;

// The cause stays in the chain: a missing file is still found missing (IsMissing) above.
Error osError(std::string_view op, const std::string& path, const Error& err) { return err.Wrapf("{} {}", op, path); }

class Sha256 {
 public:
  void Update(const char* p, size_t n) { h_.Update(std::string_view(p, n)); }
  std::string Hex() { return platform::HexOf(h_.Finish()); }

 private:
  platform::Hash h_{platform::HashAlgo::Sha256};
};

// Hashes buffers on a thread of its own while the caller writes the next ones: the copy costs about
// as much as the slower of the two, not their sum. Buffers come back in the order they went in.
class PipelinedHash {
 public:
  // The buffers start empty and Take sizes each on first use, so a copy that fits in one read
  // allocates two: one for the data and one for the read that finds the end.
  PipelinedHash() {
    for (auto& b : bufs_) free_.push_back(&b);
    worker_ = std::jthread([this] { run(); });
  }
  // An early return from copyAndHash ends up here; the worker must be joined before the queues and
  // buffers it uses are destroyed.
  ~PipelinedHash() { finish(); }

  // A buffer to fill (waits while all are being hashed).
  std::vector<char>* Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    auto* b = free_.front();
    free_.pop_front();
    if (b->size() != kCopyBuffer) b->resize(kCopyBuffer);
    return b;
  }
  // Queues the first n bytes of b for hashing. From here on the caller must leave b alone until
  // Take hands it out again, because the worker reads it without the lock.
  void Give(std::vector<char>* b, size_t n) {
    {
      std::lock_guard lock(mu_);
      full_.push_back({b, n});
    }
    cv_.notify_all();
  }
  // Makes a buffer free again without hashing it: the worker does so once it is done with one, the
  // copy loop when a read gave nothing or a write failed.
  void Return(std::vector<char>* b) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(b);
    }
    cv_.notify_all();
  }
  // Joining the worker first means that the digest covers every buffer given and that no other
  // thread still touches sha_. Nothing may be given after this.
  std::string Hex() {
    finish();
    return sha_.Hex();
  }

 private:
  void run() {
    for (;;) {
      std::pair<std::vector<char>*, size_t> item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !full_.empty() || done_; });
        // An empty queue gets past the wait only when done_ is set, so buffers queued before
        // finish are still hashed before the thread ends.
        if (full_.empty()) return;
        item = full_.front();
        full_.pop_front();
      }
      // Hashing runs outside the lock, otherwise Take and Give would wait for it and the two
      // threads would work in turns.
      sha_.Update(item.first->data(), item.second);
      Return(item.first);
    }
  }
  // May run twice: after Hex the destructor calls it again, and by then worker_ is no longer
  // joinable.
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  std::array<std::vector<char>, 4> bufs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<char>*> free_;
  std::deque<std::pair<std::vector<char>*, size_t>> full_;
  bool done_ = false;
  Sha256 sha_;
  std::jthread worker_;
};

// One pass: body → file, every byte also into SHA-256. Returns the bytes written and the digest.
struct CopyResult {
  int64_t written = 0;
  std::string hex;
};
// How the copy goes: under a limit (a share across a VPN is the same line as a bucket), with progress by
// the bytes written when the size is known.
struct Pacing {
  const Context& ctx;
  RateLimit* limit = nullptr;
  const ProgressFunc& progress;
  int64_t size = 0;
};
Result<CopyResult> copyAndHash(platform::File& f, Body& body, const std::string& path, const Pacing& pace) {
  PipelinedHash hash;
  CopyResult out;
  int64_t lastWriteback = 0;
  int shown = 0;
  for (;;) {
    auto* buf = hash.Take();
    size_t want = pace.limit ? pace.limit->Piece(buf->size()) : buf->size();
    auto n = body.Read(std::span<char>(buf->data(), want));
    if (!n) {
      hash.Return(buf);
      return Fail(n.error());
    }
    if (*n == 0) {
      hash.Return(buf);
      break;
    }
    if (pace.limit) {
      if (auto st = pace.limit->Take(pace.ctx, int64_t(*n)); !st) {
        hash.Return(buf);
        return Fail(st.error());
      }
    }
    if (auto st = f.WriteAll({buf->data(), *n}); !st) {
      hash.Return(buf);
      return Fail(st.error().Wrapf("write {}", path));
    }
    hash.Give(buf, *n);
    out.written += int64_t(*n);
    if (pace.progress && pace.size > 0) {
      int pct = int(std::min<int64_t>(99, out.written * 100 / pace.size));
      if (pct > shown) pace.progress(shown = pct);
    }
    if (out.written - lastWriteback >= kWritebackEvery) {
      f.StartWriteback(lastWriteback, out.written - lastWriteback);
      lastWriteback = out.written;
    }
  }
  out.hex = hash.Hex();
  return out;
}

std::string homeDir() {
  if (auto h = platform::Getenv("HOME"); !h.empty()) return h;
  return platform::UserHomeDir();
}

// The folder, cleaned like a path join: no "." elements, no repeated or trailing separators, and "/"
// between names on every system (Windows' own normal form would turn them all into "\\").
std::string cleanPath(const std::string& p) {
  std::string s = UTF8Of(PathOf(p).lexically_normal());
  if (fs::path::preferred_separator != '/') std::replace(s.begin(), s.end(), '\\', '/');

  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

Status walk(const std::string& base, const std::string& rel, const std::string& prefix,
            std::vector<ObjectInfo>& out) {
  std::string dirPath = rel.empty() ? base : base + "/" + rel;
  std::error_code ec;
  fs::directory_iterator it(PathOf(dirPath), ec);
  if (ec) return Fail(Error::Format("open {}: {}", dirPath, ec.message()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(UTF8Of(it->path().filename()));
  }
  if (ec) return Fail(Error::Format("readdir {}: {}", dirPath, ec.message()));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string full = base + "/" + r;
    auto st = platform::InfoNoFollow(full);
    if (!st) return Fail(osError("lstat", full, st.error()));
    if (st->is_dir) {
      if (auto s = walk(base, r, prefix, out); !s) return s;
      continue;
    }
    if (!prefix.empty() && !r.starts_with(prefix)) continue;
    SysTime mtime = std::chrono::system_clock::from_time_t(std::time_t(st->modified_ns / 1000000000));
    out.push_back({r, st->size, FormatRFC3339(mtime)});
  }
  return Ok();
}

}  // namespace

Result<std::string> LocalDestination::absPath(const std::string& key) const {
  std::string k = TrimSpace(key);
  if (!k.empty() && k[0] == '/') k.erase(0, 1);
  std::replace(k.begin(), k.end(), '\\', '/');
  if (k.empty()) return Fail(Error("chave vazia"));
  if (k.find("..") != std::string::npos) return Fail(Error::Format("chave inválida: {}", k));
  std::error_code ec;
  std::string base = cleanPath(UTF8Of(fs::absolute(PathOf(basePath_), ec)));
  if (ec) return Fail(Error(ec.message()));
  // Joined as text, so an absolute-looking key ("//etc/x") still lands inside the folder.
  std::string joined = cleanPath(base + "/" + k);
  std::string inside = base == "/" ? base : base + "/";
  if (joined != base && !joined.starts_with(inside)) return Fail(Error("caminho fora da pasta destino"));
  return joined;
}

Status ensureFreeSpace(const std::string& folder, int64_t size) {
  if (size <= 0) return Ok();
  auto free = freeBytes(folder);
  if (!free) return Ok();
  // size is positive here, so the cast to unsigned cannot turn a negative value into a huge one.
  if (*free < uint64_t(size)) {
    return Fail(
        Error::Format("espaço insuficiente no destino: precisa de {} bytes e há {} livres", size, *free));
  }
  return Ok();
}

namespace {

// Reads back the file at `path`; messages name it as `shown` (the final name while it is still the
// ".partial" file being flushed).
Status readBack(const std::string& path, const std::string& shown, int64_t size, const std::string& checksum) {
  auto st = platform::Info(path);
  if (!st) {
    return Fail(osError("stat", shown, st.error()).Wrap("arquivo não encontrado no destino depois de salvar"));
  }
  if (st->size != size) {
    return Fail(Error::Format("arquivo no destino com {} bytes, esperado {}", st->size, size));
  }
  auto f = platform::File::Open(path, platform::File::Mode::Read);
  if (!f) return Fail(osError("open", shown, f.error()).Wrap("não foi possível abrir o arquivo no destino"));
  f->AdviseSequential();
  Sha256 sha;
  std::vector<char> buf(kCopyBuffer);
  int64_t read = 0;
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return Fail(osError("read", shown, n.error()).Wrap("não foi possível ler o arquivo no destino"));
    if (*n == 0) break;
    sha.Update(buf.data(), *n);
    read += int64_t(*n);
  }
  (void)f->Close();
  // Counted apart from the size in the metadata, so a read that stops early is reported as such
  // and not as differing content.
  if (read != size) return Fail(Error::Format("leitura no destino incompleta: {} de {} bytes", read, size));
  std::string hex = sha.Hex().substr(0, 16);
  // checksum must be exactly the 16 digits that Upload returns; an empty one or the full 64-digit
  // digest fails even when the content matches.
  if (checksum.size() != 16 || hex != checksum)
    return Fail(Error("conteúdo no destino difere do arquivo enviado"));
  return Ok();
}

}  // namespace

Status verifyLocalFile(const std::string& path, int64_t size, const std::string& checksum) {
  return readBack(path, path, size, checksum);
}

Result<std::string> LocalDestination::Upload(const Context& ctx, const std::string& key, Body& body,
                                             int64_t size, const ProgressFunc& progress,
                                             const CommitGate& gate) {
  auto target = absPath(key);
  if (!target) return Fail(target.error());
  std::string parent = UTF8Of(PathOf(*target).parent_path());
  // A copy of a database is its owner's alone: new folders 0700, the file 0600. Folders that were there
  // keep their modes (the user may share the destination on purpose).
  if (auto st = platform::MakeMissingDirs(parent, 0700); !st) return Fail(st.error());
  if (auto st = ensureFreeSpace(parent, size); !st) return Fail(st.error());
  if (progress) progress(0);

  // Made here and nowhere else: a leftover of a killed run goes first, and a name someone put back in
  // the meantime (a link into another folder, say) is refused rather than followed.
  std::string partial = *target + ".partial";
  (void)platform::RemoveFile(partial);
  auto f = platform::File::Open(partial, platform::File::Mode::CreateNew, 0600);
  if (!f) return Fail(osError("open", partial, f.error()));
  auto limit = limitFor(rates_.upload);
  auto copied = copyAndHash(*f, body, partial, {ctx, limit.get(), progress, size});
  // Flush and close run whatever the copy did. The read-back hashes the file while the flush waits on
  // the device, so the check adds little to the flush; its verdict counts only after the rename.
  Status synced;
  std::optional<Status> checked;
  {
    std::jthread flusher([&] { synced = f->Sync(); });
    if (copied) checked = readBack(partial, *target, copied->written, copied->hex.substr(0, 16));
  }
  Status closed = f->Close();
  auto failed = [&](Error e) -> Result<std::string> {
    (void)platform::RemoveFile(partial);
    return Fail(std::move(e));
  };
  if (!copied) return failed(copied.error());
  if (!synced) return failed(osError("sync", partial, synced.error()).Wrap("gravar no destino"));
  if (!closed) return failed(osError("close", partial, closed.error()));
  if (size > 0 && copied->written != size) {
    return failed(Error::Format("tamanho inesperado: escrito {}, esperado {}", copied->written, size));
  }
  // The ".partial" is complete and durable; only the rename makes it the copy.
  if (gate) {
    if (auto st = gate(); !st) return failed(st.error());
  }
  if (auto st = platform::Rename(partial, *target); !st) {
    return failed(Error::Format("rename {} {}: {}", partial, *target, st.error().Text()));
  }
  std::string checksum = copied->hex.substr(0, 16);
  if (!*checked) return Fail(checked->error());
  if (progress) progress(100);
  return checksum;
}

Result<HeadInfo> LocalDestination::Head(const Context&, const std::string& key) {
  auto p = absPath(key);
  if (!p) return Fail(p.error());
  auto st = platform::Info(*p);
  if (!st) return Fail(osError("stat", *p, st.error()));
  // File metadata holds no checksum, so the field stays empty; verifyLocalFile can check the
  // content against the value that Upload returned.
  return HeadInfo{st->size, ""};
}

Status LocalDestination::Delete(const Context&, const std::string& key) {
  auto p = absPath(key);
  if (!p) return Fail(p.error());
  if (auto st = platform::RemoveFile(*p); !st && !platform::IsNotFound(st.error())) {
    return Fail(osError("remove", *p, st.error()));
  }
  // Folders the key made and nothing else fills go with it (a day's folder after retention, the probe's
  // folder); the base folder stays. A folder that is not empty simply refuses.
  std::error_code ec;
  std::string base = cleanPath(UTF8Of(fs::absolute(PathOf(basePath_), ec)));
  for (fs::path dir = PathOf(*p).parent_path(); !ec && UTF8Of(dir).size() > base.size() &&
                                                UTF8Of(dir).starts_with(base + "/");
       dir = dir.parent_path()) {
    if (!platform::RemoveEmptyDir(UTF8Of(dir))) break;
  }
  return Ok();
}

Result<int64_t> LocalDestination::Download(const Context& ctx, const std::string& key, Sink& sink,
                                           const ProgressFunc& progress) {
  auto p = absPath(key);
  if (!p) return Fail(p.error());
  auto f = platform::File::Open(*p, platform::File::Mode::Read);
  if (!f) return Fail(osError("open", *p, f.error()));
  const int64_t size = f->RegularSize().value_or(0);
  if (progress) progress(0);
  auto limit = limitFor(rates_.download);
  std::vector<char> buf(limit ? limit->Piece(1 << 20) : 1 << 20);
  int64_t off = 0;
  int last = 0;
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto n = f->Read(buf);
    if (!n) return Fail(osError("read", *p, n.error()));
    if (*n == 0) break;
    if (limit) {
      if (auto st = limit->Take(ctx, int64_t(*n)); !st) return Fail(st.error());
    }
    if (auto st2 = sink.WriteAt(off, std::span<const char>(buf.data(), *n)); !st2) return Fail(st2.error());
    off += int64_t(*n);
    int pct = size > 0 ? int(std::min<int64_t>(99, off * 100 / size)) : 99;
    if (progress && pct != last) progress(last = pct);
  }
  if (progress) progress(100);
  return off;
}

Result<std::vector<ObjectInfo>> LocalDestination::ListByPrefix(const Context&, const std::string& prefix) {
  // walk compares with relative keys, which have no leading "/", so one in the prefix has to go or
  // nothing would match. An empty prefix lists everything.
  std::string p = normalizeKey(prefix);
  std::vector<ObjectInfo> out;
  std::string base = cleanPath(basePath_);
  if (auto st = platform::Info(base); !st) return Fail(osError("stat", base, st.error()));
  if (auto s = walk(base, "", p, out); !s) return Fail(s.error());
  return out;
}

Status LocalDestination::Test(const Context& ctx) {
  auto name = ProbeName();
  if (!name) return Fail(name.error());
  std::string key = *name;
  std::string text = "tarnwell probe";
  StringBody body(text);
  if (auto r = Upload(ctx, key, body, int64_t(text.size()), nullptr); !r)
    return Fail(r.error().Wrap("gravar na pasta"));
  if (auto st = Delete(ctx, key); !st) return Fail(st.error().Wrap("apagar arquivo de teste"));
  return Ok();
}

Result<std::unique_ptr<LocalDestination>> NewLocalFromProfile(const config::CloudProfile* profile) {
  if (!profile) return Fail(Error("perfil de destino nulo"));
  std::string base = TrimSpace(profile->base_path);
  if (base.empty()) return Fail(Error("base_path é obrigatório para destino local"));
  if (base[0] == '~') {
    std::string home = homeDir();
    if (home.empty()) return Fail(Error("home folder unknown").Wrap("expandir ~"));
    if (base == "~") {
      base = home;
    } else if (base.size() >= 2 && (base[1] == '/' || base[1] == '\\')) {
      base = cleanPath(home + "/" + base.substr(2));
    }
  }
  std::error_code ec;
  std::string abs = cleanPath(UTF8Of(fs::absolute(PathOf(base), ec)));
  if (ec) return Fail(Error(ec.message()));
  if (auto st = platform::MakeMissingDirs(abs, 0700); !st) return Fail(st.error().Wrap("criar pasta destino"));
  return std::make_unique<LocalDestination>(abs);
}

}  // namespace tarnwell::storage
