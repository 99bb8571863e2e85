/*
 * Builds the configuration reference, the example file and the manual page as text. The reference
 * and the example come straight from the config module; ManualPage joins fixed roff blocks with
 * sections made from the usage text and the flag list. The fixed blocks are already roff, while
 * text from outside them goes through config::Roff as it is inserted. The joining order matters,
 * because some blocks end with a heading or an introduction that the next part completes.
 */
#include "app/reference.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "config/reference.h"
#include "version/version.h"

namespace tarnwell::app {

std::string ConfigReference(ReferenceFormat format) {
  // Text leaves the switch for the return below. Without a default label, compilers can warn when
  // a new format has no case here.
  switch (format) {
    case ReferenceFormat::Markdown:
      return config::ReferenceMarkdown();
    case ReferenceFormat::Roff:
      return config::ReferenceRoff();
    case ReferenceFormat::Text:
      break;
  }
  return config::ReferenceText();
}

std::string ConfigExample() {
  return config::ExampleYAML();
}

namespace {

// A synopsis in bold with its placeholders (REF, JOB, HOST/PORTA:CAMINHO…) in italics.
std::string synopsis(std::string_view s) {
  // These characters keep a placeholder going; anything else ends it. "HOST/PORTA" thus becomes
  // italic HOST, a bold slash and italic PORTA.
  auto placeholder = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  std::string out = "\\fB";
  bool italic = false;
  for (size_t i = 0; i < s.size(); ++i) {
    // A capital right after a small letter or a hyphen belongs to a word or an option, so the "H"
    // of "-H" stays bold. A digit can continue a placeholder but not start one.
    bool lower = i > 0 && ((s[i - 1] >= 'a' && s[i - 1] <= 'z') || s[i - 1] == '-');
    bool starts = !italic && s[i] >= 'A' && s[i] <= 'Z' && !lower;
    if (starts) {
      out += "\\fI";
      italic = true;
    } else if (italic && !placeholder(s[i])) {
      out += "\\fB";
      italic = false;
    }
    // The font changes are added outside Roff, so the escaping touches the characters of the
    // synopsis and not the markup around them.
    out += config::Roff(std::string(1, s[i]), true);
  }
  // Back to the roman font, or the bold would run on into the description.
  return out + "\\fR";
}

// The usage lines as -h prints them: "  config path             cria …", a long synopsis alone on its line,
// and continuations indented to the description's column.
std::string commandsSection(const std::string& usage) {
  std::string out;
  std::string description;
  // Writes the description gathered so far, if there is one, and empties it. It has to run before
  // a new entry's heading, and once more after the loop, or the last command would lose its
  // description.
  auto flush = [&] {
    if (!description.empty()) out += config::Roff(TrimSpace(description), true) + "\n";
    description.clear();
  };
  for (const auto& line : Split(usage, "\n")) {
    if (TrimSpace(line).empty()) continue;
    // Three spaces or more mark a continuation; an entry is indented by at most two. A change to
    // the usage text's indentation has to keep to this.
    if (!line.starts_with("   ")) {
      flush();
      std::string entry = TrimSpace(line);
      // After the trim, the first double space parts synopsis from description: "config path
      // cria" gives "config path" and "cria". Without one the whole line is the synopsis, and the
      // description comes from the lines that follow.
      size_t gap = entry.find("  ");
      std::string head = gap == std::string::npos ? entry : entry.substr(0, gap);
      if (gap != std::string::npos) description = entry.substr(gap);
      // .TP takes the next line as the tag and what follows as the indented body, so the synopsis
      // has to stay on one line.
      out += ".TP\n" + synopsis("tarnwell " + head) + "\n";
    } else {
      description += " " + TrimSpace(line);
    }
  }
  flush();
  return out;
}

std::string optionsSection(const std::vector<ManualFlag>& flags) {
  std::string out =
      "Cada opção se escreve com um ou dois traços (\\fB\\-port\\fR, \\fB\\-\\-port\\fR), e o valor depois "
      "de \\fB=\\fR "
      "ou como o argumento seguinte; vêm antes do comando.\n";
  for (const auto& f : flags) {
    out += ".TP\n\\fB\\-" + config::Roff(f.name, true) + "\\fR";
    // A flag with an empty kind shows no value after its name.
    if (!f.kind.empty()) out += " \\fI" + config::Roff(f.kind) + "\\fR";
    out += "\n" + config::Roff(f.help, true) + "\n";
  }
  // Written by hand after the list, so a flag named h or help in flags would show up twice.
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-help\\fR\nmostra as opções e os comandos e sai com 0.\n";
  return out;
}

// This block goes through fmt, so a literal brace added here must be doubled; {version} is the one
// field it fills. The \& before ".fbk" keeps roff from reading a line that starts with a period as
// a request. The block ends at the COMMANDS heading, which commandsSection fills.
constexpr const char* kHead = R"roff(.TH TARNWELL 1 "" "Tarnwell {version}" "Comandos do usuário"
.SH NAME
tarnwell \- backups de bases Firebird com o gbak, guardados numa pasta ou num bucket S3
.SH SYNOPSIS
.B tarnwell
.RI [ opções ]
.br
.B tarnwell
.RI [ opções ] " comando " [ argumentos ]
.SH DESCRIPTION
O Tarnwell faz, prova e guarda backups de bases Firebird. Roda o \fBgbak\fR do Firebird para gravar um
\&.fbk, pode prová-lo restaurando-o numa base temporária, compacta-o (gzip, ou um ZIP AES-256 com senha),
guarda-o numa pasta ou num bucket S3 compatível (AWS S3, R2, MinIO…), confere a cópia guardada, aplica a
retenção e registra cada execução num histórico local. Os jobs rodam quando pedidos ou por agendamentos
cron, dentro de janelas diárias, com novas tentativas e ações antes e depois.
.PP
Sem comando, o Tarnwell abre a sua janela (sem tela, ou sem a parte de desktop, serve as páginas num
endereço local, como \fB\-headless\fR) e roda os backups agendados até ser encerrado. Os comandos abaixo
servem a servidores e scripts; cada um lê o \fIconfig.yaml\fR como está no disco.
.SH COMMANDS
)roff";

// Appended as it is, without fmt, so braces need no doubling. It ends with the introduction to
// CONFIGURATION, and the generated field reference has to come right after it. The paths and
// defaults are typed by hand, so a change to where the program keeps its data has to be made here
// too.
constexpr const char* kFiles = R"roff(.SH FILES
.TP
.I $TARNWELL_DATA_DIR
A pasta de dados. Sem \fBTARNWELL_DATA_DIR\fR: \fI$APPDATA/Tarnwell\fR, senão
\fI$USERPROFILE/AppData/Roaming/Tarnwell\fR, senão \fI$XDG_CONFIG_HOME/Tarnwell\fR, senão
\fI~/.config/Tarnwell\fR. Só do seu usuário (0700), como tudo o que o programa cria nela.
.TP
.I config.yaml
A configuração, na pasta de dados (veja CONFIGURATION). Gravada num arquivo temporário e renomeada, então
uma queda nunca deixa meio arquivo.
.TP
.I runs.db
O histórico das execuções (SQLite), na pasta de dados.
.TP
.IR locks/ ", " alarms.json
As travas do agendador e de cada job, e os alarmes de atraso já avisados, na pasta de dados.
.TP
.IR secrets/ ", " secret\-file/secrets.json
Os segredos dos cofres \fBsystemd\-creds\fR (cifrados para esta máquina) e \fBfile\fR (texto puro, 0600),
na pasta de dados.
.TP
.I $XDG_CACHE_HOME/Tarnwell/staging/JOB
Onde cada backup é gravado e compactado antes de ir ao destino (sem \fBXDG_CACHE_HOME\fR,
\fI~/.cache/Tarnwell\fR), salvo \fBapp.staging_dir\fR.
.TP
.I /var/lib/tarnwell
A pasta de dados do serviço \fBtarnwell\-agent\fR (usuário \fBtarnwell\fR).
.TP
.I /var/cache/tarnwell
O staging do serviço.
.TP
.I /lib/systemd/system/tarnwell\-agent.service
O serviço que roda \fBtarnwell agent\fR num servidor, instalado desativado.
.SH CONFIGURATION
O \fIconfig.yaml\fR é um documento YAML; \fBtarnwell config path\fR o cria quando falta e diz onde está, e
\fBtarnwell config example\fR mostra um completo, comentado. Um campo ausente vale o padrão abaixo.
\fBtarnwell config check\fR aponta cada valor recusado pelo registro e pelo campo e sai com 1; um valor
que não se lê (um texto onde vai um número) impede o arquivo de ser lido, e um valor que as regras
recusam tira do agendamento só os jobs que o usam. Os campos terminados em \fB_ref\fR são nomes de
segredos no cofre, nunca os segredos: \fBtarnwell secret set\fR \fIREF\fR lê o segredo da entrada padrão.
)roff";

