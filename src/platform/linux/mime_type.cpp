#include "platform/linux/mime_type.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Norvi {
namespace {

constexpr size_t kMaxMagicExtent = 1 << 20;
constexpr size_t kTextSniffBytes = 4096;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool ReadWhole(const std::string& file, std::string& contents) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Reads a decimal number at `pos`; false when there is none.
bool ReadNumber(const std::string& text, size_t& pos, uint32_t& number) {
  size_t start = pos;
  uint64_t value = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    if (value > 0xffffffffu) return false;
    ++pos;
  }
  number = static_cast<uint32_t>(value);
  return pos > start;
}

// UTF-8 without NUL bytes; a sequence cut by the end of the sample counts.
bool LooksLikeText(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) return false;
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (length == 0) return false;
    for (size_t k = 1; k < length; ++k) {
      if (i + k >= bytes.size()) return true;
      if ((static_cast<unsigned char>(bytes[i + k]) >> 6) != 0x2) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

MimeDatabase::MimeDatabase(const XdgDirs& dirs) {
  // Lowest precedence first, so that a __NOGLOBS__ of a later (stronger)
  // folder drops the globs gathered before it.
  std::vector<std::string> all = dirs.AllDataDirs();
  for (auto it = all.rbegin(); it != all.rend(); ++it) LoadGlobs(*it + "/mime/globs2");
  for (const auto& dir : all) {
    LoadMagic(dir + "/mime/magic");
    LoadPairs(dir + "/mime/subclasses", parents_);
    LoadPairs(dir + "/mime/aliases", aliases_);
  }
  std::stable_sort(magic_.begin(), magic_.end(),
                   [](const MagicSection& a, const MagicSection& b) { return a.priority > b.priority; });
}

void MimeDatabase::LoadGlobs(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ':')) fields.push_back(field);
    if (fields.size() < 3) continue;
    const std::string& type = fields[1];
    if (fields[2] == "__NOGLOBS__") {
      globs_.erase(std::remove_if(globs_.begin(), globs_.end(), [&](const Glob& g) { return g.type == type; }),
                   globs_.end());
      continue;
    }
    Glob glob{std::atoi(fields[0].c_str()), type, fields[2], false};
    if (fields.size() > 3) {
      std::stringstream flags(fields[3]);
      while (std::getline(flags, field, ',')) glob.caseSensitive |= field == "cs";
    }
    if (!glob.caseSensitive) glob.pattern = Lower(glob.pattern);
    globs_.push_back(std::move(glob));
  }
}

void MimeDatabase::LoadMagic(const std::string& file) {
  std::string data;
  static const std::string kHeader("MIME-Magic\0\n", 12);
  if (!ReadWhole(file, data) || data.compare(0, kHeader.size(), kHeader) != 0) return;
  size_t pos = kHeader.size();
  MagicSection* section = nullptr;
  while (pos < data.size()) {
    if (data[pos] == '[') {
      size_t end = data.find("]\n", pos);
      size_t colon = data.find(':', pos);
      if (end == std::string::npos || colon == std::string::npos || colon > end) return;
      magic_.push_back({std::atoi(data.substr(pos + 1, colon - pos - 1).c_str()),
                        data.substr(colon + 1, end - colon - 1), {}});
      section = &magic_.back();
      pos = end + 2;
      continue;
    }
    if (section == nullptr) return;
    MagicRule rule{0, 0, 1, {}, {}};
    uint32_t number = 0;
    if (data[pos] != '>') {
      if (!ReadNumber(data, pos, number)) return;
      rule.indent = static_cast<int>(number);
    }
    if (pos >= data.size() || data[pos++] != '>' || !ReadNumber(data, pos, rule.offset)) return;
    if (pos + 3 > data.size() || data[pos++] != '=') return;
    size_t length = (static_cast<unsigned char>(data[pos]) << 8) | static_cast<unsigned char>(data[pos + 1]);
    pos += 2;
    if (pos + length > data.size()) return;
    rule.value = data.substr(pos, length);
    pos += length;
    uint32_t wordSize = 1;
    while (pos < data.size() && data[pos] != '\n') {
      char marker = data[pos++];
      if (marker == '&') {
        if (pos + length > data.size()) return;
        rule.mask = data.substr(pos, length);
        pos += length;
      } else if ((marker == '~' && ReadNumber(data, pos, wordSize)) ||
                 (marker == '+' && ReadNumber(data, pos, rule.range))) {
      } else {
        // An extension this reader does not know: the line is skipped.
        pos = data.find('\n', pos);
        if (pos == std::string::npos) return;
        rule.value.clear();
        break;
      }
    }
    ++pos;
    if (rule.value.empty()) continue;
    // Values are big-endian words; this host is little-endian.
    if (wordSize > 1 && length % wordSize == 0) {
      for (size_t i = 0; i < length; i += wordSize) {
        std::reverse(rule.value.begin() + i, rule.value.begin() + i + wordSize);
        if (!rule.mask.empty()) std::reverse(rule.mask.begin() + i, rule.mask.begin() + i + wordSize);
      }
    }
    if (rule.range == 0) rule.range = 1;
    magicExtent_ = std::min(kMaxMagicExtent,
                            std::max(magicExtent_, size_t(rule.offset) + rule.range + rule.value.size()));
    section->rules.push_back(std::move(rule));
  }
}

