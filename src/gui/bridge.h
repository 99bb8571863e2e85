// The page bridge: a loopback HTTP server that serves the embedded pages and lets the window call the
// service's methods by name. Only the window may call: a per-launch random token, the exact Host we
// serve and our own Origin are required on every call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace tarnwell::gui {

inline constexpr std::string_view kServiceName = "tarnwell/internal/gui.BackupService";

// A method takes the positional arguments as a JSON array. A discarded JSON value means "no value".
// Answers are ordered_json so that records keep their members in the order they were written.
using Method = std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)>;
using MethodTable = std::map<std::string, Method>;  // by short name ("AppVersion")

inline nlohmann::json NoValue() { return nlohmann::json(nlohmann::json::value_t::discarded); }

struct Call {
  std::string method;  // short name, the service prefix removed
  nlohmann::json args;  // always an array
};
// Decodes a call body {"method": "<service>.<Name>", "args": [...]}.
Result<Call> DecodeCall(std::string_view body);

// A stored copy brought here for the browser to download: a file in a private folder of its own, which
// goes once the answer is sent.
struct DownloadFile {
  std::string path;    // the file to send
  std::string folder;  // removed, with the file, after sending
  std::string name;    // what the browser saves it as
  int64_t size = 0;
};
using DownloadFunc = std::function<Result<DownloadFile>(const std::string& ticket)>;

struct BridgeOptions {
  int port = 0;      // 0: any free port
  int workers = 32;  // each call runs on a worker of its own; polling must not wait behind a run
  // GET /download?ticket=X&token=T: a prepared download, collected once (the token in the query: a link
  // cannot send a header). Unset: 404.
  DownloadFunc download;
};

class Bridge {
 public:
  static Result<std::unique_ptr<Bridge>> Start(MethodTable methods, BridgeOptions opts = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int Port() const;
  const std::string& Token() const;
  // The address the window opens: http://127.0.0.1:PORT/?token=TOKEN
  std::string URL() const;
  void Stop();

 private:
  struct Impl;
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The script the pages import as /runtime.js.
std::string_view RuntimeScript();

// An error as the pages read it: {kind, field, message, detail}. kind is "invalid" (field names the
// record's field), "not_found", "busy", "cancelled", "deadline" or "error"; message is the sentence to
// show, detail the technical cause kept for the log view (empty when it says nothing more).
nlohmann::json ErrorJSON(const Error& e);
// The HTTP status of that answer: a refused value is the caller's to mend, not the server's fault.
int ErrorStatus(const Error& e);

}  // namespace tarnwell::gui
