// The S3 service's XML answers on any bytes: errors, object lists, multipart initiate and complete.
// Every error answer names a code; the multipart completion request we write reads back as the parts
// it was made from.
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "check.h"
#include "input.h"
#include "storage/s3xml.h"

using namespace tarnwell;
using namespace tarnwell::storage;

namespace {

void completeRequest(FuzzInput& in) {
  std::vector<CompletedPart> parts;
  while (in.Remaining() > 0 && parts.size() < 64) {
    CompletedPart p;
    p.number = in.Int<int>();
    p.etag = in.Text(64);
    p.crc = in.Text(16);
    // ETags and base64 checksums are printable ASCII and never only blanks; markup characters are
    // kept in, since they must be escaped.
    auto ok = [](const std::string& s) {
      bool blank = true;
      for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e) return false;
        if (c != ' ') blank = false;
      }
      return s.empty() || !blank;
    };
    if (!ok(p.etag) || !ok(p.crc)) continue;
    parts.push_back(std::move(p));
  }
  std::string xml = CompleteRequestXML(parts);
  auto back = ParseCompleteRequest(xml);
  FUZZ_CHECK(back.has_value(), "the completion request we write is not XML");
  FUZZ_CHECK(back->size() == parts.size(), "parts lost in the completion request");
  for (size_t i = 0; i < parts.size(); ++i) {
    FUZZ_CHECK((*back)[i].number == parts[i].number, "a part number changed");
    FUZZ_CHECK((*back)[i].etag == parts[i].etag, "an ETag changed");
    FUZZ_CHECK((*back)[i].crc == parts[i].crc, "a checksum changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return -1;
  const int which = data[0] % 5;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (which) {
    case 0: {
      for (long status : {400L, 403L, 404L, 418L, 500L, 503L}) {
        S3Error e = ParseErrorAnswer(status, body);
        FUZZ_CHECK(e.status == status, "the status changed");
        FUZZ_CHECK(!e.code.empty(), "an error answer without a code");
      }
      break;
    }
    case 1: {
      auto page = ParseListAnswer(body);
      if (!page) break;
      for (const auto& o : page->objects) {
        if (o.last_modified.empty()) continue;
        auto t = ParseRFC3339(o.last_modified);
        FUZZ_CHECK(t.has_value(), "a modification time we wrote does not read back");
        FUZZ_CHECK(FormatRFC3339(*t) == o.last_modified, "a modification time is not in UTC whole seconds");
      }
      break;
    }
    case 2:
      (void)ParseUploadID(body);
      break;
    case 3: {
      auto a = ParseCompleteAnswer(200, body);
      if (a.error) FUZZ_CHECK(a.etag.empty(), "an error answer gave an ETag");
      FUZZ_CHECK(a.etag.empty() || (a.etag.front() != '"' && a.etag.back() != '"'), "ETag quotes kept");
      break;
    }
    case 4: {
      FuzzInput in(data + 1, size - 1);
      completeRequest(in);
      break;
    }
  }
  return 0;
}
