#include "platform/linux/mime_apps.h"

#include <gtest/gtest.h>

#include "platform/linux/mime_type.h"
#include "support/desktop_testing.h"

namespace Norvi {
namespace {

using testing::WriteFile;

class MimeAppsTest : public ::testing::Test {
 protected:
  std::string DefaultId(const std::string& type) {
    auto entry = DefaultApplicationForType(type, xdg.dirs);
    return entry ? entry->name : "";
  }
  void List(const std::string& folder, const std::string& text) { WriteFile(xdg.File(folder), text); }

  testing::XdgFixture xdg;
};

TEST_F(MimeAppsTest, ListsAreReadInTheStandardOrder) {
  xdg.dirs.desktops = {"gnome", "kde"};
  EXPECT_EQ(MimeAppsListFiles(xdg.dirs),
            (std::vector<std::string>{
                xdg.File("config/gnome-mimeapps.list"), xdg.File("config/kde-mimeapps.list"),
                xdg.File("config/mimeapps.list"), xdg.File("config-dir/gnome-mimeapps.list"),
                xdg.File("config-dir/kde-mimeapps.list"), xdg.File("config-dir/mimeapps.list"),
                xdg.File("data/applications/gnome-mimeapps.list"), xdg.File("data/applications/kde-mimeapps.list"),
                xdg.File("data/applications/mimeapps.list"), xdg.File("data-dir/applications/gnome-mimeapps.list"),
                xdg.File("data-dir/applications/kde-mimeapps.list"), xdg.File("data-dir/applications/mimeapps.list")}));
}

// Each row adds one list on top of the earlier ones; the stronger list wins.
TEST_F(MimeAppsTest, StrongerListsWin) {
  for (const char* id : {"a.desktop", "b.desktop", "c.desktop", "d.desktop", "e.desktop", "f.desktop"}) {
    xdg.AddApp(id, "prog %f");
  }
  xdg.dirs.desktops = {"gnome"};
  struct Step {
    const char* list;
    const char* id;
    const char* expected;
  } steps[] = {
      {"data-dir/applications/mimeapps.list", "f.desktop", "f.desktop"},
      {"data/applications/mimeapps.list", "e.desktop", "e.desktop"},
      {"config-dir/mimeapps.list", "d.desktop", "d.desktop"},
      {"config-dir/gnome-mimeapps.list", "c.desktop", "c.desktop"},
      {"config/mimeapps.list", "b.desktop", "b.desktop"},
      {"config/gnome-mimeapps.list", "a.desktop", "a.desktop"},
  };
  for (const auto& step : steps) {
    List(step.list, std::string("[Default Applications]\ntext/x-t=missing.desktop;") + step.id + ";\n");
    EXPECT_EQ(DefaultId("text/x-t"), step.expected) << step.list;
  }
}

TEST_F(MimeAppsTest, DefaultsThenAddedThenInstalledEntries) {
  xdg.AddApp("listed.desktop", "prog %f", "MimeType=text/x-t;\n");
  xdg.AddApp("other.desktop", "prog %f", "MimeType=text/x-u;\n");
  // Only the entry that names the type.
  EXPECT_EQ(DefaultId("text/x-t"), "listed.desktop");
  EXPECT_EQ(DefaultId("text/x-none"), "");

  // An added association comes before the installed entries.
  xdg.AddApp("added.desktop", "prog %f");
  List("data-dir/applications/mimeapps.list", "[Added Associations]\ntext/x-t=added.desktop;\n");
  EXPECT_EQ(DefaultId("text/x-t"), "added.desktop");

  // A stronger list removes it and the installed entry again; the default
  // of a weaker list still counts.
  List("config/mimeapps.list", "[Removed Associations]\ntext/x-t=added.desktop;listed.desktop;\n");
  EXPECT_EQ(DefaultId("text/x-t"), "");
  List("config-dir/mimeapps.list", "[Default Applications]\ntext/x-t=other.desktop\n");
  EXPECT_EQ(DefaultId("text/x-t"), "other.desktop");
}

TEST_F(MimeAppsTest, DesktopIdsFindEntriesInSubfoldersAndTheFirstFolderDecides) {
  xdg.AddApp("vendor/tool.desktop", "prog %f", "MimeType=text/x-t;\n", "data-dir/applications");
  EXPECT_EQ(FindDesktopEntry("vendor-tool.desktop", xdg.dirs)->path, xdg.File("data-dir/applications/vendor/tool.desktop"));
  xdg.AddApp("org/gnome-x/y.desktop", "prog %f", "", "data-dir/applications");
  EXPECT_EQ(FindDesktopEntry("org-gnome-x-y.desktop", xdg.dirs)->path,
            xdg.File("data-dir/applications/org/gnome-x/y.desktop"));
  EXPECT_FALSE(FindDesktopEntry("org-gnome-x-z.desktop", xdg.dirs));
  List("config/mimeapps.list", "[Default Applications]\ntext/x-t=vendor-tool.desktop\n");
  EXPECT_EQ(DefaultApplicationForType("text/x-t", xdg.dirs)->path,
            xdg.File("data-dir/applications/vendor/tool.desktop"));

  // The same ID, hidden in the stronger folder, hides it everywhere.
  xdg.AddApp("vendor-tool.desktop", "prog %f", "Hidden=true\n");
  EXPECT_FALSE(FindDesktopEntry("vendor-tool.desktop", xdg.dirs));
  EXPECT_FALSE(DefaultApplicationForType("text/x-t", xdg.dirs));
}

TEST_F(MimeAppsTest, UnusableEntriesAreSkipped) {
  xdg.AddApp("noexec.desktop", "", "MimeType=text/x-t;\n");
  xdg.AddApp("link.desktop", "prog", "MimeType=text/x-t;\n");
  WriteFile(xdg.File("data/applications/link.desktop"), "[Desktop Entry]\nType=Link\nURL=x\nMimeType=text/x-t;\n");
  xdg.AddApp("tryexec.desktop", "prog %f", "TryExec=/nonexistent/prog\nMimeType=text/x-t;\n");
  xdg.AddApp("z-good.desktop", "prog %f", "MimeType=text/x-t;\n");
  EXPECT_EQ(DefaultId("text/x-t"), "z-good.desktop");
}

TEST_F(MimeAppsTest, TypesWithoutApplicationFallBackToParents) {
  WriteFile(xdg.File("data/mime/subclasses"), "text/x-child text/x-parent\n");
  xdg.AddApp("parent.desktop", "prog %f", "MimeType=text/x-parent;\n");
  xdg.AddApp("plain.desktop", "prog %f", "MimeType=text/plain;\n");
  MimeDatabase mime(xdg.dirs);
  EXPECT_EQ(DefaultApplication("text/x-child", mime, xdg.dirs)->name, "parent.desktop");
  EXPECT_EQ(DefaultApplication("text/x-other", mime, xdg.dirs)->name, "plain.desktop");
  EXPECT_FALSE(DefaultApplication("application/x-other", mime, xdg.dirs));
}

}  // namespace
}  // namespace Norvi
