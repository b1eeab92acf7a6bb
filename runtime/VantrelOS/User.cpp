/*
 * Parses passwd and group files and resolves a user specification against them. Text flows from
 * entryLines, which yields the meaningful lines, through fromRawString, which splits and checks
 * one entry, to parseFile, which filters. getExecUser resolves the user first, because without a
 * group part the group search needs the name of the matched passwd entry. Its result starts from
 * the defaults, and each step overwrites just what it found.
 */
#include "VantrelOS/User.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace VantrelOS::User {

namespace {

// Limit for ids given as numbers that no file entry confirms: 2147483647 is accepted, 2147483648
// is a range error. Ids read from an entry are not held to it.
constexpr std::uint32_t kFirstOutOfRange = 2147483648u;  // 2^31

// Keeps empty fields, so positions stay fixed: "a::b" gives "a", "" and "b", and an empty text
// gives one empty field. The field counts checked by the callers depend on this.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    fields.emplace_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// A decimal number that fits in 32 unsigned bits, with an optional leading
// sign ("-0" is 0; a negative value does not fit).
std::optional<std::uint32_t> parseID(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so a second one, as in "+-5", is refused here, as is a lone sign.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow: 4294967295 still fits, 4294967296 does not.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::uint32_t parseIDField(const std::string& field, const char* what) {
  const auto value = parseID(field);
  if (!value) throw Error::parseError(std::string("cannot parse ") + what + " from '" + field + "'");
  return *value;
}

bool isNewline(char c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The trimmed lines that hold an entry: not empty and not a comment.
std::vector<std::string> entryLines(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    std::error_code ignored;
    // A file that is absent gets its own error, because entriesOrNone treats that case as no
    // entries. A file that exists but does not open is a system_error and reaches the caller.
    if (!std::filesystem::exists(file, ignored)) throw Error::missingFile(file.string());
    throw std::system_error(errno, std::generic_category(), file.string());
  }
  const std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) throw std::system_error(errno, std::generic_category(), file.string());

  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound includes content.size(), so a last line without a newline and an empty file both end
  // normally: start then becomes size + 1. After a final newline one more, empty line is looked at
  // and dropped.
  while (start <= content.size()) {
    std::size_t end = start;
    while (end < content.size() && !isNewline(content[end])) ++end;
    // Each newline character ends a line by itself, so "\r\n" gives an extra empty line, which is
    // skipped like other blank ones.
    std::string_view line(content.data() + start, end - start);
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      // The "#" test needs the trimmed line, so that an indented comment is recognized too. A "#"
      // later in the line is part of the entry.
      line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
      if (!line.starts_with('#')) lines.emplace_back(line);
    }
    start = end + 1;
  }
  return lines;
}

template <typename Entry>
std::vector<Entry> parseFile(const std::filesystem::path& file,
                             const std::function<bool(const Entry&)>& filter) {
  std::vector<Entry> entries;
  for (const auto& line : entryLines(file)) {
    // Parsing comes before the filter, so a malformed line throws even when the filter would have
    // turned its entry down.
    Entry entry = Entry::fromRawString(line);
    if (!filter || filter(entry)) entries.push_back(std::move(entry));
  }
  return entries;
}

std::string caseName(Error::Case value) {
  switch (value) {
    case Error::Case::missingFile:
      return "missingFile";
    case Error::Case::parseError:
      return "parseError";
    case Error::Case::range:
      return "range";
    case Error::Case::noPasswdEntries:
      return "noPasswdEntries";
    case Error::Case::noGroupEntries:
      return "noGroupEntries";
  }
  return {};
}

}  // namespace

Error::Error(Case value, std::string payload) : case_(value), payload_(std::move(payload)) {
  text_ = caseName(value);
  // Only these two cases carry a payload. The text is built once here, so what() can return a
  // pointer into the object.
  if (value == Case::missingFile || value == Case::parseError) text_ += "(\"" + payload_ + "\")";
}

User User::fromRawString(std::string_view rawString) {
  const auto fields = split(rawString, ':');
  // Exactly seven fields, which means six colons; empty fields count, so
  // "app:x:1000:1000::/home/app:" is valid with no gecos and no shell.
  if (fields.size() != 7) throw Error::parseError("cannot parse User from '" + std::string(rawString) + "'");
  return User{fields[0], fields[1], parseIDField(fields[2], "uid"), parseIDField(fields[3], "gid"), fields[4],
              fields[5], fields[6]};
}

Group Group::fromRawString(std::string_view rawString) {
  const auto fields = split(rawString, ':');
  if (fields.size() != 4) throw Error::parseError("cannot parse Group from '" + std::string(rawString) + "'");
  Group group{fields[0], fields[1], parseIDField(fields[2], "gid"), {}};
  // An empty member list splits into one empty piece, and "a,,b" has one in the middle; skipping
  // them keeps nameless users out.
  for (auto& member : split(fields[3], ','))
    if (!member.empty()) group.users.push_back(std::move(member));
  return group;
}

