// The example config.yaml. Written by hand, for people; its tests load it, run the rules over it and
// hold its keys to the field lists, so it cannot name a field that is gone or leave out a new one.
#include "config/reference.h"

namespace tarnwell::config {

namespace {
// A raw string literal, so quotes, backslashes and line breaks stand as typed; the text starts
// right after the opening parenthesis, with no blank first line, and a closing parenthesis
// directly followed by a double quote would end it early. Quotes in the YAML carry meaning:
// path_template starts with a brace, which unquoted opens a flow mapping, and a bare 22:00 is a
// base-60 integer to a YAML 1.1 reader (22 * 60 = 1320). Ids must agree across sections:
// erp-diario names erp-matriz, s3-minio and pasta-nas, so renaming a profile means editing the
// jobs too.
constexpr const char* kExample =
    R"(# Exemplo de config.yaml do Tarnwell (tarnwell config example): uma conexão Firebird, dois
# destinos (uma pasta e um bucket S3), um job agendado com retenção e ações, avisos por e-mail e
# por webhook. Cada campo está descrito em "tarnwell config reference"; depois de editar, confira
# com "tarnwell config check". Ao salvar pelas páginas o arquivo é reescrito, sem estes comentários.
#
# Senhas e chaves nunca ficam neste arquivo: cada campo terminado em _ref é o nome de um segredo no
# cofre (app.secret_store), gravado com "tarnwell secret set NOME", que o lê da entrada padrão:
#   printf '%s' "$SENHA_FB" | tarnwell secret set fb/erp-matriz/password
#   printf '%s' "$CHAVE" | tarnwell secret set cloud/s3-minio/access_key
#   printf '%s' "$SEGREDO" | tarnwell secret set cloud/s3-minio/secret_key
#   printf '%s' "$SENHA_ZIP" | tarnwell secret set job/erp-diario/archive_password
#   printf '%s' "$SENHA_SMTP" | tarnwell secret set notify/smtp/password
#   printf '%s' "$CHAVE_HMAC" | tarnwell secret set notify/webhook/avisos

app:
    staging_dir: ""                # vazio: ~/.cache/Tarnwell/staging
    log_level: info
    timezone: America/Sao_Paulo    # o fuso dos agendamentos e das janelas
    history_keep: 500              # execuções no histórico, somando todos os jobs
    start_with_windows: false
    start_minimized: true
    check_updates: true
    auto_install_updates: false
    update_base_url: ""
    mail_report_enabled: false
    mail_report_url: ""
    # Para os jobs novos das páginas; vazio: o modelo embutido.
    default_path_template: "{prefix}/{customer}/{job_name}/{yyyy}/{mm}/{job_name}_{timestamp}.fbk"
    secret_store: auto             # auto, secret-service, systemd-creds ou file
    host_name: padaria-sol-srv01   # o nome desta máquina nas cópias; vazio: o do sistema

firebird_profiles:
    - id: erp-matriz
      name: ERP Matriz
      host: 192.168.10.5
      port: 3050
      database: /srv/firebird/erp.fdb    # o caminho como o servidor Firebird o vê
      user: SYSDBA
      password_ref: fb/erp-matriz/password
      role: ""
      auth_plugin: Srp256
      wire_crypt: false
      gbak_path: ""                # vazio: o gbak do PATH ou da instalação do Firebird

cloud_profiles:
    # Uma pasta desta máquina (ou um disco montado nela), em caminho absoluto.
    - id: pasta-nas
      name: NAS do escritório
      provider: local
      base_path: /mnt/nas/backups
    # Um bucket S3 compatível, aqui um MinIO; as chaves ficam no cofre.
    - id: s3-minio
      name: MinIO da matriz
      provider: minio
      endpoint: https://minio.empresa.com.br:9000
      region: us-east-1
      bucket: backups-firebird
      prefix: clientes             # toda cópia fica em clientes/ dentro do bucket
      base_path: ""
      path_style: true             # o MinIO pede o bucket no caminho do endereço
      access_key_ref: cloud/s3-minio/access_key
      secret_ref: cloud/s3-minio/secret_key
      watch_after_hours: 26        # avisa quando um servidor que grava aqui passa 26 h sem cópia nova
      recovery_proof: weekly       # toda semana restaura a cópia mais nova de cada servidor e confere
      max_upload_kbps: 8192        # envia a no máximo 8 MB/s (KB de 1024 bytes); 0 sem limite
      max_download_kbps: 0         # restaurar e Baixar sem limite

backup_jobs:
    - id: erp-diario
      name: ERP diário
      firebird_profile_id: erp-matriz
      cloud_profile_id: s3-minio   # pasta-nas grava na pasta
      copy_to: [pasta-nas]         # a mesma cópia também na pasta; parcial se só um guardar
      enabled: true
      schedule: "30 2 * * *"       # todo dia às 02:30; confira: tarnwell cron next "30 2 * * *"
      path_template: "{prefix}/{customer}/{job_name}/{yyyy}/{mm}/{job_name}_{timestamp}.fbk"
      customer: Padaria Central
      retention_count: 30          # as 30 cópias mais novas deste job; 0 guarda todas
      # Além das 30: a mais nova de cada um dos últimos 7 dias, 4 semanas, 12 meses e 3 anos.
      retention: {daily: 7, weekly: 4, monthly: 12, yearly: 3}
      post_verify: true            # restaura o .fbk numa base temporária antes de guardá-lo
      compress: true
      # Com a senha no cofre, a cópia é um ZIP AES-256; sem o campo, gzip.
      archive_password_ref: job/erp-diario/archive_password
      gbak_options:
          verbose: true            # a contagem por tabela que o teste da cópia compara
          garbage: false
          ignore: false
          transportable: false
          service_manager: auto
          parallel: 0              # gbak 4 ou mais novo: um processo por núcleo
      # Só roda entre 22:00 e 06:00 (no fuso de app.timezone).
      allowed_window_start: "22:00"
      allowed_window_end: "06:00"
      retry_count: 3               # três tentativas ao todo
      retry_interval_sec: 600      # 10 minutos antes da segunda, 20 antes da terceira
      pre_actions:
          # O ERP larga a base antes do backup; se a ação falhar, não há backup.
          - id: parar-erp
            type: kill_app
            enabled: true
            label: Encerrar o ERP
            process_name: erp-servidor
            wait_sec: 5
            continue_on_error: false
      post_actions:
          # Com sucesso ou falha, o ERP volta e os usuários são avisados.
          - id: iniciar-erp
            type: start_app
            enabled: true
            label: Reabrir o ERP
            app_path: /opt/erp/bin/erp-servidor
            arguments: --porta 8080
          - id: avisar
            type: command
            enabled: true
            command: /usr/local/bin/avisar-usuarios.sh "$TARNWELL_STATUS"
      verify_stored_copy: weekly   # baixa e restaura a cópia guardada uma vez por semana
      alarm_after_hours: 26        # avisa quando passa um dia sem backup bem-sucedido
      kind: full                   # o gbak copia a base inteira a cada execução
    # Uma base grande demais para copiar inteira toda hora: níveis físicos do nbackup.
    - id: erp-horario
      name: ERP de hora em hora
      firebird_profile_id: erp-matriz
      cloud_profile_id: pasta-nas
      enabled: true
      path_template: "{prefix}/{customer}/{job_name}/{yyyy}/{mm}/{job_name}_{timestamp}.fbk"
      customer: Padaria Central
      retention_count: 48          # as 48 mais novas, e tudo de que elas dependem
      post_verify: true            # restaura a cadeia numa base temporária e a valida
      compress: true
      kind: incremental
      levels:
          - level: 0               # a base inteira, domingo às 01:00
            schedule: "0 1 * * 0"
          - level: 1               # o que mudou desde o último nível 0, todo dia às 01:00
            schedule: "0 1 * * *"
          - level: 2               # o que mudou desde o último nível 1, de hora em hora
            schedule: "0 * * * *"

notifications:
    smtp:
        host: smtp.empresa.com.br
        port: 587
        security: starttls
        user: backups@empresa.com.br
        password_ref: notify/smtp/password
        from: backups@empresa.com.br
        to: [ana@empresa.com.br, suporte@empresa.com.br]
    webhooks:
        - url: https://avisos.empresa.com.br/tarnwell
          secret_ref: notify/webhook/avisos
    notify_on: failure             # failure: só as falhas; always: toda execução
)";
}  // namespace

// Hands out the text as written, with nothing parsed or generated, so a YAML mistake in it still
// compiles. A key added to a list in config/fields.h has to be typed into the literal by hand. The
// two jobs divide the keys between them: erp-diario is full and shows schedule, gbak_options, the
// window and both action lists, while erp-horario is incremental and shows levels in place of
// schedule. The three actions do the same: process_name on kill_app, app_path and arguments on
// start_app, command on the one of type command.
std::string ExampleYAML() {
  // Builds a new std::string on each call by reading the literal up to its terminating zero, so
  // the caller owns the result and may edit it; a zero byte typed into the text would cut it short
  // there. The closing delimiter sits on a line of its own, so the result ends with a newline and
  // can go to a file or a terminal as it is. Accented letters come through as the bytes the
  // compiler stored for them; no conversion happens here.
  return kExample;
}

}  // namespace tarnwell::config
