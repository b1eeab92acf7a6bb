/*
 * Turns a payload's JSON form into text and writes it out. The render() templates convert the
 * payload first, because the form of its dates is settled there. renderStructured() then picks the
 * writer for the format, and emit() prints the finished text.
 */
#include "ContainerCommands/Output/Output.h"

#include <cstdio>
#include <stdexcept>

namespace ContainerCommands::Output {

JSONCoding::Options codingOptions(const JSONOptions& options) {
  return {.dates = options.dateEncodingStrategy == JSONOptions::DateEncodingStrategy::iso8601
                       ? JSONCoding::DateStrategy::iso8601
                       : JSONCoding::DateStrategy::referenceDate};
}

std::string renderJSONDocument(const JSONCoding::Json& document, const JSONOptions& options) {
  // Neither preset keeps "/" unescaped: a subnet is written 10.1.0.0\/16.
  return JSONCoding::write(document, {.pretty = options.outputFormatting.prettyPrinted,
                                      .sortedKeys = options.outputFormatting.sortedKeys,
                                      .escapeSlashes = true});
}

std::string renderStructured(const JSONCoding::Json& document, ListFormat format,
                             const JSONOptions& jsonOptions) {
  switch (format) {
    case ListFormat::json:
      return renderJSONDocument(document, jsonOptions);
    case ListFormat::yaml:
      return renderYAMLDocument(document);
    case ListFormat::toml:
      return renderTOMLDocument(document);
    // render() handles tables before calling this, so only a direct call with the table format
    // reaches the throw.
    case ListFormat::table:
      break;
  }
  throw std::invalid_argument("the table format has no document form");
}

void emit(const std::string& text) {
  if (text.empty()) return;
  // The line feed joins the text first, so both go out in one write; the flush then pushes them
  // out even when output is a pipe.
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace ContainerCommands::Output
