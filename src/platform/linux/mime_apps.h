// The default application of a MIME type from the XDG mimeapps lists
// (freedesktop.org mimeapps.list format, version 1.0.1).
//
// Lists, strongest first: for each of $XDG_CONFIG_HOME, $XDG_CONFIG_DIRS,
// $XDG_DATA_HOME/applications and $XDG_DATA_DIRS/applications, the
// per-desktop `<desktop>-mimeapps.list` of each $XDG_CURRENT_DESKTOP
// entry, then `mimeapps.list`. The first installed desktop ID of a
// [Default Applications] entry wins; failing that, the first of the
// [Added Associations] not removed by a stronger or the same list; failing
// that, the first installed entry whose MimeType= names the type, in data
// directory order, unless a list removed it. A type without an application
// tries its parent types (text/x-csrc falls back to text/plain).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop_entry.h"
#include "platform/linux/xdg_dirs.h"

namespace Norvi {

class MimeDatabase;

// The mimeapps.list files in the order they are consulted.
std::vector<std::string> MimeAppsListFiles(const XdgDirs& dirs);

// The installed desktop entry of a desktop ID ("org.gnome.gedit.desktop",
// "kde-foo.desktop" also found as kde/foo.desktop), first data directory
// first; nullopt when none is installed, hidden, or lacks an Exec line.
std::optional<DesktopEntry> FindDesktopEntry(const std::string& desktopId, const XdgDirs& dirs);

// The type's own application only, no parent types.
std::optional<DesktopEntry> DefaultApplicationForType(const std::string& mimeType, const XdgDirs& dirs);

// The type's application or that of its nearest parent type.
std::optional<DesktopEntry> DefaultApplication(const std::string& mimeType, const MimeDatabase& mime,
                                               const XdgDirs& dirs);

}  // namespace Norvi
