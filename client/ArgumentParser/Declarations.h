// The declarations of a command or an option group. A type declares its
// fields, in field order, in a member function
//
//   void declare(ArgumentParser::Declarations& d) {
//     d.option(env, "env", {.names = ArgumentParser::Name::shortAndLong(), .help = "Set ..."});
//     d.flag(tty, "tty", {.names = ArgumentParser::Name::shortAndLong(), .help = "Open a TTY"});
//     d.group(management, {.title = "Management options"});
//     d.argument(image, "image", {.help = "Image name"});
//   }
//
// and, when it checks combinations, `void validate()` throwing
// ValidationError. The field's type gives the kind of value: `T` takes one
// value (the last one given wins), `std::optional<T>` one value or none,
// `std::vector<T>` one value per occurrence in order (a default list is
// replaced, not extended). The field's initial value is its default.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ArgumentParser/ArgumentValue.h"

namespace ArgumentParser {

// One spelling of an option or a flag.
class Name {
 public:
  // Exactly as typed on the command line: "-w", "--workdir".
  Name(const char* spelling) : spelling_(spelling) {}             // NOLINT(google-explicit-constructor)
  Name(std::string spelling) : spelling_(std::move(spelling)) {}  // NOLINT(google-explicit-constructor)

  // "--" and the field name in kebab case.
  static Name derivedLong() { return Name(Derived::longName); }
  // "-" and the field name's first letter.
  static Name derivedShort() { return Name(Derived::shortName); }
  static std::vector<Name> shortAndLong() { return {derivedShort(), derivedLong()}; }

  std::string spelling(std::string_view fieldName) const;

 private:
  enum class Derived { no, longName, shortName };
  explicit Name(Derived derived) : derived_(derived) {}
  std::string spelling_;
  Derived derived_ = Derived::no;
};

// Each capital letter becomes "-" and its lower-case letter: "noCache" gives "no-cache".
std::string kebabCase(std::string_view fieldName);

enum class ArgumentKind { flag, option, positional };

// How a positional list takes its words.
enum class ArrayParsing {
  remaining,              // every later word that is not an option
  captureForPassthrough,  // every word from its first one on, verbatim, options included
};

enum class Completion { none, file };

enum class FlagInversion {
  none,
  prefixedNo,             // --x and --no-x
  prefixedEnableDisable,  // --enable-x and --disable-x
};

// The specs below are filled with designated initializers; every member has
// an initializer so that any may be left out.

template <class Value>
struct OptionSpec {
  std::vector<Name> names{};  // empty: the derived long name
  std::string valueName{};    // empty: the first long name without its dashes
  std::string help{};
  std::string discussion{};
  bool hidden = false;
  Completion completion = Completion::none;
  // Turns a word into the value in place of ArgumentValue<Value>::parse. A
  // ValidationError it throws is shown as it is; any other error as a bad
  // value with that error's text.
  std::function<Value(std::string_view)> transform{};
};

struct FlagSpec {
  std::vector<Name> names{};  // empty: the derived long name
  std::string help{};
  std::string discussion{};
  bool hidden = false;
  // Adds the spellings that turn the flag off; the last one given wins.
  FlagInversion inversion = FlagInversion::none;
};

template <class Value>
struct ArgumentSpec {
  std::string valueName{};  // empty: the field name in kebab case
  std::string help{};
  std::string discussion{};
  bool hidden = false;
  // Whether the word (or, for a list, at least one word) must be given.
  // An optional field is never required.
  bool required = true;
  ArrayParsing parsing = ArrayParsing::remaining;
  Completion completion = Completion::none;
  std::function<Value(std::string_view)> transform{};
};

struct GroupSpec {
  std::string title{};  // a help section of its own; empty: the surrounding one
  bool hidden = false;
};

// One declaration, as the parser and the help see it.
struct ArgumentDefinition {
  ArgumentKind kind = ArgumentKind::option;
  std::string fieldName;
  std::vector<std::string> names;          // as typed, in declaration order
  std::vector<std::string> invertedNames;  // flags: the spellings that turn it off
  std::string valueName;
  std::string help;
  std::string discussion;
  std::string sectionTitle;  // empty: the main options section
  bool hidden = false;
  bool repeating = false;
  bool required = false;
  ArrayParsing parsing = ArrayParsing::remaining;
  Completion completion = Completion::none;
  std::vector<std::string> allValues;
  std::optional<std::string> defaultText;