void MimeDatabase::LoadPairs(const std::string& file, std::multimap<std::string, std::string>& pairs) {
  std::ifstream in(file);
  std::string from, to;
  while (in >> from >> to) pairs.emplace(from, to);
}

std::string MimeDatabase::Canonical(const std::string& type) const {
  auto alias = aliases_.find(type);
  return alias != aliases_.end() ? alias->second : type;
}

std::vector<std::string> MimeDatabase::TypesOfName(const std::string& fileName) const {
  std::string lower = Lower(fileName);
  int bestWeight = -1;
  size_t bestLength = 0;
  std::vector<std::string> best;
  for (const Glob& glob : globs_) {
    const std::string& name = glob.caseSensitive ? fileName : lower;
    if (fnmatch(glob.pattern.c_str(), name.c_str(), 0) != 0) continue;
    if (glob.weight > bestWeight || (glob.weight == bestWeight && glob.pattern.size() > bestLength)) {
      bestWeight = glob.weight;
      bestLength = glob.pattern.size();
      best.clear();
    } else if (glob.weight < bestWeight || glob.pattern.size() < bestLength) {
      continue;
    }
    if (std::find(best.begin(), best.end(), glob.type) == best.end()) best.push_back(glob.type);
  }
  return best;
}

bool MimeDatabase::RuleMatches(const MagicRule& rule, const std::string& bytes) {
  size_t length = rule.value.size();
  for (size_t start = rule.offset; start < size_t(rule.offset) + rule.range; ++start) {
    if (start + length > bytes.size()) return false;
    bool same = true;
    for (size_t i = 0; i < length && same; ++i) {
      unsigned char mask = rule.mask.empty() ? 0xff : static_cast<unsigned char>(rule.mask[i]);
      same = ((static_cast<unsigned char>(bytes[start + i]) ^ static_cast<unsigned char>(rule.value[i])) & mask) == 0;
    }
    if (same) return true;
  }
  return false;
}

// A rule holds when it matches and, if it has sub-rules, one of them holds.
bool MimeDatabase::SectionMatches(const MagicSection& section, const std::string& bytes) {
  const auto& rules = section.rules;
  // matchedTo[i]: the rule path down to indent i matched so far.
  std::vector<bool> matchedTo;
  for (size_t i = 0; i < rules.size(); ++i) {
    int indent = rules[i].indent;
    if (indent > static_cast<int>(matchedTo.size())) continue;  // below a failed parent
    matchedTo.resize(indent);
    if (indent > 0 && !matchedTo[indent - 1]) continue;
    bool match = RuleMatches(rules[i], bytes);
    matchedTo.push_back(match);
    bool hasChild = i + 1 < rules.size() && rules[i + 1].indent > indent;
    if (match && !hasChild) return true;
  }
  return false;
}

std::string MimeDatabase::TypeOfContent(const std::string& bytes) const {
  for (const MagicSection& section : magic_) {
    if (SectionMatches(section, bytes)) return Canonical(section.type);
  }
  return "";
}

std::string MimeDatabase::TypeOfFile(const std::string& path) const {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return "";
  if (S_ISDIR(info.st_mode)) return "inode/directory";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  // As GIO has it: an empty file is text whatever its name.
  if (info.st_size == 0) return "text/plain";

  std::string name = path.substr(path.find_last_of('/') + 1);
  std::vector<std::string> candidates = TypesOfName(name);
  for (auto& type : candidates) type = Canonical(type);
  if (candidates.size() == 1) return candidates[0];

  std::string bytes(std::max(magicExtent_, kTextSniffBytes), '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  std::string sniffed = TypeOfContent(bytes);
  if (!sniffed.empty()) {
    if (candidates.empty()) return sniffed;
    for (const auto& type : candidates) {
      if (IsA(type, sniffed)) return type;
    }
  }
  if (!candidates.empty()) return candidates[0];
  return LooksLikeText(bytes.substr(0, kTextSniffBytes)) ? "text/plain" : "application/octet-stream";
}

std::vector<std::string> MimeDatabase::TypeAndAncestors(const std::string& type) const {
  std::vector<std::string> seen{Canonical(type)};
  for (size_t i = 0; i < seen.size(); ++i) {
    std::vector<std::string> next;
    auto range = parents_.equal_range(seen[i]);
    for (auto it = range.first; it != range.second; ++it) next.push_back(Canonical(it->second));
    if (seen[i].compare(0, 5, "text/") == 0 && seen[i] != "text/plain") next.push_back("text/plain");
    for (const auto& parent : next) {
      if (std::find(seen.begin(), seen.end(), parent) == seen.end()) seen.push_back(parent);
    }
  }
  return seen;
}

bool MimeDatabase::IsA(const std::string& type, const std::string& ancestor) const {
  auto all = TypeAndAncestors(type);
  return std::find(all.begin(), all.end(), Canonical(ancestor)) != all.end();
}

}  // namespace Norvi
