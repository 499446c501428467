/*
 * Reads desktop entry files and turns their Exec line into an argument list for one file. Escapes
 * are undone in two layers: ReadDesktopEntry undoes those of string values as it reads a key, and
 * ExpandExec later has SplitExec undo those inside quotes before it fills in the field codes. No
 * shell is involved, so an Exec line that breaks the quoting rules gives nullopt instead of a
 * guess.
 */
#include "platform/linux/desktop_entry.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace Norvi {
namespace {

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Empty items are dropped, so the usual closing semicolon adds nothing: "a;;b;" gives a and b.
std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> items;
  std::stringstream stream(value);
  std::string item;
  while (std::getline(stream, item, ';')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// One argument of the Exec line before its field codes are expanded.
struct RawArgument {
  std::string text;
  bool quoted = false;
};

// Splits at blanks outside quotes, and returns nullopt for a reserved character outside quotes, an
// open quote, or a quote that touches other text. For example, edit "my file" gives edit and my
// file, the second marked as quoted. An empty pair of quotes still gives an argument, as
// inArgument is set without any text.
std::optional<std::vector<RawArgument>> SplitExec(const std::string& exec) {
  static const char* kReserved = "\"'\\><~|&;$*?#()`";
  std::vector<RawArgument> arguments;
  RawArgument current;
  bool inArgument = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inArgument) arguments.push_back(current);
      current = RawArgument();
      inArgument = false;
      continue;
    }
    if (c == '"') {
      // A quoted argument is a whole argument: "a"b is not allowed.
      if (inArgument) return std::nullopt;
      current.quoted = true;
      inArgument = true;
      for (++i;; ++i) {
        if (i >= exec.size()) return std::nullopt;
        if (exec[i] == '"') break;
        if (exec[i] == '\\') {
          // Inside quotes a backslash may stand only before a double quote, backtick, dollar sign
          // or backslash, and is then dropped; backtick and dollar sign are refused without it.
          if (i + 1 >= exec.size() || std::strchr("\"`$\\", exec[i + 1]) == nullptr) return std::nullopt;
          ++i;
        } else if (exec[i] == '`' || exec[i] == '$') {
          return std::nullopt;
        }
        current.text += exec[i];
      }
      if (i + 1 < exec.size() && exec[i + 1] != ' ' && exec[i + 1] != '\t' && exec[i + 1] != '\n') {
        return std::nullopt;
      }
      continue;
    }
    if (std::strchr(kReserved, c) != nullptr) return std::nullopt;
    if (current.quoted) return std::nullopt;
    current.text += c;
    inArgument = true;
  }
  if (inArgument) arguments.push_back(current);
  return arguments;
}

}  // namespace

// An unknown escape keeps its backslash, and so does one at the very end. SplitExec depends on
// this: \$ in an Exec line passes through here unchanged and becomes $ there, while four
// backslashes become two here and one there.
std::string UnescapeStringValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 >= value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += next; break;
    }
  }
  return out;
}

// Returns nullopt when the file cannot be opened or has no [Desktop Entry] group. Keys of other
// groups, such as actions with an Exec of their own, are skipped, and a repeated key keeps its
// last value.
std::optional<DesktopEntry> ReadDesktopEntry(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  entry.path = path;
  bool inGroup = false, sawGroup = false;
  std::string line;
  while (std::getline(in, line)) {
    // Trim leaves a carriage return in place, and with it the group header would not match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if (trimmed[0] == '[') {
      inGroup = trimmed == "[Desktop Entry]";
      sawGroup |= inGroup;
      continue;
    }
    if (!inGroup) continue;
    // Only the first equals sign separates, so Exec=env A=b prog keeps "env A=b prog" as its
    // value.
    size_t equals = trimmed.find('=');
    if (equals == std::string::npos) continue;
    // Localised keys (Name[de]) are other keys; the plain one is used.
    std::string key = Trim(trimmed.substr(0, equals));
    // Trimmed before the escapes are undone, so a space written as \s at either end survives.
    std::string value = UnescapeStringValue(Trim(trimmed.substr(equals + 1)));
    if (key == "Type") entry.type = value;
    else if (key == "Name") entry.name = value;
    else if (key == "Icon") entry.icon = value;
    else if (key == "Exec") entry.exec = value;
    else if (key == "TryExec") entry.tryExec = value;
    else if (key == "MimeType") entry.mimeTypes = SplitList(value);
    else if (key == "Hidden") entry.hidden = value == "true";
    else if (key == "Terminal") entry.terminal = value == "true";
  }
  if (!sawGroup) return std::nullopt;
  return entry;
}

std::optional<std::vector<std::string>> ExpandExec(const DesktopEntry& entry, const std::string& file) {
  auto raw = SplitExec(entry.exec);
  if (!raw || raw->empty()) return std::nullopt;
  std::vector<std::string> arguments;
  bool fileGiven = false;
  for (const RawArgument& argument : *raw) {
    // Field codes are not expanded inside quotes; %% is still one percent.
    const std::string& text = argument.text;
    if (argument.quoted) {
      arguments.push_back(text);
      continue;
    }
    if (text == "%i") {
      if (!entry.icon.empty()) {
        arguments.push_back("--icon");
        arguments.push_back(entry.icon);
      }
      continue;
    }
    if (text == "%F" || text == "%U") {
      // The file may be given once; a second file code of any kind makes the line malformed.
      if (fileGiven) return std::nullopt;
      fileGiven = true;
      arguments.push_back(file);
      continue;
    }
    // Codes may stand within other text: --file=%f becomes --file=/tmp/a for the file /tmp/a.
    std::string expanded;
    bool dropped = false;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
        expanded += text[i];
        continue;
      }
      // A percent sign at the end of an argument has no code after it.
      if (++i >= text.size()) return std::nullopt;
      switch (text[i]) {
        case '%': expanded += '%'; break;
        case 'f': case 'u':
          if (fileGiven) return std::nullopt;
          fileGiven = true;
          expanded += file;
          break;
        case 'c': expanded += entry.name; break;
        case 'k': expanded += entry.path; break;
        case 'd': case 'D': case 'n': case 'N': case 'v': case 'm': dropped = true; break;
        default: return std::nullopt;  // %F %U %i inside an argument too
      }
    }
    // A deprecated code alone vanishes with its argument.
    if (dropped && expanded.empty()) continue;
    arguments.push_back(expanded);
  }
  // Checked before the file is added below: an Exec of %i without an icon leaves no arguments, and
  // the file would otherwise become the program.
  if (arguments.empty()) return std::nullopt;
  if (!fileGiven) arguments.push_back(file);
  return arguments;
}

}  // namespace Norvi
