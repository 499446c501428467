// The MIME type of a local file as `xdg-mime query filetype` gives it on a
// desktop that follows shared-mime-info: the file name against the globs2
// lists first; the content against the magic rules when no glob or more than
// one type matches (a magic type among the glob candidates wins); otherwise
// text/plain for text and application/octet-stream for the rest.
//
// Read from the `mime` folder of every XDG data directory, XDG_DATA_HOME
// first. The files are the ones update-mime-database writes (globs2, magic,
// subclasses, aliases); a missing or malformed file contributes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/xdg_dirs.h"

namespace Norvi {

class MimeDatabase {
 public:
  explicit MimeDatabase(const XdgDirs& dirs);

  // "" when the file cannot be examined (missing, unreadable).
  // "inode/directory" for a folder; "text/plain" for an empty file.
  std::string TypeOfFile(const std::string& path) const;

  // The types whose globs match the file name best (highest weight, then the
  // longest pattern); empty when none matches.
  std::vector<std::string> TypesOfName(const std::string& fileName) const;

  // The magic type of the bytes, "" when no rule matches.
  std::string TypeOfContent(const std::string& bytes) const;

  // The type itself (aliases resolved), then its parents, breadth first.
  std::vector<std::string> TypeAndAncestors(const std::string& type) const;
  bool IsA(const std::string& type, const std::string& ancestor) const;

 private:
  struct Glob {
    int weight;
    std::string type;
    std::string pattern;
    bool caseSensitive;
  };
  struct MagicRule {
    int indent;
    uint32_t offset;
    uint32_t range;
    std::string value;
    std::string mask;  // empty: every bit counts
  };
  struct MagicSection {
    int priority;
    std::string type;
    std::vector<MagicRule> rules;
  };

  void LoadGlobs(const std::string& file);
  void LoadMagic(const std::string& file);
  void LoadPairs(const std::string& file, std::multimap<std::string, std::string>& pairs);
  std::string Canonical(const std::string& type) const;
  static bool SectionMatches(const MagicSection& section, const std::string& bytes);
  static bool RuleMatches(const MagicRule& rule, const std::string& bytes);

  std::vector<Glob> globs_;
  std::vector<MagicSection> magic_;  // highest priority first, stable by directory order
  std::multimap<std::string, std::string> parents_;
  std::multimap<std::string, std::string> aliases_;
  size_t magicExtent_ = 0;
};

}  // namespace Norvi
