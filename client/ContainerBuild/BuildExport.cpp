/*
 * Converts a build's export option, a comma-separated list of key=value fields, into a BuildExport
 * and back into text. parse() splits and trims the fields, resolves dest to a path on this machine
 * and checks what the type requires. stringValue() writes the type and the additional fields but
 * leaves the destination out.
 */
#include "ContainerBuild/BuildExport.h"

#include <vector>

#include "ContainerBuild/BuilderError.h"

namespace fs = std::filesystem;

namespace ContainerBuild {

namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return pieces;
    start = at + 1;
  }
}

// Tab and the space separators (Unicode category Zs) at both ends; line
// breaks stay.
std::string trimmed(const std::string& text) {
  // Blanks of several bytes are compared as whole UTF-8 sequences, so trimming never cuts a
  // character in half.
  static const std::vector<std::string> blanks = {"\t",           " ",
                                                  "\xC2\xA0",     "\xE1\x9A\x80",
                                                  "\xE2\x80\x80", "\xE2\x80\x81",
                                                  "\xE2\x80\x82", "\xE2\x80\x83",
                                                  "\xE2\x80\x84", "\xE2\x80\x85",
                                                  "\xE2\x80\x86", "\xE2\x80\x87",
                                                  "\xE2\x80\x88", "\xE2\x80\x89",
                                                  "\xE2\x80\x8A", "\xE2\x80\xAF",
                                                  "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::size_t begin = 0;
  std::size_t end = text.size();
  // Repeats until a pass removes nothing, since different blanks may follow each other in any
  // order.
  for (bool again = true; again;) {
    again = false;
    for (const auto& blank : blanks) {
      // The length test keeps begin from passing end, so a text made only of blanks comes out
      // empty.
      if (end - begin >= blank.size() && text.compare(begin, blank.size(), blank) == 0) {
        begin += blank.size();
        again = true;
      }
      if (end - begin >= blank.size() && text.compare(end - blank.size(), blank.size(), blank) == 0) {
        end -= blank.size();
        again = true;
      }
    }
  }
  return text.substr(begin, end - begin);
}

bool supported(const std::string& type) {
  return type == "oci" || type == "tar" || type == "local";
}

}  // namespace

// A repeated key keeps its last value. If /tmp/x.tar does not exist,
// "type=tar,dest=/tmp/x.tar,a=1" gives that destination and one additional field, and
// stringValue() then returns "type=tar,a=1".
BuildExport BuildExport::parse(const std::string& specification) {
  BuildExport result;
  result.rawValue = specification;
  std::optional<std::string> type;
  for (const auto& part : split(specification, ',')) {
    const auto pair = split(part, '=');
    if (pair.size() != 2) continue;
    const std::string key = trimmed(pair[0]);
    const std::string value = trimmed(pair[1]);
    if (key == "type") {
      type = value;
    } else if (key == "dest") {
      result.destination = resolveDestination(value);
    } else {
      result.additionalFields[key] = value;
    }
  }
  if (!type) throw BuilderError::invalidExport(specification, "type field is required");
  result.type = *type;
  // For oci the destination may stay unset; tar and local must have one.
  if (result.type == "oci") return result;
  if (result.type == "tar" || result.type == "local") {
    if (!result.destination) throw BuilderError::invalidExport(specification, "dest field is required");
    return result;
  }
  throw BuilderError::invalidExport(specification, "unsupported output type");
}

// Chooses the file to write. A new path is used as it is once its parent directories have been
// created, an existing directory gets a free name inside it, and an existing file is refused.
fs::path BuildExport::resolveDestination(const std::string& dest) {
  // An empty dest means the current directory. From /work, "a/../b.tar" becomes /work/b.tar.
  const fs::path path = fs::absolute(dest.empty() ? fs::path(".") : fs::path(dest)).lexically_normal();
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (!error && fs::exists(status)) {
    // The first check looks at a link itself and this one follows it, so a link to a directory is
    // handled like the directory.
    const auto followed = fs::status(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("dest", path, error);
    if (error || fs::is_directory(followed)) {
      fs::path candidate = path / "out.tar";
      // Takes the first unused name: with out.tar and out.tar.1 present, the result is out.tar.2.
      for (int suffix = 1; fs::exists(fs::symlink_status(candidate, error)); ++suffix)
        candidate = path / ("out.tar." + std::to_string(suffix));
      return candidate;
    }
    throw BuilderError::invalidExport(dest, "dest path already exists");
  }
  // The directory may not be creatable here; the builder's result then
  // fails to arrive there, which says more than a failure now would.
  fs::create_directories(path.parent_path(), error);
  return path;
}

std::string BuildExport::stringValue() const {
  // Refuses an unsupported type before building any text; the error quotes the specification as it
  // was given.
  if (!supported(type)) throw BuilderError::invalidExport(rawValue, "unsupported output type");
  std::string text = "type=" + type;
  for (const auto& [key, value] : additionalFields) text += "," + key + "=" + value;
  return text;
}

}  // namespace ContainerBuild
