// Client of the report web service: registers and confirms e-mail addresses, lists and removes them,
// and after each backup posts a short report with paths and secrets taken out. The installation proves
// itself with an install token kept in the secret store, never in a file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "history/run_record.h"

namespace tarnwell::mailreport {

inline constexpr std::string_view kInvalidEndpoint = "endereço do relatório inválido";
inline constexpr std::string_view kHTTPSOnly = "o relatório só pode ir para um endereço https";
inline constexpr std::string_view kUnreachable = "não foi possível falar com o serviço de e-mail";
inline constexpr std::string_view kBadAnswer = "resposta inválida do serviço de e-mail";
inline constexpr std::string_view kNoPendingID = "não foi possível enviar o código";
inline constexpr std::string_view kNoToken = "nenhum e-mail confirmado neste computador";
inline constexpr size_t kMaxAnswerBytes = 8192;

// What a report needs of a finished run (the history's record carries these fields).
// Set on the error of an answer that refused the token sent with the request.
struct Unauthorized {};

struct RunInfo {
  std::string id;
  std::string status;
  std::string error;
  std::optional<SysTime> finished_at;  // none when the run has no end recorded: the report says "now"
  int64_t size = 0;
};
// The report's view of a history record, whose zero time means "no end recorded".
RunInfo RunInfoFromRecord(const history::RunRecord& r);

// The base address: the setting, or the built-in address when it is blank; https, or http to a
// loopback host; trailing "/" removed.
Result<std::string> Endpoint(const std::string& setting);

Result<std::string> Register(const Context& ctx, const std::string& setting, const std::string& email);
Result<std::string> Confirm(const Context& ctx, const std::string& setting, const std::string& pendingID,
                            const std::string& code);
Result<std::vector<std::string>> Recipients(const Context& ctx, const std::string& setting);
Result<bool> Remove(const Context& ctx, const std::string& setting, const std::string& email);

// Readers of the service's answers (HTTP status and body), used by the calls above: what the answer
// carries, or the error it names ("resposta inválida do serviço de e-mail" for a body of the wrong shape).
Result<std::string> registerAnswer(int status, std::string_view body);  // the pending id
Result<std::string> confirmAnswer(int status, std::string_view body);   // the new token, "" when none
Result<std::vector<std::string>> recipientsAnswer(int status, std::string_view body);
Result<bool> removeAnswer(int status, std::string_view body);

// Sends the report of one run when reports are on and a token is stored; never fails.
void Notify(const Context& ctx, const config::File* cfg, const std::string& jobID, const RunInfo* run,
            const Error* runErr);

// Error text with paths and secrets replaced by "[omitido]", on one line, at most 180 characters.
std::string Redact(std::string_view text);
// A run-log line for a notification, redacted the same way; a longer line is cut after a whole word
// and ends in "…", so a cut never reads as the end of a sentence.
inline constexpr size_t kLogLineMax = 320;
std::string RedactLogLine(std::string_view line);
// The job name on one line, at most 80 characters; "backup" when nothing is left.
std::string clipJob(std::string_view name);

// Replaceable hooks: where the install token comes from, and how a report is posted.
using TokenReader = std::function<Result<std::string>()>;
using Poster = std::function<Status(const Context& ctx, const std::string& url, const std::string& token,
                                    const std::string& body)>;
// Each returns the previous hook; an empty one restores the default.
TokenReader SetTokenReader(TokenReader r);
Poster SetPoster(Poster p);

Status defaultPost(const Context& ctx, const std::string& url, const std::string& token, const std::string& body);

}  // namespace tarnwell::mailreport
