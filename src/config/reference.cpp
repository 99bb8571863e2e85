/*
 * Builds a description of each config key and renders it as plain text, Markdown or roff. A
 * visitor walks the field lists over default-constructed records: types and defaults come from the
 * values, accepted ranges from RulesJSON, and prose from a table looked up by path. Reference runs
 * that walk a second time over DefaultFile and notes where the defaults differ. The three
 * renderers group the flat result into sections that point into it, so the vector has to stay
 * alive and unchanged while they work.
 */
#include "config/reference.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <typeindex>

#include "base/strings.h"
#include "config/fields.h"
#include "config/rules.h"

namespace tarnwell::config {

using detail::fields;

namespace {

// What the program cannot say by itself about a field: what it is for, a value to show, and what an
// empty or absent default stands for where no rule's zero_means says it.
struct Doc {
  // Has to equal the path the walker builds, character for character: keys joined by dots, with []
  // after a list whose elements are meant, as in backup_jobs[].levels[].level.
  const char* path;
  // Written without a final full stop, since the Markdown and roff renderers add one and a _ref
  // field gets kSecretNote appended.
  const char* description;
  // Shown as it would be typed in the YAML, so a value that needs quotes there carries them here
  // too. Empty means the renderers show no example.
  const char* example = "";
  // Used when the default is an empty text, null or 0 and the rules have not already explained the
  // zero; null means there is nothing to add.
  const char* unset = nullptr;
};

// Label put before a value that DefaultFile sets differently from an empty record; the three
// renderers share it.
constexpr const char* kNewFile = "arquivo novo:";
// Starts with a semicolon because the walker glues it onto the description of each path ending in
// _ref; the rows themselves need not repeat it.
constexpr const char* kSecretNote =
    "; nunca o segredo em si: grave-o com tarnwell secret set REF, que o lê da "
    "entrada padrão";

// Row order does not affect the rendered output, which follows the field lists; it does set the
// order of DescribedPaths. Action fields have rows under pre_actions[] and none under
// post_actions[], because a record type is described once, at the first key that holds it.
constexpr Doc kDocs[] = {
    {"app", "preferências do programa (as da tela Preferências)"},
    {"app.staging_dir",
     "pasta onde o .fbk é gravado e compactado antes de ir ao destino (uma subpasta por job, só deste "
     "usuário)",
     "/var/tmp/tarnwell", "$XDG_CACHE_HOME/Tarnwell/staging, senão ~/.cache/Tarnwell/staging"},
    {"app.log_level",
     "nível de log escolhido nas Preferências; guardado para as páginas, hoje não muda o que o programa "
     "registra",
     "info", "info"},
    {"app.timezone", "fuso horário (nome IANA) dos agendamentos, das janelas e das horas dos avisos",
     "America/Sao_Paulo", "o fuso do sistema, também para um nome que não existe"},
    {"app.history_keep",
     "quantas execuções o histórico (runs.db) guarda, somando todos os jobs; as mais antigas saem", "500"},
    {"app.start_with_windows",
     "abre o Tarnwell com a sessão do usuário (no Linux, ~/.config/autostart/tarnwell.desktop), "
     "aplicado ao salvar as Preferências",
     "false"},
    {"app.start_minimized", "ao abrir com a sessão, fica na bandeja sem mostrar a janela", "true"},
    {"app.check_updates", "procura uma versão nova uma vez por dia, com a janela aberta", "true", "true"},
    {"app.auto_install_updates",
     "instala sozinha a versão nova encontrada (só no Windows; nos outros sistemas é recusado)", "false"},
    {"app.update_base_url", "endereço do manifesto de atualizações",
     "https://atualizacoes.empresa.com.br/tarnwell", "o desta versão, quando ela tem um"},
    {"app.mail_report_enabled", "manda o relatório de cada execução pelo serviço de relatório por e-mail",
     "false"},
    {"app.mail_report_url", "endereço do serviço de relatório por e-mail", "https://relatorio.empresa.com.br",
     "o desta versão, quando ela tem um"},
    {"app.default_path_template",
     "caminho das cópias no destino para os jobs novos, com os marcadores de "
     "backup_jobs[].path_template",
     "\"{prefix}/{customer}/{job_name}/{yyyy}/{mm}/{job_name}_{timestamp}.fbk\"",
     "o modelo embutido, por cliente, base e data"},
    {"app.secret_store",
     "onde ficam os segredos citados pelos campos _ref (troque com tarnwell secret migrate --to "
     "COFRE, que os leva junto)",
     "secret-service", "auto"},
    {"app.host_name",
     "o nome desta máquina nos manifestos das cópias e no {hostname} dos caminhos; vazio usa o do sistema "
     "(distingue servidores de clientes diferentes com o mesmo nome)",
     "padaria-sol-srv01"},

    {"firebird_profiles", "conexões com bases Firebird; um job escolhe a sua pelo id"},
    {"firebird_profiles[].id", "identificador da conexão, citado por backup_jobs[].firebird_profile_id",
     "erp-matriz"},
    {"firebird_profiles[].name", "nome mostrado nas páginas e nos avisos", "ERP Matriz"},
    {"firebird_profiles[].host", "servidor Firebird (nome ou endereço)", "192.168.10.5", "localhost"},
    {"firebird_profiles[].port", "porta do servidor Firebird", "3050"},
    {"firebird_profiles[].database",
     "caminho da base como o servidor a vê; no caminho das cópias, {database}, com cada sinal trocado por _",
     "/srv/firebird/erp.fdb"},
    {"firebird_profiles[].user", "usuário do Firebird com que o gbak entra", "SYSDBA"},
    {"firebird_profiles[].password_ref", "nome no cofre de segredos da senha desse usuário",
     "fb/erp-matriz/password"},
    {"firebird_profiles[].role", "papel SQL passado ao gbak (-role)", "BACKUP"},
    {"firebird_profiles[].auth_plugin",
     "plugin de autenticação (as páginas gravam Srp256); hoje não vai ao gbak, que usa "
     "o do cliente Firebird",
     "Srp256"},
    {"firebird_profiles[].wire_crypt",
     "criptografia do tráfego; hoje não vai ao gbak, que segue o cliente Firebird", "false"},
    {"firebird_profiles[].gbak_path", "caminho completo do gbak", "/usr/bin/gbak",
     "procurado no PATH e nas pastas de instalação do Firebird"},

    {"cloud_profiles",
     "destinos das cópias: uma pasta local ou um bucket S3 compatível (AWS S3, R2, MinIO…)"},
    {"cloud_profiles[].id", "identificador do destino, citado por backup_jobs[].cloud_profile_id",
     "pasta-nas"},
    {"cloud_profiles[].name", "nome mostrado nas páginas e nos avisos", "NAS do escritório"},
    {"cloud_profiles[].provider",
     "local para uma pasta; qualquer outro valor (as páginas gravam aws, r2, minio ou custom) "
     "é um bucket S3",
     "minio", "um bucket S3"},
    {"cloud_profiles[].endpoint", "endereço do serviço S3", "https://minio.empresa.com.br:9000",
     "AWS S3 na região de region"},
    {"cloud_profiles[].region", "região do bucket, usada na assinatura dos pedidos", "sa-east-1",
     "us-east-1"},
    {"cloud_profiles[].bucket", "nome do bucket; obrigatório num destino S3", "backups-firebird"},
    {"cloud_profiles[].prefix",
     "pasta das cópias dentro do destino: o {prefix} do caminho (num bucket, toda chave "
     "começa por ela)",
     "clientes"},
    {"cloud_profiles[].base_path",
     "pasta de um destino local, em caminho absoluto; obrigatória quando provider é local",
     "/mnt/nas/backups"},
    {"cloud_profiles[].path_style",
     "põe o bucket no caminho do endereço em vez do nome do servidor (o MinIO costuma pedir)", "true"},
    {"cloud_profiles[].access_key_ref",
     "nome no cofre de segredos da chave de acesso; aws-default aqui e em secret_ref usa "
     "o login da AWS CLI desta máquina",
     "cloud/s3-minio/access_key"},
    {"cloud_profiles[].secret_ref", "nome no cofre de segredos da chave secreta",
     "cloud/s3-minio/secret_key"},
    {"cloud_profiles[].watch_after_hours",
     "vigia todas as máquinas que gravam aqui, pelos manifestos: a que tiver a cópia mais nova mais velha "
     "que isso dispara o aviso (e-mail, webhook, notificação), onde os agendamentos rodam",
     "26"},
    {"cloud_profiles[].recovery_proof",
     "prova de recuperação: weekly restaura toda semana, num banco temporário, a cópia mais nova de cada "
     "máquina e job deste destino e compara as tabelas com o manifesto (cópias ZIP ficam de fora: a senha "
     "não está aqui); o resultado vai pelos avisos",
     "weekly"},
    {"cloud_profiles[].max_upload_kbps",
     "teto de envio para este destino em KB/s (1 KB = 1024 bytes), somadas as partes que sobem em paralelo "
     "e as que são enviadas de novo; vale para bucket e pasta (um compartilhamento pela VPN usa a mesma "
     "linha)",
     "8192"},
    {"cloud_profiles[].max_download_kbps",
     "teto de leitura deste destino em KB/s (1 KB = 1024 bytes), para restaurar, testar a cópia guardada "
     "e Baixar, somados os trechos lidos em paralelo",
     "20480"},

    {"backup_jobs", "jobs de backup: que base, para onde, quando e quantas cópias guardar"},
    {"backup_jobs[].id", "identificador do job (tarnwell run ID); nomeia a sua pasta de staging",
     "erp-diario"},
    {"backup_jobs[].name", "nome mostrado nas páginas, no histórico e nos avisos; o {job_name} do caminho",
     "ERP diário"},
    {"backup_jobs[].firebird_profile_id", "id da conexão (firebird_profiles[].id) com a base a copiar",
     "erp-matriz"},
    {"backup_jobs[].cloud_profile_id", "id do destino (cloud_profiles[].id) que recebe as cópias",
     "s3-minio"},
    {"backup_jobs[].copy_to",
     "outros destinos (cloud_profiles[].id) que recebem a mesma cópia, cada um conferido, com retenção e "
     "manifesto próprios; se um falha e outro guarda, a execução fica parcial",
     "[pasta-nas]", "nenhum"},
    {"backup_jobs[].enabled", "job ativo; um job inativo não roda, nem agendado nem por tarnwell run",
     "true"},
    {"backup_jobs[].schedule",
     "quando roda: cron de 5 campos, @daily e afins, @every 6h, com TZ= opcional (confira com "
     "tarnwell cron next)",
     "\"30 2 * * *\"", "só quando pedido"},
    {"backup_jobs[].path_template",
     "caminho de cada cópia no destino; marcadores {prefix}, {customer}, {database}, "
     "{job_name}, {hostname}, {yyyy}, {mm}, {dd}, {HH}, {mmss}, {HHmmss}, {timestamp}",
     "\"{prefix}/{customer}/{job_name}_{timestamp}.fbk\"", "o modelo embutido, por cliente, base e data"},
    {"backup_jobs[].customer",
     "cliente dono da base: o {customer} do caminho, filtro do histórico, linha dos avisos",
     "Padaria Central", "unknown no caminho"},
    {"backup_jobs[].retention_count",
     "quantas cópias deste job ficam no destino; depois de cada cópia guardada, as mais "
     "antigas da série do job são apagadas",
     "30"},
    {"backup_jobs[].retention",
     "retenção por idade, somada a retention_count: uma cópia que qualquer regra guarda fica; os dias, "
     "semanas (ISO, de segunda a domingo), meses e anos seguem o calendário de app.timezone"},
    {"backup_jobs[].post_verify", "prova o .fbk restaurando-o numa base temporária antes de guardá-lo",
     "true"},
    {"backup_jobs[].compress", "compacta a cópia com gzip (.fbk.gz)", "true"},
    {"backup_jobs[].archive_password_ref",
     "nome no cofre de segredos da senha da cópia: com ela, a cópia é um ZIP "
     "AES-256 (.fbk.zip)",
     "job/erp-diario/archive_password", "sem senha"},
    {"backup_jobs[].gbak_options", "opções do gbak deste job"},
    {"backup_jobs[].allowed_window_start",
     "início da janela diária em que o agendamento pode rodar, no fuso de "
     "app.timezone; informe os dois limites ou nenhum",
     "\"22:00\"", "sem janela"},
    {"backup_jobs[].allowed_window_end", "fim da janela; pode passar da meia-noite (22:00 a 06:00)",
     "\"06:00\"", "sem janela"},
    {"backup_jobs[].retry_count", "tentativas de um backup agendado que falha, contando a primeira", "3"},
    {"backup_jobs[].retry_interval_sec", "espera antes da segunda tentativa, em segundos; dobra a cada nova",
     "600"},
    {"backup_jobs[].pre_actions",
     "ações antes do backup, em ordem; uma que falha sem continue_on_error impede o backup (a execução "
     "falha)"},
    {"backup_jobs[].post_actions",
     "ações depois do backup, com sucesso ou falha; uma que falha fica no registro e o "
     "resultado não muda"},
    {"backup_jobs[].verify_stored_copy",
     "testa a cópia guardada (baixa, descompacta, restaura e compara as tabelas): "
     "after_each depois de cada backup, weekly uma vez por semana",
     "weekly", "never"},
    {"backup_jobs[].alarm_after_hours",
     "horas sem backup bem-sucedido, contadas da execução que o agendamento esperava, "
     "até o aviso de atraso",
     "26"},

    {"backup_jobs[].kind",
     "full copia a base inteira com o gbak a cada execução; incremental faz níveis físicos (nbackup) "
     "pelo plano de levels, no lugar de schedule: o nível 0 é a base inteira, o nível N guarda as páginas "
     "mudadas desde o último N-1",
     "incremental", "full"},
    {"backup_jobs[].levels",
     "plano de um job incremental: cada nível com o seu agendamento; quando dois vencem juntos, roda o "
     "menor; a retenção nunca apaga uma cópia de que uma cópia guardada depende"},
    {"backup_jobs[].levels[].level", "o nível: 0 é a base inteira; cada nível N precisa do N-1 no plano",
     "1"},
    {"backup_jobs[].levels[].schedule", "quando este nível roda, como em schedule", "\"0 * * * *\""},

    {"backup_jobs[].gbak_options.verbose",
     "gbak -v: o log de cada tabela, de onde vem a contagem que o teste da cópia "
     "compara",
     "true"},
    {"backup_jobs[].gbak_options.garbage", "gbak -g: sem coleta de lixo durante o backup", "false"},
    {"backup_jobs[].gbak_options.ignore", "gbak -ig: ignora checksums ruins, para salvar uma base danificada",
     "false"},
    {"backup_jobs[].gbak_options.transportable", "gbak -t: formato transportável entre plataformas", "false"},
    {"backup_jobs[].gbak_options.service_manager",
     "backup pelo gerenciador de serviços do servidor, que grava o .fbk: "
     "auto quando o servidor é esta máquina e alcança a pasta, on sempre, "
     "off nunca",
     "auto"},
    {"backup_jobs[].gbak_options.parallel", "processos do gbak 4 ou mais novo (-par)", "4"},

    {"backup_jobs[].retention.daily",
     "guarda a cópia mais nova de cada um dos últimos N dias que têm cópia (dias sem backup não contam)", "7",
     "desligado"},
    {"backup_jobs[].retention.weekly", "a mais nova de cada uma das últimas N semanas que têm cópia", "4",
     "desligado"},
    {"backup_jobs[].retention.monthly", "a mais nova de cada um dos últimos N meses que têm cópia", "12",
     "desligado"},
    {"backup_jobs[].retention.yearly", "a mais nova de cada um dos últimos N anos que têm cópia", "3",
     "desligado"},

    {"backup_jobs[].pre_actions[].id", "identificador da ação", "parar-erp"},
    {"backup_jobs[].pre_actions[].type",
     "kill_app encerra um programa pelo nome, start_app inicia um programa, command "
     "roda uma linha no shell (/bin/sh -c)",
     "kill_app"},
    {"backup_jobs[].pre_actions[].enabled", "ação ativa; uma inativa é pulada e fica no registro", "true"},
    {"backup_jobs[].pre_actions[].label", "nome da ação no registro da execução", "Encerrar o ERP",
     "Encerrar ou Iniciar e o programa, ou Comando"},
    {"backup_jobs[].pre_actions[].command",
     "linha do shell de type command; recebe TARNWELL_JOB_ID, TARNWELL_JOB_NAME, "
     "TARNWELL_RUN_ID, TARNWELL_STATUS, TARNWELL_REMOTE_KEY e TARNWELL_LOCAL_PATH",
     "/usr/local/bin/avisar-usuarios.sh"},
    {"backup_jobs[].pre_actions[].process_name",
     "nome do executável que kill_app encerra à força, em todos os processos "
     "com esse nome",
     "erp-servidor"},
    {"backup_jobs[].pre_actions[].app_path", "programa que start_app inicia e deixa rodando",
     "/opt/erp/bin/erp-servidor"},
    {"backup_jobs[].pre_actions[].arguments",
     "argumentos do programa de start_app, separados por espaços (aspas agrupam)", "--porta 8080"},
    {"backup_jobs[].pre_actions[].wait_sec", "segundos de espera depois de a ação dar certo", "5"},
    {"backup_jobs[].pre_actions[].continue_on_error",
     "antes do backup: se a ação falhar, o backup segue mesmo assim", "false"},

    {"notifications", "avisos de cada execução por e-mail (o seu servidor SMTP) e por webhooks"},
    {"notifications.smtp", "o servidor de e-mail que manda os avisos"},
    {"notifications.webhooks",
     "endereços que recebem por POST o JSON de cada execução, assinado com HMAC-SHA256"},
    {"notifications.notify_on", "failure avisa só as falhas, always toda execução; alarmes sempre", "always",
     "failure"},
    {"notifications.smtp.host", "servidor SMTP", "smtp.empresa.com.br", "sem e-mail"},
    {"notifications.smtp.port",
     "porta do servidor SMTP (587 para starttls, 465 para tls, 25 para none quando 0)", "587"},
    {"notifications.smtp.security",
     "starttls, tls (cifrado desde o início) ou none (só para 127.0.0.1 ou localhost)", "starttls",
     "starttls"},
    {"notifications.smtp.user", "usuário do login no servidor", "backups@empresa.com.br", "sem login"},
    {"notifications.smtp.password_ref", "nome no cofre de segredos da senha desse login",
     "notify/smtp/password"},
    {"notifications.smtp.from", "remetente das mensagens", "backups@empresa.com.br"},
    {"notifications.smtp.to", "destinatários", "[ana@empresa.com.br, suporte@empresa.com.br]"},
    {"notifications.webhooks[].url",
     "endereço que recebe o POST: https, ou http só para 127.0.0.1 ou localhost",
     "https://avisos.empresa.com.br/tarnwell"},
    {"notifications.webhooks[].secret_ref",
     "nome no cofre de segredos da chave que assina o corpo (X-Tarnwell-Signature)", "notify/webhook/avisos"},
};

// Exact match by linear scan, so the first of two rows with the same path wins. The pointer is
// into a static table and stays valid; null leaves the entry's description and example empty.
const Doc* docOf(const std::string& path) {
  for (const auto& d : kDocs) {
    if (path == d.path) return &d;
  }
  return nullptr;
}

// True for a type that has a list in config/fields.h, so giving a new struct a fields overload is
// enough for the walker to descend into it. Numbers, booleans, strings and vectors fail the test
// and are handled as plain values or lists.
template <class T>
concept Record = requires(T& r) {
  fields(r, [](const char*, auto&) {});
};

// The rule table of a record as RulesJSON names it; null for a record without rules.
template <class R>
const char* tableOf() {
  // These are names of rule tables, not keys of the file: pre_actions and post_actions both use
  // "actions", and notifications.smtp uses plain "smtp". Webhook and File match no line and end at
  // the null, which tells the walker to skip the rule lookup.
  if constexpr (std::is_same_v<R, AppSettings>) return "app";
  if constexpr (std::is_same_v<R, FirebirdProfile>) return "firebird_profiles";
  if constexpr (std::is_same_v<R, CloudProfile>) return "cloud_profiles";
  if constexpr (std::is_same_v<R, BackupJob>) return "backup_jobs";
  if constexpr (std::is_same_v<R, GbakOptions>) return "gbak_options";
  if constexpr (std::is_same_v<R, RetentionByAge>) return "retention";
  if constexpr (std::is_same_v<R, BackupLevel>) return "levels";
  if constexpr (std::is_same_v<R, BackupAction>) return "actions";
  if constexpr (std::is_same_v<R, SmtpSettings>) return "smtp";
  if constexpr (std::is_same_v<R, Notifications>) return "notifications";
  return nullptr;
}

// Turns one rule into a phrase, with its pieces in a fixed order. A rule with required true, min 1
// and max 10 gives "obrigatório; 1 a 10". The "; " between pieces is also what acceptsCell splits
// on, so the two have to change together.
std::string acceptsOf(const nlohmann::json& rule) {
  std::vector<std::string> pieces;
  if (rule.value("required", false)) pieces.push_back("obrigatório");
  // A rule that has min must have max as well: max is read without a check, and operator[] on a
  // const json object requires the key to exist.
  if (rule.contains("min")) {
    std::string range = fmt::format("{} a {}", rule["min"].get<int64_t>(), rule["max"].get<int64_t>());
    if (rule.contains("zero_means")) range += "; 0: " + rule["zero_means"].get<std::string>();
    pieces.push_back(range);
  }
  if (rule.contains("max_chars"))
    pieces.push_back(fmt::format("até {} caracteres", rule["max_chars"].get<int64_t>()));
  // The pattern goes in raw; acceptsCell later recognises it by its leading ^ and sets it as code.
  if (rule.contains("pattern")) pieces.push_back(rule["pattern"].get<std::string>());
  if (rule.contains("one_of"))
    pieces.push_back(fmt::format("{}", fmt::join(rule["one_of"].get<std::vector<std::string>>(), ", ")));
  if (rule.value("new_only", false)) pieces.push_back("conferido ao criar o registro");
  return fmt::format("{}", fmt::join(pieces, "; "));
}

// An empty text is shown as two quote marks, so that the default is visible. The walker compares
// against that same spelling to tell that a field is unset.
void typed(FieldDoc& d, const std::string& v) {
  d.type = "texto";
  d.default_value = v.empty() ? "\"\"" : v;
}
// Integer members have to be int64_t: a plain int would convert equally well to int64_t and to
// bool, and the call would be ambiguous.
void typed(FieldDoc& d, int64_t v) {
  d.type = "inteiro";
  d.default_value = std::to_string(v);
}
void typed(FieldDoc& d, bool v) {
  d.type = "true/false";
  d.default_value = v ? "true" : "false";
}
// Three states: an optional without a value prints null, which the walker counts as unset, while a
// stored false prints false and does not.
void typed(FieldDoc& d, const std::optional<bool>& v) {
  d.type = "true/false";
  d.default_value = !v ? "null" : *v ? "true" : "false";
}
// The contents are ignored, so a list that DefaultFile fills still reads [] and never shows up as
// a difference between the two walks.
void typed(FieldDoc& d, const std::vector<std::string>&) {
  d.type = "lista de textos";
  d.default_value = "[]";
}
// Leaves default_value empty, which makes the renderers omit the default for a nested record; its
// fields carry their own.
template <Record R>
void typed(FieldDoc& d, const R&) {
  d.type = "registro";
}
template <Record R>
void typed(FieldDoc& d, const std::vector<R>&) {
  // sectionPathOf compares against this exact text to decide whether a path needs [], so a change
  // of wording has to be made in both places.
  d.type = "lista de registros";
  d.default_value = "[]";
}

// The visitor passed to fields, one instance per record being described. Nested instances share
// out, walked and rules by reference, while table and section belong to the record at hand.
struct Walker {
  // Entries land in walk order: a key first, then the fields of the record it holds, then the next
  // key.
  std::vector<FieldDoc>& out;
  std::map<std::type_index, std::string>& walked;  // record types already described, and where
  const nlohmann::json& rules;
  const char* table;
  // Path of the record being visited, empty at the root; for the elements of a list it ends in [],
  // as in backup_jobs[].
  std::string section;

