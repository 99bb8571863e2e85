// The bridge's call decoding on any body: a call names a method of our service and carries a list;
// a decoded call written back decodes the same.
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "gui/bridge.h"

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return -1;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto call = gui::DecodeCall(body);
  if (!call) {
    FUZZ_CHECK(!call.error().Text().empty(), "a refusal without a message");
    return 0;
  }
  FUZZ_CHECK(!call->method.empty(), "a call without a method name");
  FUZZ_CHECK(call->args.is_array(), "arguments that are not a list");

  nlohmann::json again = {{"method", std::string(gui::kServiceName) + "." + call->method}, {"args", call->args}};
  auto back = gui::DecodeCall(again.dump());
  FUZZ_CHECK(back.has_value(), "a call written back is refused");
  FUZZ_CHECK(back->method == call->method && back->args == call->args, "a call written back decodes different");
  return 0;
}