// The named delimiter is needed here: the shell example contains a parenthesis followed by a
// quote, which would end a plain raw string. In the examples \- prints a real hyphen that can be
// copied into a shell, and \e prints the backslash at the end of a line, where a bare one would
// make roff join the two lines.
constexpr const char* kTail = R"roff(.SH ENVIRONMENT
.TP
.B TARNWELL_DATA_DIR
A pasta de dados, sem mais procura (o serviço usa \fI/var/lib/tarnwell\fR).
.TP
.BR APPDATA ", " USERPROFILE ", " XDG_CONFIG_HOME ", " HOME
Onde fica a pasta de dados sem \fBTARNWELL_DATA_DIR\fR, nesta ordem (veja FILES).
.TP
.B XDG_CACHE_HOME
A pasta do staging, dos testes de restauração e das sondas (sem ela, \fI~/.cache\fR).
.TP
.B XDG_RUNTIME_DIR
Onde fica a trava de instância única da janela (sem ela, \fI/tmp/tarnwell\-UID\fR).
.TP
.BR DISPLAY ", " WAYLAND_DISPLAY
Sem os dois, não há janela: o programa serve só as páginas, como \fB\-headless\fR.
.TP
.B DBUS_SESSION_BUS_ADDRESS
A sessão D\-Bus do Secret Service (cofre \fBsecret\-service\fR).
.TP
.BR CREDENTIALS_DIRECTORY ", " RUNTIME_DIRECTORY
Postos pelo systemd no serviço: os segredos decifrados de \fBsystemd\-creds\fR e a pasta
\fI/run/tarnwell\fR, que o servidor Firebird da mesma máquina alcança.
.TP
.B AWS_CA_BUNDLE
Certificados a mais para conferir um endpoint S3, como nas ferramentas da AWS.
.TP
.B PATH
Onde se procuram o \fBgbak\fR, o \fBisql\fR, o \fBsystemd\-creds\fR e o \fBaws\fR.
.TP
.B TARNWELL_DEVTOOLS
Com 1, a janela abre as ferramentas de desenvolvedor do WebKit.
.PP
Uma ação \fBcommand\fR de um job recebe \fBTARNWELL_JOB_ID\fR, \fBTARNWELL_JOB_NAME\fR,
\fBTARNWELL_RUN_ID\fR, \fBTARNWELL_STATUS\fR, \fBTARNWELL_REMOTE_KEY\fR e \fBTARNWELL_LOCAL_PATH\fR.
.SH EXIT STATUS
.TP
.B 0
Deu certo.
.TP
.B 1
Falhou: um backup, uma restauração, uma verificação ou um teste que falhou, um valor recusado em
\fBconfig check\fR, \fBsecret has\fR sem o segredo.
.TP
.B 2
O comando estava errado: uma opção ou um comando desconhecido, argumentos que faltam, um job que não
existe, um agendamento que o \fBcron next\fR recusa.
.SH EXAMPLES
Guardar a senha de uma conexão (lida da entrada padrão, nunca dos argumentos):
.PP
.RS
.EX
printf '%s' "$SENHA" | tarnwell secret set fb/erp\-matriz/password
.EE
.RE
.PP
Começar de um exemplo ao lado da configuração, conferir e rodar um job:
.PP
.RS
.EX
cd "$(dirname "$(tarnwell config path)")"
tarnwell config example > config.yaml.exemplo
# edite, renomeie para config.yaml e confira:
tarnwell config check
tarnwell run erp\-diario
.EE
.RE
.PP
Os próximos horários de um agendamento e as últimas execuções de um job:
.PP
.RS
.EX
tarnwell cron next "30 2 * * *" \-\-tz America/Sao_Paulo \-n 3
tarnwell history erp\-diario \-\-limit 10
.EE
.RE
.PP
Num servidor, o serviço com os segredos no \fBsystemd\-creds\fR:
.PP
.RS
.EX
export TARNWELL_DATA_DIR=/var/lib/tarnwell
printf '%s' "$SENHA" | sudo \-\-preserve\-env=TARNWELL_DATA_DIR \e
    tarnwell \-\-secret\-store systemd\-creds secret set fb/erp\-matriz/password
sudo systemctl enable \-\-now tarnwell\-agent
.EE
.RE
.SH SEE ALSO
.BR gbak (1),
.BR crontab (5),
.BR systemd\-creds (1),
.BR secret\-tool (1),
.BR systemctl (1)
.PP
\fI/usr/share/doc/tarnwell/README.md\fR
)roff";

}  // namespace

std::string ManualPage(const std::string& commandsUsage, const std::vector<ManualFlag>& flags) {
  // fmt::runtime puts off the check of the format string until the page is made, so a stray brace
  // in kHead shows up as an exception then and not when building.
  std::string page = fmt::format(fmt::runtime(kHead), fmt::arg("version", version::kVersion));
  page += commandsSection(commandsUsage);
  // The options heading is added here because neither the commands section before it nor
  // optionsSection writes one.
  page += ".SH OPTIONS\n" + optionsSection(flags);
  page += kFiles;
  page += config::ReferenceRoff();
  page += kTail;
  // The fixed blocks hold accented letters just as the generated parts do, so RoffUnicode runs
  // once, over the finished page.
  return config::RoffUnicode(page);
}

}  // namespace tarnwell::app