  template <Record R>
  void walk(const R& r, const std::string& at) {
    // emplace inserts only when the type is new, so the first place wins. BackupAction is recorded
    // at backup_jobs[].pre_actions[]; when post_actions arrives, its entry gets that path in
    // fields_at and its fields are not listed again. This would also stop a record type that
    // contains a list of itself from recursing forever.
    auto [where, fresh] = walked.emplace(typeid(R), at);
    if (!fresh) {
      // The last entry is the key that holds this record, because operator() pushes it just before
      // calling walk and nothing has been added since.
      out.back().fields_at = where->second;
      return;
    }
    // at may refer to a string inside out, which the nested push_backs can move. That is harmless
    // because the map and the new Walker's section have both taken copies before fields starts.
    fields(r, Walker{out, walked, rules, tableOf<R>(), at});
  }

  // Describes one key and then descends if it holds records. The rules are consulted before the
  // table of texts, so a zero_means takes precedence over the unset text of a Doc.
  template <class T>
  void operator()(const char* key, const T& v) {
    FieldDoc d;
    d.key = key;
    d.section = section;
    // With section "backup_jobs[]" and key "retention" the path is backup_jobs[].retention; at the
    // root it is the bare key.
    d.path = section.empty() ? key : section + "." + key;
    typed(d, v);
    // The order of the tests matters: table may be null, and rules is const, where operator[] on a
    // missing key is undefined behaviour.
    if (table && rules.contains(table) && rules[table].contains(key)) {
      const auto& rule = rules[table][key];
      d.accepts = acceptsOf(rule);
      // The zero is explained only when it is the default; for other defaults the meaning of 0
      // still appears in accepts.
      if (d.default_value == "0" && rule.contains("zero_means"))
        d.default_means = rule["zero_means"].get<std::string>();
    }
    if (const Doc* doc = docOf(d.path)) {
      d.description = doc->description;
      if (d.path.ends_with("_ref")) d.description += kSecretNote;
      d.example = doc->example;
      // Works on the rendered text, so these spellings have to match the ones typed writes. false
      // is left out on purpose of the test: for a plain boolean it is a real value, not an absent
      // one.
      const bool unset = d.default_value == "\"\"" || d.default_value == "null" || d.default_value == "0";
      if (doc->unset && unset && d.default_means.empty()) d.default_means = doc->unset;
    }
    // Pushed before descending, so that a holder precedes its fields and walk can find it with
    // out.back().
    out.push_back(std::move(d));
    if constexpr (Record<T>) {
      // Passes the actual value, not a fresh record, so values that DefaultFile sets inside app or
      // notifications reach the second walk.
      walk(v, out.back().path);
    } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
      // Describes a default-constructed element whatever the list contains, so an empty list still
      // gets its fields documented and each list adds the same entries in both walks. A list of
      // texts stops here, since its elements are not records.
      if constexpr (Record<typename T::value_type>) walk(typename T::value_type{}, out.back().path + "[]");
    }
  }
};

// The sections in the order they first appear, each with the entry that holds it (none for the top).
struct Section {
  // Same spelling as FieldDoc::section: empty for the root, with [] at the end for the elements of
  // a list.
  std::string path;
  const FieldDoc* holder = nullptr;
  // Points into the vector given to sections, which must outlive this and must not grow.
  std::vector<const FieldDoc*> fields;
  std::vector<const FieldDoc*> also;  // other keys holding the same record
};

// Groups the flat entries in two passes: the first collects the fields by section, the second
// looks for the keys that hold each section.
std::vector<Section> sections(const std::vector<FieldDoc>& ref) {
  std::vector<Section> out;
  // The returned pointer is good only until the next emplace_back, which may move the sections;
  // the loop below asks again for each entry.
  auto find = [&](const std::string& path) -> Section* {
    for (auto& s : out) {
      if (s.path == path) return &s;
    }
    return nullptr;
  };
  // The fields of a section need not be adjacent. After backup_jobs[].retention come the fields of
  // RetentionByAge, and only then backup_jobs[].post_verify, which still joins the section opened
  // by backup_jobs[].id.
  for (const auto& d : ref) {
    Section* s = find(d.section);
    if (!s) {
      s = &out.emplace_back();
      s->path = d.section;
    }
    s->fields.push_back(&d);
  }
  for (auto& s : out) {
    for (const auto& d : ref) {
      // A list entry holds the section named with its path plus [], a nested record the one named
      // with its path alone. Nothing matches the root, whose holder stays null.
      if (d.path + "[]" == s.path || d.path == s.path) s.holder = &d;
      // Entries with fields of their own have an empty fields_at, equal to the root's path;
      // without the first test they would all be listed as holders of the root.
      if (!d.fields_at.empty() && d.fields_at == s.path) s.also.push_back(&d);
    }
  }
  return out;
}

// For post_actions this adds "; campos como em backup_jobs[].pre_actions[]", pointing the reader
// to the section where the shared fields are.
std::string descriptionOf(const FieldDoc& d) {
  if (d.fields_at.empty()) return d.description;
  return fmt::format("{}; campos como em {}", d.description, d.fields_at);
}

// Plain-text form, such as "" (localhost), followed by the new-file value when there is one. The
// Markdown and roff renderers assemble the same parts themselves because each part needs its own
// markup.
std::string defaultOf(const FieldDoc& d) {
  std::string out = d.default_value;
  if (!d.default_means.empty()) out += " (" + d.default_means + ")";
  if (!d.new_file_value.empty()) out += "; " + std::string(kNewFile) + " " + d.new_file_value;
  return out;
}

// Rebuilds the section name from the holding entry: backup_jobs[].post_actions is a list of
// records and gets [], notifications.smtp is a record and does not.
std::string sectionPathOf(const FieldDoc& holder) {
  return holder.path + (holder.type == "lista de registros" ? "[]" : "");
}

// Joins the names when several keys hold the same record: "backup_jobs[].pre_actions[] e
// backup_jobs[].post_actions[]".
std::string headingOf(const Section& s) {
  if (s.path.empty()) return "Raiz do arquivo";
  std::string h = s.path;
  for (const auto* a : s.also) h += " e " + sectionPathOf(*a);
  return h;
}

// What the section's records are, said by the keys that hold them: "pre_actions: …; post_actions: …".
std::string introOf(const Section& s) {
  // The root has no holding key, hence no introduction.
  if (!s.holder) return "";
  if (s.also.empty()) return s.holder->description;
  std::string out = s.holder->key + ": " + s.holder->description;
  for (const auto* a : s.also) out += "; " + a->key + ": " + a->description;
  return out;
}

// ---- markdown

std::string cell(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A bare vertical bar would end the table cell, even inside a code span, so it gets a
    // backslash.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Empty input stays empty; a pair of backticks around nothing would show up as literal characters
// in the cell.
std::string code(std::string_view s) {
  return s.empty() ? "" : "`" + cell(s) + "`";
}

// A pattern among the accepted values is code, so no markdown reader takes its signs for emphasis.
std::string acceptsCell(const std::string& accepts) {
  std::vector<std::string> pieces;
  // Splits on the separator acceptsOf used and joins with the same one, so a range such as "1 a
  // 10; 0: …" is cut and put back unchanged. A pattern must start with ^ and contain no "; " to
  // stay whole as code.
  for (const auto& p : Split(accepts, "; ")) pieces.push_back(p.starts_with("^") ? code(p) : cell(p));
  return fmt::format("{}", fmt::join(pieces, "; "));
}

// A value in bold, never hyphenated; a long path or address may break after a slash.
std::string roffValue(std::string_view v) {
  // \fB switches to bold and \% at the start of a word turns off its hyphenation; \fR at the end
  // goes back to roman.
  std::string out = "\\fB\\%";
  // Escapes first and adds the \: break points afterwards; in the opposite order Roff would turn
  // their backslashes into visible ones. The value a/b comes out as a/\:b between the font
  // changes.
  for (const char c : Roff(v, true)) {
    out += c;
    if (c == '/') out += "\\:";
  }
  return out + "\\fR";
}

}  // namespace

namespace {
// Runs one full walk. The map starts with File at the empty path because the root is visited by
// calling fields directly, without going through walk, which is what records the other types.
std::vector<FieldDoc> walkOf(const File& f, const nlohmann::json& rules) {
  std::vector<FieldDoc> out;
  std::map<std::type_index, std::string> walked;
  walked.emplace(typeid(File), "");
  fields(f, Walker{out, walked, rules, nullptr, ""});
  return out;
}
}  // namespace

std::vector<FieldDoc> Reference() {
  // Fetched once and used by both walks, so they see the same rules.
  const nlohmann::json rules = RulesJSON();
  // A key left out of the file holds the zero value of its record; a file the program makes holds a
  // few values of its own.
  std::vector<FieldDoc> out = walkOf(File{}, rules);
  const std::vector<FieldDoc> made = walkOf(*DefaultFile(), rules);
  // Pairs entries by position. That works because the walk depends on types and not on values:
  // both runs visit the same keys in the same order, lists included. Making the walker skip keys
  // by value would misalign them.
  for (size_t i = 0; i < out.size() && i < made.size(); ++i) {
    // Compares the rendered text. An empty text in the new file arrives as two quote marks, so it
    // still counts as a value to show; an empty new_file_value means there is no difference.
    if (made[i].default_value != out[i].default_value) out[i].new_file_value = made[i].default_value;
  }
  return out;
}

// Replaces each non-ASCII character with groff's \[uXXXX] form, leaving pure ASCII output. The
// input has to be UTF-8, since the bytes are decoded without validation. For ã, bytes C3 A3, the
// lead gives 3, and 3 * 64 + 0x23 = 227, written \[u00E3].
std::string RoffUnicode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // The sequence length comes from the lead byte: from F0 up 4 bytes, from E0 up 3, otherwise 2.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // Keeps the payload bits of the lead byte: the mask is 1F for 2 bytes, 0F for 3 and 07 for 4.
    uint32_t cp = c & (0xFF >> (len + 1));
    // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
    for (size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // Padded to at least four hexadecimal digits, as groff expects; code points above FFFF use
    // more.
    out += fmt::format("\\[u{:04X}]", cp);
    // Skips the continuation bytes; the loop's own increment accounts for the lead byte.
    i += len - 1;
  }
  return out;
}

