/*
 * Reads and writes JSON values for the record codings. Text is parsed into a Json tree, and
 * Decoders walk down that tree, each step extending a coding path so that an error can say where
 * it arose. The built-in codings test for null first, then for the type, then for the range. On
 * the way out, the finished tree is turned into text by a recursive writer that follows the given
 * style. Dates have two forms, chosen by the options, and a reader must use the same choice as the
 * writer did.
 */
#include "JSONCoding/JSONCoding.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>

namespace JSONCoding {

namespace {

// For example, the keys "disks", "Index 0" and "path" give "disks.Index 0.path".
std::string joinPath(const CodingPath& path) {
  std::string joined;
  for (const auto& key : path) {
    if (!joined.empty()) joined += '.';
    joined += key;
  }
  return joined;
}

// Works on a copy, so sibling values do not see each other's keys.
CodingPath appended(const CodingPath& path, std::string key) {
  CodingPath result = path;
  result.push_back(std::move(key));
  return result;
}

}  // namespace

std::string_view kindName(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::keyNotFound: return "keyNotFound";
    case DecodingError::Kind::valueNotFound: return "valueNotFound";
    case DecodingError::Kind::typeMismatch: return "typeMismatch";
    case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
  }
  // Reached only by a value outside the enumerators.
  return "dataCorrupted";
}

DecodingError::DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription)
    : kind_(kind), codingPath_(std::move(codingPath)), debugDescription_(std::move(debugDescription)) {
  description_ = std::string(kindName(kind_));
  if (!codingPath_.empty()) description_ += " at " + joinPath(codingPath_);
  description_ += ": " + debugDescription_;
}

// ---------------------------------------------------------------------------
// Decoder

bool Decoder::contains(std::string_view key) const {
  // A member holding null counts as absent here, whereas member() still returns a Decoder for it
  // and fails only when the key is missing.
  if (!value_.is_object()) return false;
  auto it = value_.find(key);
  return it != value_.end() && !it->is_null();
}

Decoder Decoder::member(std::string_view key) const {
  requireObject();
  auto it = value_.find(key);
  if (it == value_.end()) {
    fail(DecodingError::Kind::keyNotFound,
         "No value associated with key \"" + std::string(key) + "\".");
  }
  return Decoder(*it, options_, appended(codingPath_, std::string(key)));
}

std::vector<Decoder> Decoder::elements() const {
  requireArray();
  std::vector<Decoder> result;
  result.reserve(value_.size());
  for (std::size_t i = 0; i < value_.size(); ++i)
    result.emplace_back(value_[i], options_, appended(codingPath_, "Index " + std::to_string(i)));
  return result;
}

std::vector<std::pair<std::string, Decoder>> Decoder::members() const {
  requireObject();
  std::vector<std::pair<std::string, Decoder>> result;
  for (auto it = value_.begin(); it != value_.end(); ++it)
    result.emplace_back(it.key(), Decoder(it.value(), options_, appended(codingPath_, it.key())));
  return result;
}

void Decoder::requireObject(std::string_view expected) const {
  // Null is tested first so that it is reported as a missing value and not as a wrong type.
  if (value_.is_null()) valueNotFound(expected);
  if (!value_.is_object()) typeMismatch(expected);
}

void Decoder::requireArray(std::string_view expected) const {
  if (value_.is_null()) valueNotFound(expected);
  if (!value_.is_array()) typeMismatch(expected);
}

// The strict form: any second key is an error, whatever its name.
std::pair<std::string, Decoder> Decoder::singleKey(std::string_view typeName) const {
  requireObject(typeName);
  if (value_.size() != 1) typeMismatch(typeName, "Invalid number of keys found, expected one.");
  auto it = value_.begin();
  return {it.key(), Decoder(it.value(), options_, appended(codingPath_, it.key()))};
}

// Keys outside caseNames are skipped. With the cases "a" and "b", {"a":1,"x":2} yields "a", while
// {"a":1,"b":2} and {"x":2} both fail.
std::pair<std::string, Decoder> Decoder::singleKey(std::string_view typeName,
                                                   std::initializer_list<std::string_view> caseNames) const {
  requireObject(typeName);
  auto found = value_.end();
  std::size_t count = 0;
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (std::find(caseNames.begin(), caseNames.end(), it.key()) == caseNames.end()) continue;
    ++count;
    found = it;
  }
  // Also guards the line below, where found would still be the end iterator if no case had
  // matched.
  if (count != 1) typeMismatch(typeName, "Invalid number of keys found, expected one.");
  return {found.key(), Decoder(found.value(), options_, appended(codingPath_, found.key()))};
}

