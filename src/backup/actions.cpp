/*
 * Carries out a single configured action and returns its output text together with its status.
 * runOneAction picks the kind: shell commands are run to their end with their output collected,
 * programs are started and left to run alone, and processes are ended by image name. A kill that
 * finds nothing to end counts as success, which is decided from the exit code or, failing that,
 * from the tool's message after it is folded to plain letters. The functions share no state;
 * everything they need comes in as arguments.
 */
#include "backup/actions.h"

#include "base/strings.h"
#include "platform/process.h"
#include "platform/taskkill.h"

namespace tarnwell::backup {

namespace {

// Runs a child to its end with both outputs joined in the order written.
ActionOutput runCollect(const Context& ctx, process::Command cmd) {
  cmd.mergeStderr = true;
  process::HideConsole(cmd);
  // Receives the output apart from the result, so a command that fails still returns the text Run
  // left here for the log.
  process::Output partial;
  auto r = process::Run(ctx, std::move(cmd), &partial);
  if (!r) return {partial.out, Fail(r.error())};
  return {r->out, Ok()};
}

}  // namespace

// The user's own label wins unless it is blank; otherwise one is built from the type. An unknown
// type is shown as written.
std::string actionLabel(const config::BackupAction& a) {
  std::string label = TrimSpace(a.label);
  if (!label.empty()) return label;
  if (a.type == "kill_app") return "Encerrar " + a.process_name;
  if (a.type == "start_app") return "Iniciar " + a.app_path;
  if (a.type == "command") return "Comando";
  return a.type;
}

ActionOutput runOneAction(const Context& ctx, const config::BackupAction& a, const ActionContext& ac) {
  // Case and outer blanks do not matter: " Command " runs as command. An unknown type fails
  // without running anything.
  std::string type = ToLowerASCII(TrimSpace(a.type));
  if (type == "kill_app") return killApp(ctx, a.process_name);
  if (type == "start_app") return startApp(ctx, a.app_path, a.arguments);
  if (type == "command") return runShellCommand(ctx, a.command, ac);
  return {"", Failf("tipo de ação desconhecido: {}", Quote(a.type))};
}

ActionOutput runShellCommand(const Context& ctx, const std::string& command, const ActionContext& ac) {
  std::string c = TrimSpace(command);
  // A blank command is a failure rather than a step with nothing to do, so an action left unfilled
  // shows up.
  if (c.empty()) return {"", Fail(Error("comando vazio"))};
  auto sh = platform::ShellCommand(c);
  // The job's details travel as environment variables, and the command text is passed on unchanged
  // apart from the trim. args and verbatimArgs come from the same ShellCommand result and must
  // stay together, since the flag tells how the arguments are to be passed.
  return runCollect(ctx, {.path = sh.program,
                          .args = sh.args,
                          .env = {{"TARNWELL_JOB_ID", ac.job_id},
                                  {"TARNWELL_JOB_NAME", ac.job_name},
                                  {"TARNWELL_RUN_ID", ac.run_id},
                                  {"TARNWELL_STATUS", ac.status},
                                  {"TARNWELL_REMOTE_KEY", ac.remote_key},
                                  {"TARNWELL_LOCAL_PATH", ac.local_path}},
                          .verbatimArgs = sh.verbatimArgs});
}

ActionOutput killApp(const Context& ctx, const std::string& rawName) {
  std::string name = TrimSpace(rawName);
  if (name.empty()) return {"", Fail(Error("nome do processo vazio"))};
  // The kill goes by image name, so a folder is cut off: in C:\App\erp.exe the last separator is
  // at index 6 and the name becomes erp.exe. Other processes with that image name are matched too,
  // whatever folder they run from.
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
  // KillByImageName takes no context, so a cancelled run has to be noticed before the call.
  if (auto st = ctx.Err(); !st) return {"", st};
  auto outcome = platform::KillByImageName(name);
  Status st = Ok();
  if (outcome.exitCode != 0) {
    // The code is attached as an ExitError because processAlreadyGone looks for that type, not for
    // the message.
    st = Fail(Error::Format("exit status {}", outcome.exitCode).With(process::ExitError{outcome.exitCode}));
  }
  if (st) return {outcome.output, Ok()};
  if (processAlreadyGone(st.error(), outcome.output)) {
    return {outcome.output + "\n(processo já não estava em execução — ok)\n", Ok()};
  }
  return {outcome.output, st};
}

// Batch and shell scripts need an interpreter; anything else is run directly with its own window
// settings left alone.
process::Command buildStartCmd(const std::string& path, const std::vector<std::string>& args) {
  std::string ext = ToLowerASCII(PathExt(path));
  process::Command cmd;
  if (ext == ".bat" || ext == ".cmd" || ext == ".sh") {
    // Scripts go through the shell, hidden like every shell child.
    auto sh = platform::ScriptCommand(path, args);
    cmd.path = sh.program;
    cmd.args = sh.args;
    cmd.verbatimArgs = sh.verbatimArgs;
    process::HideConsole(cmd);
  } else {
    cmd.path = path;
    cmd.args = args;
  }
  // No pipes: the program outlives this call, and nobody here would be reading its output.
  cmd.pipeStdout = false;
  cmd.pipeStderr = false;
  cmd.detached = true;  // startApp lets it run on alone
  return cmd;
}

ActionOutput startApp(const Context& ctx, const std::string& rawPath, const std::string& arguments) {
  std::string path = TrimSpace(rawPath);
  if (path.empty()) return {"", Fail(Error("caminho do aplicativo vazio"))};
  // Through the platform layer: a std::filesystem path made from a std::string is not read as UTF-8 on
  // Windows.
  if (!platform::Exists(path)) return {"", Failf("aplicativo não encontrado: {}", path)};
  // A program given without a folder is still the file named, not one found on the search path.
  std::string exe = platform::IsProgramPath(path) ? path : "./" + path;
  // Success means that the program started. Its exit code is not waited for, so a program that
  // fails a moment later still counts as started.
  auto p = process::Process::Start(ctx, buildStartCmd(exe, splitArgs(arguments)));
  if (!p) return {"", Fail(p.error())};
  (*p)->Detach();
  return {"iniciado: " + path + " " + arguments + "\n", Ok()};
}

// Splits at blanks and tabs outside double quotes and drops the quotes: /db "C:\My Data\a.fdb" /q
// gives /db, C:\My Data\a.fdb and /q. A backslash is an ordinary character, so a quote cannot be
// escaped. An empty pair of quotes yields no argument, and an unclosed quote takes the rest of the
// text.
std::vector<std::string> splitArgs(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : TrimSpace(text)) {
    if (c == '"') {
      quoted = !quoted;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is emptied before the next argument.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Code 128 settles it alone; with other codes the message decides.
bool processAlreadyGone(const Error& err, const std::string& output) {
  if (const auto* ex = err.Find<process::ExitError>(); ex && ex->code == 128) return true;
  return isGoneKillMessage(output);
}

// Matches English and Portuguese messages. Folding turns "não foi encontrado" into "nao foi
// encontrado"; if the ã was lost to a broken byte, the pair "processo" and "encontrado" still
// matches.
bool isGoneKillMessage(const std::string& output) {
  std::string t = foldASCII(ToLowerASCII(output));
  return t.find("not found") != std::string::npos ||
         (t.find("processo") != std::string::npos && t.find("encontrado") != std::string::npos) ||
         t.find("nao foi encontrado") != std::string::npos;
}

// Replaces the listed lowercase accented letters with plain ones and drops characters that cannot
// be printed. Capitals with accents pass through as they are, and line breaks vanish without
// leaving a blank, so "not" and "found" on two lines become "notfound".
std::string foldASCII(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    int32_t cp;
    size_t n = DecodeRune(text, i, cp);
    std::string_view raw(text.data() + i, n);
    // Advanced before the switch because each continue below goes straight to the next character,
    // and the loop header has no step.
    i += n;
    switch (cp) {
      case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: out += 'a'; continue;
      case 0xE7: out += 'c'; continue;
      case 0xE9: case 0xEA: case 0xEB: out += 'e'; continue;
      case 0xED: case 0xEF: out += 'i'; continue;
      case 0xF3: case 0xF4: case 0xF5: case 0xF6: out += 'o'; continue;
      case 0xFA: case 0xFC: out += 'u'; continue;
      default: break;
    }
    if (cp < 0 || cp == 0xFFFD) continue;
    // Not printable: controls, and spaces other than the ASCII blank.
    bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || space || cp == 0xAD) continue;
    out.append(raw);
  }
  return out;
}

}  // namespace tarnwell::backup