  // Bound to the declaring value's field: valid while that value stays where
  // it was when it declared itself.
  std::function<void(std::string_view)> store;  // options and positionals
  std::function<void(bool)> setFlag;            // flags
  std::function<void()> clear;                  // lists, before their first given value
};

namespace detail {

template <class T>
struct FieldTraits {
  using Element = T;
  static constexpr bool isOptional = false;
  static constexpr bool isList = false;
};

template <class T>
struct FieldTraits<std::optional<T>> {
  using Element = T;
  static constexpr bool isOptional = true;
  static constexpr bool isList = false;
};

template <class T, class Allocator>
struct FieldTraits<std::vector<T, Allocator>> {
  using Element = T;
  static constexpr bool isOptional = false;
  static constexpr bool isList = true;
};

// Thrown by a conversion when a word is not a value of its type.
struct NotAValue {};

template <class Value>
std::function<Value(std::string_view)> converter(const std::function<Value(std::string_view)>& transform) {
  if (transform) return transform;
  if constexpr (ExpressibleByArgument<Value>) {
    return [](std::string_view text) -> Value {
      std::optional<Value> value = ArgumentValue<Value>::parse(text);
      if (!value) throw NotAValue{};
      return std::move(*value);
    };
  } else {
    throw std::logic_error("a declaration of a type without ArgumentValue needs a transform");
  }
}

template <class Element>
std::optional<std::string> describe(const Element& value) {
  if constexpr (DescribableArgument<Element>) {
    return std::string(ArgumentValue<Element>::text(value));
  } else {
    return std::nullopt;
  }
}

// The text help shows as the default: none for an absent, empty or
// undescribable value.
template <class Field>
std::optional<std::string> defaultText(const Field& field) {
  using Traits = FieldTraits<Field>;
  std::optional<std::string> text;
  if constexpr (Traits::isOptional) {
    if (field) text = describe(*field);
  } else if constexpr (Traits::isList) {
    for (const auto& element : field) {
      std::optional<std::string> one = describe(element);
      if (!one) return std::nullopt;
      text = text ? *text + ", " + *one : *one;
    }
  } else {
    text = describe(field);
  }
  if (text && text->empty()) return std::nullopt;
  return text;
}

template <class Field>
void assign(Field& field, typename FieldTraits<Field>::Element value) {
  if constexpr (FieldTraits<Field>::isList) {
    field.push_back(std::move(value));
  } else {
    field = std::move(value);
  }
}

}  // namespace detail

template <class Field>
using ElementOf = typename detail::FieldTraits<Field>::Element;

// Collects the declarations of one value, bound to its fields.
class Declarations {
 public:
  template <class Field>
  void option(Field& field, std::string_view fieldName, const OptionSpec<ElementOf<Field>>& spec = {});

  void flag(bool& field, std::string_view fieldName, const FlagSpec& spec = {});
  // With an inversion: none until one of the spellings is given.
  void flag(std::optional<bool>& field, std::string_view fieldName, const FlagSpec& spec);

  template <class Field>
  void argument(Field& field, std::string_view fieldName, const ArgumentSpec<ElementOf<Field>>& spec = {});

  // Inserts the declarations of an option group (or of the value being
  // declared itself) here; its validate(), if it has one, runs after parsing.
  template <class Group>
  void group(Group& group, const GroupSpec& spec = {});

  const std::vector<ArgumentDefinition>& definitions() const { return definitions_; }

  // Runs the validate() of every group, inner groups before outer ones.
  void runValidators() const;

 private:
  struct Context {
    std::string sectionTitle;
    bool hidden = false;
  };

  template <class Field>
  ArgumentDefinition bind(Field& field, std::string_view fieldName, ArgumentKind kind,
                          const std::function<ElementOf<Field>(std::string_view)>& transform);
  static ArgumentDefinition flagDefinition(std::string_view fieldName, const FlagSpec& spec);
  void addOption(ArgumentDefinition definition, const std::vector<Name>& names);
  void addPositional(ArgumentDefinition definition);
  void add(ArgumentDefinition definition);

  std::vector<ArgumentDefinition> definitions_;
  std::vector<std::function<void()>> validators_;
  Context context_;
};

template <class Field>
ArgumentDefinition Declarations::bind(Field& field, std::string_view fieldName, ArgumentKind kind,
                                      const std::function<ElementOf<Field>(std::string_view)>& transform) {
  using Traits = detail::FieldTraits<Field>;
  using Element = typename Traits::Element;
  ArgumentDefinition definition;
  definition.kind = kind;
  definition.fieldName = std::string(fieldName);
  definition.repeating = Traits::isList;
  definition.defaultText = detail::defaultText(field);
  if constexpr (EnumerableArgument<Element>) definition.allValues = ArgumentValue<Element>::allValues();
  definition.store = [&field, convert = detail::converter<Element>(transform)](std::string_view text) {
    detail::assign(field, convert(text));
  };
  if constexpr (Traits::isList) definition.clear = [&field] { field.clear(); };
  return definition;
}

template <class Field>
void Declarations::option(Field& field, std::string_view fieldName,
                          const OptionSpec<ElementOf<Field>>& spec) {
  ArgumentDefinition definition = bind(field, fieldName, ArgumentKind::option, spec.transform);
  definition.valueName = spec.valueName;
  definition.help = spec.help;
  definition.discussion = spec.discussion;
  definition.hidden = spec.hidden;
  definition.completion = spec.completion;
  addOption(std::move(definition), spec.names);
}

template <class Field>
void Declarations::argument(Field& field, std::string_view fieldName,
                            const ArgumentSpec<ElementOf<Field>>& spec) {
  ArgumentDefinition definition = bind(field, fieldName, ArgumentKind::positional, spec.transform);
  definition.valueName = spec.valueName;
  definition.help = spec.help;
  definition.discussion = spec.discussion;
  definition.hidden = spec.hidden;
  definition.required = spec.required && !detail::FieldTraits<Field>::isOptional;
  definition.parsing = spec.parsing;
  definition.completion = spec.completion;
  addPositional(std::move(definition));
}

template <class Group>
void Declarations::group(Group& group, const GroupSpec& spec) {
  const Context outer = context_;
  if (!spec.title.empty()) context_.sectionTitle = spec.title;
  context_.hidden = context_.hidden || spec.hidden;
  if constexpr (requires { group.declare(*this); }) group.declare(*this);
  context_ = outer;
  if constexpr (requires { group.validate(); }) validators_.push_back([&group] { group.validate(); });
}

}  // namespace ArgumentParser