const std::filesystem::path& passwdFilePath() {
  static const std::filesystem::path path = "/etc/passwd";
  return path;
}

const std::filesystem::path& groupFilePath() {
  static const std::filesystem::path path = "/etc/group";
  return path;
}

std::vector<User> parsePasswd(const std::filesystem::path& passwdFile,
                              const std::function<bool(const User&)>& filter) {
  return parseFile<User>(passwdFile, filter);
}

std::vector<Group> parseGroup(const std::filesystem::path& groupFile,
                              const std::function<bool(const Group&)>& filter) {
  return parseFile<Group>(groupFile, filter);
}

User lookupUid(const std::filesystem::path& passwdPath, std::uint32_t uid) {
  // The whole file is parsed before the first match is taken, so a malformed line after that match
  // still makes the lookup throw.
  const auto users = parsePasswd(passwdPath, [uid](const User& user) { return user.uid == uid; });
  if (users.empty()) throw Error::noPasswdEntries();
  return users.front();
}

namespace {

// A missing file reads as a file without entries.
template <typename Entry, typename Parse, typename Filter>
std::vector<Entry> entriesOrNone(Parse parse, const std::filesystem::path& file, Filter filter) {
  try {
    return parse(file, filter);
  } catch (const Error& error) {
    if (error.value() == Error::Case::missingFile) return {};
    throw;
  }
}

}  // namespace

ExecUser getExecUser(const std::string& userString, const std::optional<ExecUser>& defaults,
                     const std::filesystem::path& passwdPath, const std::filesystem::path& groupPath) {
  // Whatever is not resolved below keeps its default; without defaults that is uid 0, gid 0, home
  // "/" and an empty shell.
  ExecUser result = defaults.value_or(ExecUser{});

  const auto colon = userString.find(':');
  const std::string userPart = userString.substr(0, colon);
  // "app:" and "app" mean the same, since both leave the group part empty. In ":50" the user part
  // is empty and the default uid is looked up instead.
  const std::string groupPart = colon == std::string::npos ? std::string() : userString.substr(colon + 1);
  const auto userNumber = parseID(userPart);
  const auto groupNumber = parseID(groupPart);

  const std::uint32_t startUid = result.uid;
  const auto users = entriesOrNone<User>(parsePasswd, passwdPath, [&](const User& user) {
    if (userPart.empty()) return user.uid == startUid;
    // A numeric part is compared with uids only: "1000" does not find a user whose name is "1000".
    if (userNumber) return user.uid == *userNumber;
    return user.name == userPart;
  });

  std::optional<std::string> matchedName;
  if (!users.empty()) {
    // The first entry in file order wins when several match. It replaces gid, home and shell as
    // well as the uid.
    const User& user = users.front();
    result.uid = user.uid;
    result.gid = user.gid;
    result.home = user.home;
    result.shell = user.shell;
    matchedName = user.name;
  } else if (!userPart.empty()) {
    // A name has to be in the file, but a number may stand without an entry. Then only the uid
    // changes, and gid, home and shell stay at their defaults.
    if (!userNumber) throw Error::noPasswdEntries();
    if (*userNumber >= kFirstOutOfRange) throw Error::range();
    result.uid = *userNumber;
  }

  // With no group asked for and no user name to look up, the default gid and supplementary groups
  // stay as they are.
  if (groupPart.empty() && !matchedName) return result;

  const auto groups = entriesOrNone<Group>(parseGroup, groupPath, [&](const Group& group) {
    // Without a group part, this collects the groups that list the user as a member; with one, it
    // collects the groups matching that number or name.
    if (groupPart.empty())
      return std::find(group.users.begin(), group.users.end(), *matchedName) != group.users.end();
    if (groupNumber) return group.gid == *groupNumber;
    return group.name == groupPart;
  });

  // An explicit group overrides the gid from the passwd entry. For "app:50" with no group 50 in
  // the file, gid becomes 50 and sgids ends up empty.
  if (!groupPart.empty()) {
    if (!groups.empty()) {
      result.gid = groups.front().gid;
    } else {
      if (!groupNumber) throw Error::noGroupEntries();
      if (*groupNumber >= kFirstOutOfRange) throw Error::range();
      result.gid = *groupNumber;
    }
  }
  // The defaults' supplementary groups are replaced, not extended, even when no group matched. A
  // group named explicitly and found appears both as gid and in sgids.
  result.sgids.clear();
  for (const auto& group : groups) result.sgids.push_back(group.gid);
  return result;
}

}  // namespace VantrelOS::User
