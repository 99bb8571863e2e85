#include "backup/restore_stream.h"

#include <zlib.h>

#include <chrono>
#include <vector>

#include "backup/internal.h"
#include "platform/interrupt.h"

namespace tarnwell::backup {

namespace {

constexpr size_t kChunk = 1 << 20;
// Lines kept for the log until it is the restore test's turn; the newest, and every error or warning.
constexpr size_t kPendingMax = 4000;

Error stopped() {
  return Error("teste de restauração interrompido");
}

}  // namespace

StreamRestoreTest::StreamRestoreTest(std::string fbkPath, std::string password, std::shared_ptr<Clock> clock)
    : fbk_(std::move(fbkPath)),
      password_(std::move(password)),
      clock_(std::move(clock)),
      ctx_(Context::Background().WithCancel()) {}

Result<std::unique_ptr<StreamRestoreTest>> StreamRestoreTest::Start(const config::FirebirdProfile& profile,
                                                                    const std::string& password,
                                                                    std::string fbkPath,
                                                                    std::shared_ptr<Clock> clock) {
  // The .fbk is not there yet: the size to expect is the live database's.
  auto target = PrepareRestoreTest(profile, ExpectedRestoreSize(profile, std::nullopt));
  if (!target) return Fail(target.error());
  // A restore that ends before its input does must make our write fail, not end this program.
  platform::IgnoreBrokenPipes();
  std::unique_ptr<StreamRestoreTest> s(new StreamRestoreTest(std::move(fbkPath), password, std::move(clock)));
  auto cmd = RestoreTestCommand(profile, password, *target, "stdin");
  s->medium_ = target->medium;
  s->thread_ = std::thread([self = s.get(), cmd = std::move(cmd), target = std::move(*target)]() mutable {
    auto started = self->clock_->Mono();
    auto r = runCmdStreaming(
        self->ctx_, std::move(cmd), self->password_,
        [self, &target](std::string_view l) {
          RestoreTestLine(target, l);
          self->line(l);
        },
        [self](platform::File& pipe) { self->feed(pipe); });
    self->out_.result = FinishRestoreTest(r, target);
    self->out_.took = self->clock_->Mono() - started;
    self->out_.restored = self->counter_.Counts();
  });
  return s;
}

StreamRestoreTest::~StreamRestoreTest() {
  if (thread_.joinable()) Abort();
}

void StreamRestoreTest::BackupDone() {
  backupDone_ = true;
}

void StreamRestoreTest::Abort() {
  abort_ = true;
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

StreamRestoreTest::Outcome StreamRestoreTest::Wait() {
  backupDone_ = true;
  if (thread_.joinable()) thread_.join();
  return out_;
}

void StreamRestoreTest::line(std::string_view l) {
  counter_.Line(l);
  LineFunc sink;
  {
    std::lock_guard lock(mu_);
    if (!sink_) {
      pending_.emplace_back(l);
      if (pending_.size() > kPendingMax) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
          if (!isImportantLogLine(*it)) {
            pending_.erase(it);
            break;
          }
        }
      }
      return;
    }
    sink = sink_;
  }
  sink(l);
}

void StreamRestoreTest::Attach(LineFunc onLine) {
  // Handed over outside the lock; what arrives meanwhile waits its turn behind them.
  while (true) {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) {
        sink_ = std::move(onLine);
        return;
      }
      batch.swap(pending_);
    }
    for (const auto& l : batch) onLine(l);
  }
}

void StreamRestoreTest::feed(platform::File& pipe) {
  auto st = feedAll(pipe);
  // The end of the input: the restore finishes while the file is read again below.
  (void)pipe.Close();
  out_.covered = st;
}

// Everything the backup writes, as it writes it; then whether that is the file as it finally stands.
Status StreamRestoreTest::feedAll(platform::File& pipe) {
  using namespace std::chrono_literals;
  platform::File in;
  while (!in.IsOpen()) {
    if (abort_) return Fail(stopped());
    bool done = backupDone_;
    auto f = platform::File::Open(fbk_, platform::File::Mode::Read);
    if (f) {
      in = std::move(*f);
    } else if (!platform::IsNotFound(f.error()) || done) {
      return Fail(f.error().Wrapf("open {}", fbk_));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  std::vector<char> buf(kChunk);
  uLong crc = crc32(0L, Z_NULL, 0);
  int64_t fed = 0;
  while (true) {
    if (abort_) return Fail(stopped());
    // Looked at before the read: what the backup wrote before it ended is in the file by then.
    bool done = backupDone_;
    auto n = in.Read(buf);
    if (!n) return Fail(n.error().Wrapf("read {}", fbk_));
    if (*n == 0) {
      if (done) break;
      std::this_thread::sleep_for(20ms);
      continue;
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(*n));
    fed += int64_t(*n);
    // A restore that gave up has closed its end; its own exit says why.
    if (auto w = pipe.WriteAll({buf.data(), *n}); !w) return Fail(w.error().Wrap("restore parou de ler"));
  }
  (void)pipe.Close();

  auto again = platform::File::Open(fbk_, platform::File::Mode::Read);
  if (!again) return Fail(again.error().Wrapf("open {}", fbk_));
  uLong crc2 = crc32(0L, Z_NULL, 0);
  int64_t total = 0;
  while (true) {
    if (abort_) return Fail(stopped());
    auto n = again->Read(buf);
    if (!n) return Fail(n.error().Wrapf("read {}", fbk_));
    if (*n == 0) break;
    crc2 = crc32(crc2, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(*n));
    total += int64_t(*n);
  }
  if (total != fed || crc2 != crc) {
    return Failf("o .fbk mudou depois de lido ({} bytes restaurados, {} no arquivo)", fed, total);
  }
  return Ok();
}

}  // namespace tarnwell::backup
