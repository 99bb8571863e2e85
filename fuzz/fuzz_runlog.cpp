// The run log fed a fuzz-chosen mix of sections, lines and raw output blocks, on a clock the input
// moves. The text stays within its bound, the hook sees the log as it is after every forced change,
// and the newest line of a raw block is always in the log.
#include <chrono>
#include <string>

#include "backup/runlog.h"
#include "backup/textcut.h"
#include "base/strings.h"
#include "check.h"
#include "input.h"

using namespace tarnwell::backup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512 * 1024) return -1;
  FuzzInput in(data, size);
  auto clock = std::make_shared<tarnwell::FakeClock>(tarnwell::SysTime{});
  auto log = NewRunLog("job-fuzz", clock);
  std::string hooked;
  int hookCalls = 0;
  log->SetHook([&](const std::string& text) {
    hooked = text;
    ++hookCalls;
  });
  size_t longestHead = 0;
  while (in.Remaining() > 0) {
    clock->Advance(std::chrono::milliseconds(in.Int<int>(0, 1000)));
    switch (in.Int<int>(0, 3)) {
      case 0: {
        std::string title = in.Text(200);
        longestHead = std::max(longestHead, title.size() + 8);
        int before = hookCalls;
        log->Section(title);
        FUZZ_CHECK(hookCalls == before + 1, "a section did not notify");
        FUZZ_CHECK(hooked == log->String(), "the hook saw another text");
        break;
      }
      case 1: {
        std::string value = in.Text(1000);
        int n = in.Int<uint8_t>();
        longestHead = std::max(longestHead, value.size() + 64);
        int before = hookCalls;
        log->Line("valor: %s (%d%%) %v", value, n, std::chrono::milliseconds(n * 37));
        FUZZ_CHECK(hookCalls == before + 1, "a line did not notify");
        FUZZ_CHECK(hooked == log->String(), "the hook saw another text");
        break;
      }
      default: {
        std::string block = in.Text(8192);
        log->AppendRaw(block);
        // The newest line of the block, as the log keeps it.
        std::string text = block;
        for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, "\n");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        size_t nl = text.rfind('\n');
        std::string last = nl == std::string::npos ? text : text.substr(nl + 1);
        while (!last.empty() && last.back() == '\r') last.pop_back();
        std::string s = log->String();
        if (tarnwell::TrimSpace(text).empty()) {
          // A block of blanks only is noted as such.
          FUZZ_CHECK(s.find("(sem saída)") != std::string::npos, "a blank block left no note");
        } else if (!last.empty()) {
          std::string_view kept = cutUTF8(last, RunLog::kLineMaxBytes);
          FUZZ_CHECK(s.find(kept) != std::string::npos, "the newest output line is missing");
        }
        break;
      }
    }
  }
  std::string s = log->String();
  const size_t bound = RunLog::kHeadMaxBytes + longestHead + 256 + RunLog::kStreamMaxBytes +
                       RunLog::kKeepMaxLines * (RunLog::kLineMaxBytes + 8) + 512;
  FUZZ_CHECK(s.size() <= bound, "the log grew past its bound");
  FUZZ_CHECK(s.find("=== Tarnwell") != std::string::npos, "the banner is gone");
  return 0;
}
