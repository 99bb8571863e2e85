#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "update/update.h"

namespace tarnwell::update {
namespace {

// A PowerShell text literal: single quotes, each single quote inside doubled. PowerShell also takes the
// typographic single quotes (U+2018 to U+201B) for one, and a Windows name may hold them ("O’Brien").
std::string psQuote(std::string_view s) {
  std::string out(s);
  for (const char* q : {"'", "\u2018", "\u2019", "\u201A", "\u201B"}) {
    out = ReplaceAll(out, q, std::string(q) + q);
  }
  return "'" + out + "'";
}

}  // namespace

// The script outlives the program: it waits for our process (and any other of the same executable) to
// end, runs the installer silently into our folder, starts the new version and logs every step.
std::string buildUpdateScript(int64_t pid, const std::string& setupPath, const std::string& installDir) {
  std::string s;
  auto line = [&](std::string_view l) {
    s += l;
    s += '\n';
  };
  line("$ErrorActionPreference = 'Continue'");
  line("$log = Join-Path $env:TEMP 'Tarnwell-update.log'");
  line("function Log([string]$m) { Add-Content -Path $log -Value ((Get-Date -Format o) + ' ' + $m) }");
  line("Log 'update start'");
  line(fmt::format("$pidToWait = {}", pid));
  line("$setup = " + psQuote(setupPath));
  line("$dest = " + psQuote(installDir));
  line("$exeName = 'Tarnwell'");
  line("Log ('wait pid=' + $pidToWait + ' setup=' + $setup + ' dest=' + $dest)");
  line("for ($i = 0; $i -lt 120; $i++) {");
  line("  if (-not (Get-Process -Id $pidToWait -ErrorAction SilentlyContinue)) { break }");
  line("  Start-Sleep -Milliseconds 500");
  line("}");
  line("Log 'pid gone'");
  line("for ($i = 0; $i -lt 120; $i++) {");
  line("  $left = @(Get-Process -Name $exeName -ErrorAction SilentlyContinue)");
  line("  if ($left.Count -eq 0) { break }");
  line("  Log ('still running: ' + (($left | ForEach-Object { $_.Id }) -join ','))");
  line("  Start-Sleep -Milliseconds 500");
  line("}");
  line("Start-Sleep -Seconds 3");
  line("Log 'starting setup'");
  line("try {");
  line("  $argLine = '/S /D=' + $dest");
  line("  $p = Start-Process -FilePath $setup -ArgumentList $argLine -PassThru -Wait -WindowStyle Hidden "
       "-ErrorAction Stop");
  line("  $code = 0");
  line("  if ($p) { $code = $p.ExitCode }");
  line("  Log ('setup exit=' + $code)");
  line("} catch {");
  line("  Log ('setup error: ' + $_.Exception.Message)");
  line("}");
  // The silent installer does not reliably start the program, so it is started here in every case.
  line("Start-Sleep -Seconds 2");
  line("$app = Join-Path $dest 'Tarnwell.exe'");
  line("if (Test-Path -LiteralPath $app) {");
  line("  Log ('starting app ' + $app)");
  line("  try {");
  line("    Start-Process -FilePath $app -ErrorAction Stop");
  line("    Log 'app started'");
  line("  } catch {");
  line("    Log ('app start error: ' + $_.Exception.Message)");
  line("    Start-Sleep -Seconds 2");
  line("    Start-Process -FilePath $app");
  line("  }");
  line("} else {");
  line("  Log ('app missing: ' + $app)");
  line("}");
  line("Log 'update done'");
  return s;
}

std::string scriptFileText(std::string_view script) {
  bool ascii =
      std::all_of(script.begin(), script.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? std::string(script) : "\xEF\xBB\xBF" + std::string(script);
}

// %~dp0 is the launcher's folder as cmd.exe holds it, in UTF-16: a path beyond ASCII written into the file
// would be read back in the console's code page and name another folder.
std::string buildLauncher(std::string_view scriptName) {
  return "@echo off\r\nstart \"TarnwellUpdate\" /MIN powershell.exe -NoProfile -ExecutionPolicy Bypass -File "
         "\"%~dp0" +
         std::string(scriptName) + "\"\r\n";
}

}  // namespace tarnwell::update