// Escapes text for a roff page. literal is meant for what a user types, such as keys and values:
// it writes - as \- so that it stays a plain minus sign, while prose keeps the ordinary hyphen.
std::string Roff(std::string_view s, bool literal) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && literal) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A line that begins with a dot or an apostrophe is read as a request, so the zero-width \& goes
  // in front. Only the start of the text is checked, so s should be a single line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  // Has to come last: it writes backslashes of its own, which the loop above would have turned
  // into \e.
  return RoffUnicode(out);
}

// Returns the paths of kDocs in table order, whether or not a field answers to them, so a caller
// can compare them with the paths from Reference.
std::vector<std::string> DescribedPaths() {
  std::vector<std::string> out;
  for (const auto& d : kDocs) out.push_back(d.path);
  return out;
}

std::string ReferenceText() {
  // A named variable, because the sections keep pointers to its entries; passing the result of
  // Reference straight to sections would leave them dangling.
  auto ref = Reference();
  std::string out;
  for (const auto& s : sections(ref)) {
    out += headingOf(s);
    if (s.holder) out += ": " + introOf(s);
    out += "\n";
    for (const auto* d : s.fields) {
      out += fmt::format("  {} ({})\n      {}\n", d->key, d->type, descriptionOf(*d));
      // Collects the facts that exist, with "; " only between them, and writes the line only if
      // there is at least one; a nested record without rules or example has none.
      std::string facts;
      if (!d->default_value.empty()) facts += "padrão: " + defaultOf(*d);
      if (!d->accepts.empty()) facts += (facts.empty() ? "" : "; ") + std::string("aceita: ") + d->accepts;
      if (!d->example.empty()) facts += (facts.empty() ? "" : "; ") + std::string("exemplo: ") + d->example;
      if (!facts.empty()) out += "      " + facts + "\n";
    }
    out += "\n";
  }
  return out;
}

