// The program that opens a file on this desktop, as the file manager would
// choose it: the file's MIME type, the default application of that type (or
// of a parent type), its Exec line expanded for the file and its program
// found through PATH.
//
// Read here, not through GIO (g_app_info_get_default_for_type): GIO would
// bring GLib, GObject and GIO into the addon and their -dev packages into
// the build, and it caches the desktop folders per process behind file
// monitors that only a running GLib main loop refreshes, which Node never
// runs, so a long-lived client would keep stale associations. The formats
// (globs2, magic, mimeapps.list, desktop entries) are small and fully
// documented; the tests hold the results to GIO's on this machine.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/xdg_dirs.h"

namespace Norvi {

struct Association {
  enum class Status { kFound, kNoAssociation, kRefusedExecutable, kUnusable, kUnreadable };
  Status status = Status::kUnusable;
  std::string mimeType;
  std::string program;                 // canonical path of arguments[0], with kFound
  std::vector<std::string> arguments;  // with kFound
  std::string message;                 // why, when not kFound
};

// `searchPath` is the PATH that resolves the Exec program.
Association FindAssociation(const std::string& file, const XdgDirs& dirs, const std::string& searchPath);

}  // namespace Norvi
