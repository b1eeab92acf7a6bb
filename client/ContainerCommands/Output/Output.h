// The output layer of every list, inspect, status and version command: the
// structured payload as JSON, YAML or TOML, or rows as a table or a quiet
// list, written whole to standard output.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ContainerCommands/Output/JSONOptions.h"
#include "ContainerCommands/Output/ListDisplayable.h"
#include "ContainerCommands/Output/ListFormat.h"
#include "ContainerCommands/Output/TableOutput.h"
#include "JSONCoding/JSONCoding.h"

namespace ContainerCommands {

namespace Output {

// The texts of a payload already in its JSON form (dates as the options
// say). Each throws std::invalid_argument for a value the format cannot hold.
std::string renderJSONDocument(const JSONCoding::Json& document, const JSONOptions& options);
// One YAML document; record keys keep their order.
std::string renderYAMLDocument(const JSONCoding::Json& document);
// Keys sorted; a list is put under the single key "items", as a TOML
// document is a table.
std::string renderTOMLDocument(const JSONCoding::Json& document);

// The JSON form the YAML and TOML texts are made from: dates as ISO 8601 text.
inline constexpr JSONCoding::Options structuredTextCoding{.dates = JSONCoding::DateStrategy::iso8601};

JSONCoding::Options codingOptions(const JSONOptions& options);

template <class Payload>
std::string renderJSON(const Payload& payload, const JSONOptions& options) {
  return renderJSONDocument(JSONCoding::toJson(payload, codingOptions(options)), options);
}

template <class Payload>
std::string renderYAML(const Payload& payload) {
  return renderYAMLDocument(JSONCoding::toJson(payload, structuredTextCoding));
}

template <class Payload>
std::string renderTOML(const Payload& payload) {
  return renderTOMLDocument(JSONCoding::toJson(payload, structuredTextCoding));
}

template <ListDisplayable Row>
std::string renderTable(const std::vector<Row>& rows) {
  TableOutput table{.rows = {Row::tableHeader()}, .spacing = 2};
  for (const Row& row : rows) table.rows.push_back(row.tableRow());
  return table.format();
}

// Quiet: the quiet values joined by "\n"; otherwise the table.
template <ListDisplayable Row>
std::string renderList(const std::vector<Row>& rows, bool quiet) {
  if (!quiet) return renderTable(rows);
  std::string text;
  for (std::size_t index = 0; index < rows.size(); ++index)
    text += (index == 0 ? "" : "\n") + std::string(rows[index].quietValue());
  return text;
}

// Writes the text and a line feed to standard output; nothing for an empty text.
void emit(const std::string& text);

// The text of a document in a structured format (json, yaml or toml).
std::string renderStructured(const JSONCoding::Json& document, ListFormat format,
                             const JSONOptions& jsonOptions);

// The payload in a structured format, or for the table format the text that
// `table` returns; emitted once it is whole, so a failure writes nothing.
template <class Payload>
void render(const Payload& payload, ListFormat format, const JSONOptions& jsonOptions,
            const std::function<std::string()>& table) {
  if (format == ListFormat::table) {
    emit(table());
    return;
  }
  const JSONCoding::Options coding =
      format == ListFormat::json ? codingOptions(jsonOptions) : structuredTextCoding;
  emit(renderStructured(JSONCoding::toJson(payload, coding), format, jsonOptions));
}

// `quiet` changes the table format only; the structured formats always
// print the whole payload.
template <class Payload, ListDisplayable Row>
void render(const Payload& payload, const std::vector<Row>& display, ListFormat format, bool quiet,
            const JSONOptions& jsonOptions) {
  render(payload, format, jsonOptions, [&display, quiet] { return renderList(display, quiet); });
}

}  // namespace Output

}  // namespace ContainerCommands