std::string ReferenceMarkdown() {
  auto ref = Reference();
  std::string out;
  for (const auto& s : sections(ref)) {
    // Does not reuse headingOf for a named section, since each path needs its own code span; the
    // root heading is prose and stays plain.
    std::string heading = s.path.empty() ? headingOf(s) : code(s.path);
    for (const auto* a : s.also) heading += " e " + code(sectionPathOf(*a));
    out += fmt::format("### {}\n\n", heading);
    if (s.holder) out += introOf(s) + ".\n\n";
    // The header, the separator row and the row format below each have six columns, and a new
    // column has to be added to all three.
    out += "| campo | tipo | padrão | aceita | descrição | exemplo |\n|---|---|---|---|---|---|\n";
    for (const auto* d : s.fields) {
      std::string def = code(d->default_value);
      if (!d->default_means.empty()) def += " (" + cell(d->default_means) + ")";
      if (!d->new_file_value.empty()) def += fmt::format("; {} {}", kNewFile, code(d->new_file_value));
      out += fmt::format("| {} | {} | {} | {} | {} | {} |\n", code(d->key), d->type, def,
                         acceptsCell(d->accepts), cell(descriptionOf(*d)), code(d->example));
    }
    out += "\n";
  }
  while (out.ends_with("\n\n")) out.pop_back();
  // The loop above trims the blank line left after the last table, so the text ends with a single
  // newline.
  return out;
}

