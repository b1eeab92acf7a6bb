// How the output layer writes JSON: the formatting options and the way dates
// are written.
#pragma once

namespace ContainerCommands {

struct JSONOptions {
  struct OutputFormatting {
    bool prettyPrinted = false;
    bool sortedKeys = false;
    friend bool operator==(const OutputFormatting&, const OutputFormatting&) = default;
  };
  enum class DateEncodingStrategy {
    deferredToDate,  // the date's own form: seconds since 2001-01-01
    iso8601,         // text such as "2024-05-01T10:20:30Z"
  };

  OutputFormatting outputFormatting{};
  DateEncodingStrategy dateEncodingStrategy = DateEncodingStrategy::deferredToDate;

  // Pretty printed, sorted keys, ISO 8601 dates: the inspect commands.
  static const JSONOptions pretty;
  // One line, sorted keys, ISO 8601 dates: the list and status commands.
  static const JSONOptions compact;

  friend bool operator==(const JSONOptions&, const JSONOptions&) = default;
};

inline const JSONOptions JSONOptions::pretty{{.prettyPrinted = true, .sortedKeys = true},
                                             DateEncodingStrategy::iso8601};
inline const JSONOptions JSONOptions::compact{{.prettyPrinted = false, .sortedKeys = true},
                                              DateEncodingStrategy::iso8601};

}  // namespace ContainerCommands
