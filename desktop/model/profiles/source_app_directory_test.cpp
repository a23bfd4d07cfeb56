#include "desktop/model/profiles/source_app_directory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kit/core/testing.h"

namespace app {
namespace {

// Desktop entries in a user folder and a system folder, over programs in
// a folder of their own (one reached through a link, as /usr/bin/firefox
// points into /usr/lib).
struct Desktop {
  kit::testing::TempDir root;
  std::filesystem::path user = root.path() / "user";
  std::filesystem::path system = root.path() / "system";
  std::filesystem::path bin = root.path() / "bin";
  Desktop() {
    std::filesystem::create_directories(user / "applications");
    std::filesystem::create_directories(system / "applications" / "vendor");
    std::filesystem::create_directories(bin / "lib");
    program("lib/browser-real");
    std::filesystem::create_symlink(bin / "lib" / "browser-real", bin / "browser");
    program("editor");
    program("hidden-tool");
  }
  void program(const std::string& name) { std::ofstream(bin / name) << "#!/bin/sh\n"; }
  void entry(const std::filesystem::path& dir, const std::string& file, const std::string& text) {
    std::ofstream(dir / "applications" / file) << text;
  }
  SourceAppDirectory directory() { return SourceAppDirectory({user, system}); }
};

TEST(SourceAppDirectory, NamesAndIconsComeFromTheDesktopEntryOfTheProgram) {
  Desktop d;
  d.entry(d.system, "browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Web Browser\nName[de]=Netz\nIcon=web-browser\nExec=\"" +
              (d.bin / "browser").string() + "\" %u\n[Desktop Action new]\nName=New Window\n");
  d.entry(d.system, "vendor/editor.desktop",
          "# comment\n[Desktop Entry]\nType=Application\nName=Text Editor\nIcon=/opt/editor.png\nExec=" +
              (d.bin / "editor").string() + " %F\n");
  d.entry(d.system, "tool.desktop",
          "[Desktop Entry]\nType=Application\nName=Tool\nNoDisplay=true\nExec=" + (d.bin / "hidden-tool").string() + "\n");
  d.entry(d.system, "gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nExec=/no/such/program\n");
  // The user's own copy of an entry hides the system's.
  d.entry(d.user, "browser.desktop",
          "[Desktop Entry]\nType=Application\nName=My Browser\nIcon=my-browser\nExec=" + (d.bin / "browser").string() + "\n");
  auto directory = d.directory();

  // The process runs the link's target; the entry names the link.
  const auto browser = directory.presentation("", (d.bin / "lib" / "browser-real").string());
  EXPECT_EQ(browser.displayName, "My Browser");
  EXPECT_EQ(browser.icon, "my-browser");
  EXPECT_EQ(browser.detail, (d.bin / "lib" / "browser-real").string());
  ASSERT_TRUE(browser.ruleKey());
  EXPECT_EQ(browser.ruleKey()->bundlePath, (d.bin / "lib" / "browser-real").string());
  EXPECT_FALSE(browser.ruleKey()->bundleIdentifier);

  EXPECT_EQ(directory.presentation("", (d.bin / "editor").string()).icon, "/opt/editor.png");
  // No entry (a hidden one does not count): the file name.
  const auto tool = directory.presentation("", (d.bin / "hidden-tool").string());
  EXPECT_EQ(tool.displayName, "hidden-tool");
  EXPECT_TRUE(tool.icon.empty());

  std::vector<std::string> names;
  for (const auto& app : directory.installedApplications()) names.push_back(app.name);
  EXPECT_EQ(names, (std::vector<std::string>{"My Browser", "Text Editor"}));
  // The program a rule made from the list names: the link's target.
  EXPECT_EQ(directory.installedApplications().front().program,
            std::filesystem::canonical(d.bin / "lib" / "browser-real"));
}

TEST(SourceAppDirectory, UnknownSourcesAndTheCacheLimit) {
  Desktop d;
  auto directory = d.directory();
  const auto unknown = directory.presentation("", "");
  EXPECT_TRUE(unknown.isUnknown());
  EXPECT_EQ(unknown.displayName, "Unknown app");
  EXPECT_EQ(unknown.iconKey(), "unknown");
  EXPECT_FALSE(unknown.ruleKey());
  // An identifier alone is the rule key; both parts show in the detail.
  const auto both = directory.presentation("org.example.App", "/opt/app/run");
  EXPECT_EQ(both.detail, "org.example.App\n/opt/app/run");

  // The same pair once; a full cache starts over with the new pair.
  EXPECT_EQ(directory.cachedCount(), 2u);
  directory.presentation("org.example.App", "/opt/app/run");
  EXPECT_EQ(directory.cachedCount(), 2u);
  for (std::size_t i = directory.cachedCount(); i < SourceAppDirectory::kLimit; ++i)
    directory.presentation("", "/bin/p" + std::to_string(i));
  EXPECT_EQ(directory.cachedCount(), SourceAppDirectory::kLimit);
  directory.presentation("", "/bin/one-more");
  EXPECT_EQ(directory.cachedCount(), 1u);
}

TEST(SourceAppDirectory, ReadsOnlyTheDesktopEntryGroup) {
  EXPECT_FALSE(parse_desktop_entry("Name=Loose\n"));
  auto link = parse_desktop_entry("[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.com\n");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->hidden);
  auto entry = parse_desktop_entry("[Desktop Entry]\nType=Application\nName = Spaced \nHidden=true\nExec=x\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Spaced");
  EXPECT_TRUE(entry->hidden);
}

}  // namespace
}  // namespace app