std::string_view Decoder::foundDescription() const {
  switch (value_.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "a dictionary";
    // Signed, unsigned and floating numbers share this text.
    default: return "a number";
  }
}

void Decoder::typeMismatch(std::string_view expected) const {
  typeMismatch(expected, "Expected to decode " + std::string(expected) + " but found " +
                             std::string(foundDescription()) + " instead.");
}

// The expected type is not used here; the caller's description stands alone.
void Decoder::typeMismatch(std::string_view, std::string debugDescription) const {
  fail(DecodingError::Kind::typeMismatch, std::move(debugDescription));
}

void Decoder::valueNotFound(std::string_view expected) const {
  fail(DecodingError::Kind::valueNotFound, "Expected " + std::string(expected) + " value but found null instead.");
}

void Decoder::dataCorrupted(std::string debugDescription) const {
  fail(DecodingError::Kind::dataCorrupted, std::move(debugDescription));
}

// The named failure helpers and member() end here, where the coding path is attached. Callers rely
// on it not returning: they go on to use values that the failed check was guarding.
void Decoder::fail(DecodingError::Kind kind, std::string debugDescription) const {
  throw DecodingError(kind, codingPath_, std::move(debugDescription));
}

// ---------------------------------------------------------------------------
// Built-in codings

bool Coding<bool>::decode(const Decoder& d) {
  if (d.isNull()) d.valueNotFound("Bool");
  if (!d.json().is_boolean()) d.typeMismatch("Bool");
  return d.json().get<bool>();
}

std::string Coding<std::string>::decode(const Decoder& d) {
  if (d.isNull()) d.valueNotFound("String");
  if (!d.json().is_string()) d.typeMismatch("String");
  return d.json().get<std::string>();
}

namespace detail {

namespace {

std::string numberText(const Json& value) { return value.dump(); }

[[noreturn]] void doesNotFit(const Decoder& d, std::string_view name) {
  d.dataCorrupted("Parsed JSON number <" + numberText(d.json()) + "> does not fit in " + std::string(name) + ".");
}

void requireNumber(const Decoder& d, std::string_view name) {
  if (d.isNull()) d.valueNotFound(name);
  if (!d.json().is_number()) d.typeMismatch(name);
}

}  // namespace

std::int64_t decodeSigned(const Decoder& d, std::int64_t min, std::int64_t max, std::string_view name) {
  requireNumber(d, name);
  const Json& v = d.json();
  // Must come before the signed test, because is_number_integer() is true for unsigned values too,
  // and reading one above the signed maximum as int64 would change its value.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) doesNotFit(d, name);
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < min || i > max) doesNotFit(d, name);
    return i;
  }
  double f = v.get<double>();
  // Accepts whole numbers in floating form, so 1e2 reads as 100 and 1.5 is refused. The upper
  // bound is -min because the largest int64 is not exact as a double: it rounds up to 2^63, and a
  // test against it would let 2^63 reach the cast. For an 8-bit range the bound is 128, so 127.0
  // passes and 128.0 does not. NaN fails the first comparison.
  if (std::trunc(f) != f || f < static_cast<double>(min) || f >= -static_cast<double>(min)) doesNotFit(d, name);
  auto i = static_cast<std::int64_t>(f);
  if (i < min || i > max) doesNotFit(d, name);
  return i;
}

std::uint64_t decodeUnsigned(const Decoder& d, std::uint64_t max, std::string_view name) {
  requireNumber(d, name);
  const Json& v = d.json();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) doesNotFit(d, name);
    return u;
  }
  if (v.is_number_integer()) doesNotFit(d, name);  // only negative integers land here
  double f = v.get<double>();
  // The bound is 2^64, one above the largest uint64, which a double cannot hold exactly. Checking
  // it first keeps the cast defined; the narrower max is applied afterwards.
  if (std::trunc(f) != f || f < 0 || f >= 18446744073709551616.0) doesNotFit(d, name);
  auto u = static_cast<std::uint64_t>(f);
  if (u > max) doesNotFit(d, name);
  return u;
}

double decodeDouble(const Decoder& d) {
  requireNumber(d, "Double");
  // Numbers written without a fraction are accepted as well and converted.
  return d.json().get<double>();
}

}  // namespace detail