std::string ReferenceRoff() {
  auto ref = Reference();
  std::string out;
  for (const auto& s : sections(ref)) {
    out += fmt::format(".SS \"{}\"\n", Roff(headingOf(s), true));
    if (s.holder) out += Roff(introOf(s)) + ".\n";
    for (const auto* d : s.fields) {
      // .TP takes the following line as the tag of an indented paragraph. .BR sets its arguments
      // alternately in bold and roman, so the key is bold and the type is not; the quotes keep the
      // space before the parenthesis.
      out += fmt::format(".TP\n.BR {} \" ({})\"\n{}.\n", Roff(d->key, true), Roff(d->type),
                         Roff(descriptionOf(*d)));
      std::vector<std::string> facts;
      if (!d->default_value.empty()) {
        // The label goes through Roff for its ã; "Aceita: " and "Exemplo: " are plain ASCII and
        // can be added as they are.
        std::string def = Roff("Padrão: ") + roffValue(d->default_value);
        if (!d->default_means.empty()) def += " (" + Roff(d->default_means) + ")";
        if (!d->new_file_value.empty())
          def += fmt::format("; {} {}", Roff(kNewFile), roffValue(d->new_file_value));
        facts.push_back(def);
      }
      if (!d->accepts.empty()) facts.push_back("Aceita: " + Roff(d->accepts, true));
      if (!d->example.empty()) facts.push_back("Exemplo: " + roffValue(d->example));
      // .br starts a new line inside the same paragraph. The facts are joined with a full stop and
      // a space, and the format adds the last full stop.
      if (!facts.empty()) out += fmt::format(".br\n{}.\n", fmt::join(facts, ". "));
    }
  }
  return out;
}

}  // namespace tarnwell::config
