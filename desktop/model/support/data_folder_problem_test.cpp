#include "desktop/model/support/data_folder_problem.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kit/core/testing.h"

namespace app {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A data folder made before the app ever ran (a preferences file put there
// by hand) is refused at start; the window offers to move it aside or to
// use it, and either way nothing the user had is lost.
TEST(DataFolderProblem, AFolderWithForeignFilesIsMovedAsideOrUsedAndNothingIsLost) {
  for (auto choice : {DataFolderProblem::Choice::moveAside, DataFolderProblem::Choice::useIt}) {
    kit::testing::TempDir dir;
    const fs::path group = dir.path() / "corvane" / "group";
    fs::create_directories(group);
    std::ofstream(group / "preferences.json") << "{\"mine\": true}";
    auto refused = kit::AppGroupRoot::open(group);
    ASSERT_FALSE(refused.ok());

    DataFolderProblem problem(group, refused.error());
    EXPECT_TRUE(problem.canUse());
    EXPECT_TRUE(problem.message().contains(QString::fromStdString(group.string())));
    EXPECT_TRUE(problem.message().contains(QStringLiteral("Move the folder aside")));
    auto opened = problem.resolve(choice);
    ASSERT_TRUE(opened.ok()) << opened.error().description;
    EXPECT_EQ(opened->path(), group);
    EXPECT_TRUE(kit::AppGroupRoot::open(group).ok());  // the next start opens it as ever
    if (choice == DataFolderProblem::Choice::moveAside) {
      EXPECT_EQ(read(dir.path() / "corvane" / "group.moved-1" / "preferences.json"), "{\"mine\": true}");
      EXPECT_FALSE(fs::exists(group / "preferences.json"));
    } else {
      EXPECT_EQ(read(group / "preferences.json"), "{\"mine\": true}");
    }
  }
}

// A folder that is not one (here a link) cannot be used, only moved aside;
// a second folder moved aside takes the next free name.
TEST(DataFolderProblem, WhatCannotBeUsedIsOnlyMovedAsideToAFreeName) {
  kit::testing::TempDir dir;
  const fs::path group = dir.path() / "group";
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directories(dir.path() / "group.moved-1");
  fs::create_directory_symlink(dir.path() / "elsewhere", group);
  auto refused = kit::AppGroupRoot::open(group);
  ASSERT_FALSE(refused.ok());

  DataFolderProblem problem(group, refused.error());
  EXPECT_FALSE(problem.canUse());
  EXPECT_TRUE(problem.message().contains(QStringLiteral("symbolic link")));
  EXPECT_FALSE(problem.resolve(DataFolderProblem::Choice::useIt).ok());
  EXPECT_TRUE(problem.message().contains(QStringLiteral("That did not work")));
  auto opened = problem.resolve(DataFolderProblem::Choice::moveAside);
  ASSERT_TRUE(opened.ok()) << opened.error().description;
  EXPECT_TRUE(fs::is_symlink(dir.path() / "group.moved-2"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "elsewhere"));
  EXPECT_FALSE(problem.message().contains(QStringLiteral("That did not work")));
}

}  // namespace
}  // namespace app