namespace {

// 2024-05-01T10:20:30Z, whole seconds, UTC.
std::string iso8601(const Date& date) {
  // Floor and not a plain cast, which would round times before 1970 forward: -0.5 becomes -1, that
  // is 23:59:59 on the last day of 1969.
  auto seconds = static_cast<std::time_t>(std::floor(date.unixSeconds()));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::optional<Date> parseISO8601(const std::string& text) {
  std::tm parts{};
  int consumed = 0;
  // %n stores how many characters were read and is not counted in the result, so six means that
  // all date and time fields were found.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
    return std::nullopt;
  std::string_view rest(text.c_str() + consumed);
  double fraction = 0;
  if (!rest.empty() && rest.front() == '.') {
    // Counts the dot as well, so ".25" is passed on whole and read as 0.25.
    std::size_t digits = 1;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    fraction = std::strtod(std::string(rest.substr(0, digits)).c_str(), nullptr);
    rest.remove_prefix(digits);
  }
  long offsetSeconds = 0;
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int hours = std::stoi(std::string(rest.substr(1, 2)));
    int minutes = std::stoi(std::string(rest.substr(4, 2)));
    // The sign is that of the zone, and the offset is subtracted below to reach UTC:
    // 10:20:30+02:00 gives 7200 and ends as 08:20:30Z.
    offsetSeconds = (hours * 3600L + minutes * 60L) * (rest[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm takes the fields as UTC; mktime would apply the local time zone.
  std::time_t utc = timegm(&parts);
  return Date::fromUnixSeconds(static_cast<double>(utc - offsetSeconds) + fraction);
}

}  // namespace

void Coding<Date>::encode(Encoder& e, const Date& value) {
  if (e.options().dates == DateStrategy::iso8601)
    e.json() = iso8601(value);
  else
    e.json() = value.secondsSinceReferenceDate;
}

Date Coding<Date>::decode(const Decoder& d) {
  if (d.options().dates == DateStrategy::iso8601) {
    // With this strategy a bare number is a type mismatch, just as a string is one for the numeric
    // form below.
    auto text = d.decode<std::string>();
    auto date = parseISO8601(text);
    if (!date) d.dataCorrupted("Expected date string to be ISO8601-formatted.");
    return *date;
  }
  return Date{detail::decodeDouble(d)};
}

// ---------------------------------------------------------------------------
// Text

namespace {

void writeString(std::string& out, const std::string& text, const WriteStyle& style) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  std::string quoted = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!style.escapeSlashes) {
    out += quoted;
    return;
  }
  // Escaping can follow quoting because the quoted text has no escape sequence containing a slash:
  // a/b becomes a\/b.
  for (char c : quoted) {
    if (c == '/') out += '\\';
    out += c;
  }
}

// Whole numbers are written without a fraction, as the platform's encoder does.
void writeDouble(std::string& out, double value) {
  // 5.0 is written as 5. Below 1e15 whole doubles are exact, so "%.0f" prints the precise value;
  // larger ones take the library's form below.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    out += std::strcmp(text, "-0") == 0 ? "-0" : text;
    return;
  }
  // NaN and the infinities have no JSON number, and the library writes them as null.
  out += Json(value).dump();
}

void newline(std::string& out, int depth) {
  out += '\n';
  // Two spaces for each level.
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const Json& value, const WriteStyle& style, int depth) {
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      // Points into the tree to sort without copying members; the tree is not changed while it is
      // being written.
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (style.sortedKeys)
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        if (style.pretty) newline(out, depth + 1);
        writeString(out, *key, style);
        out += style.pretty ? " : " : ":";
        writeValue(out, *member, style, depth + 1);
      }
      // The closing brace goes back to the depth of the object itself, one level less than its
      // members.
      if (style.pretty) newline(out, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (style.pretty) newline(out, depth + 1);
        writeValue(out, element, style, depth + 1);
      }
      if (style.pretty) newline(out, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      writeString(out, value.get_ref<const std::string&>(), style);
      return;
    case Json::value_t::number_float:
      writeDouble(out, value.get<double>());
      return;
    default:
      // Null, booleans and integers need no style, so the library's text is used as it is.
      out += value.dump();
      return;
  }
}

}  // namespace

std::string write(const Json& value, const WriteStyle& style) {
  std::string out;
  writeValue(out, value, style, 0);
  return out;
}

Json parse(std::string_view text) {
  // With exceptions turned off, a syntax error gives a discarded value, so callers see the same
  // DecodingError type as for any other bad input. Text left over after the first value is an
  // error too.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded())
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.");
  return value;
}

}  // namespace JSONCoding
