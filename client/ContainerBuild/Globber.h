// Selects the entries of a build context that path patterns name: "*" and
// "?" within one name, bracket classes, and "**" across directory levels.
// Results accumulate over any number of patterns as absolute path texts; a
// directory's text ends with "/". Names are matched with RE2, in time linear
// in the name, whatever the pattern. Not synchronised.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace ContainerBuild {

class Globber {
 public:
  explicit Globber(std::filesystem::path input);
  ~Globber();
  Globber(const Globber&) = delete;
  Globber& operator=(const Globber&) = delete;

  // Adds every entry the pattern selects. VantrelError invalidArgument when
  // a component reached by some entry is no valid expression; what was added
  // before stays.
  void match(const std::string& pattern);

  const std::filesystem::path& input() const { return input_; }
  const std::set<std::string>& results() const { return results_; }

  // The pattern after the rewriting of "." and "**" forms, before splitting.
  static std::string preparedPattern(const std::string& pattern);
  // One name against one component.
  bool glob(const std::string& name, const std::string& pattern);

 private:
  void matchEntry(const std::filesystem::path& entry, std::span<const std::string> components);
  void accept(const std::filesystem::path& entry);
  std::vector<std::filesystem::path> childrenRecursive(const std::filesystem::path& entry);
  std::optional<std::filesystem::path> resolvedDirectory(const std::filesystem::path& entry) const;
  std::vector<std::filesystem::path> listing(const std::filesystem::path& directory) const;
  void add(const std::filesystem::path& entry);

  std::filesystem::path input_;
  std::set<std::string> results_;
  std::map<std::string, std::unique_ptr<re2::RE2>> expressions_;
  // The directories being listed by the descent in progress, so that a link
  // back up the tree is not entered again and again.
  std::set<std::string> descending_;
};

}  // namespace ContainerBuild
