// The reference of config.yaml: every field of the field lists (fields.h) with its type, its default and
// what the rules accept, beside a description kept here. Made from the program's own lists, so it says
// what the program reads; a test fails when a field has no description or a description no field.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::config {

struct FieldDoc {
  std::string path;     // "backup_jobs[].retention_count"
  std::string section;  // the record it is a field of: "backup_jobs[]"; "" at the top of the file
  std::string key;      // "retention_count"
  std::string type;     // as YAML sees it: "texto", "inteiro", "true/false", "lista de textos", "registro"…
  // The value a key left out of the file has, as YAML writes it: "0", "\"\"", "null", "[]"; "" for a record.
  std::string default_value;
  std::string default_means;   // what that default stands for: "sem limite", "o fuso do sistema"
  std::string new_file_value;  // what a file the program makes holds instead, when it differs
  std::string accepts;      // what the rules accept: "1 a 1000; 0: sem limite", "never, after_each, weekly"
  std::string description;  // one line, in Portuguese
  std::string example;      // a value as written in config.yaml
  // A record already described under another key (post_actions[] as pre_actions[]): that key's path.
  std::string fields_at;
};

// Every field of the document in file order, each record's fields right after the key that holds it.
std::vector<FieldDoc> Reference();
// The paths the description table names, to find those that name no field.
std::vector<std::string> DescribedPaths();

// The reference for a terminal, as markdown tables (one per record) and as the body of a manual page's
// section (roff).
std::string ReferenceText();
std::string ReferenceMarkdown();
std::string ReferenceRoff();

// Text as troff reads it: backslashes escaped, a line never taken for a request, and every non-ASCII
// letter as an escape (RoffUnicode); literal keeps each dash a hyphen-minus, as in options and paths.
std::string Roff(std::string_view text, bool literal = false);
// Roff source with each non-ASCII letter as an escape (\[u00E7]): the page reads the same whatever input
// encoding troff assumes.
std::string RoffUnicode(std::string_view roff);

// A complete config.yaml with comments in Portuguese: a connection, a folder and a bucket destination,
// a scheduled job with retention and actions, e-mail and a webhook. It loads and passes the rules.
std::string ExampleYAML();

}  // namespace tarnwell::config
