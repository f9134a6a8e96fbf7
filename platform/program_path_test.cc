#include "platform/program_path.h"

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/component.h"

namespace korvelin {
namespace {

// `path` with "/" as this platform's separator.
std::string Native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = kPathDelim;
  }
  return path;
}

TEST(ProgramPath, FolderFileNameAndExtension) {
  EXPECT_EQ(FolderOf(Native("/usr/bin/korvelin")), Native("/usr/bin/"));
  EXPECT_EQ(FolderOf(Native("/korvelin")), Native("/"));
  EXPECT_EQ(FolderOf(Native("/a//b")), Native("/a/"));
  EXPECT_EQ(FolderOf("korvelin"), "");
  EXPECT_EQ(FileNameOf(Native("/usr/bin/korvelin")), "korvelin");
  EXPECT_EQ(ChangeFileExt(Native("/opt/k/korvelin"), ".LOG"), Native("/opt/k/korvelin.LOG"));
  EXPECT_EQ(ChangeFileExt(Native("/opt/k/korvelin.bin"), ".LOG"), Native("/opt/k/korvelin.LOG"));
  EXPECT_EQ(ChangeFileExt(Native("/opt/k.d/korvelin"), ".LOG"), Native("/opt/k.d/korvelin.LOG"));
  if (std::string_view(kPathDelimiters).find(':') != std::string_view::npos) {
    // A drive is a folder part of its own.
    EXPECT_EQ(FolderOf("C:\\korvelin.exe"), "C:\\");
    EXPECT_EQ(FolderOf("C:korvelin.exe"), "C:");
    EXPECT_EQ(FileNameOf("C:korvelin.exe"), "korvelin.exe");
    EXPECT_EQ(ChangeFileExt("C:korvelin", ".LOG"), "C:korvelin.LOG");
    EXPECT_EQ(ChangeFileExt("C:\\k.d\\korvelin.exe", ".LOG"), "C:\\k.d\\korvelin.LOG");
  }
  std::string self = ProgramPath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(FolderOf(self).back(), kPathDelim);
  EXPECT_TRUE(FileNameOf(self).starts_with("platform_tests")) << self;
}

TEST(ProgramPath, StartPathIsMadeAbsoluteAgainstTheWorkingFolder) {
  EXPECT_EQ(AbsolutePath("/usr/bin/korvelin", "/opt/nightly"), "/usr/bin/korvelin");
  EXPECT_EQ(AbsolutePath("./korvelin", "/opt/nightly"), "/opt/nightly/./korvelin");
  EXPECT_EQ(AbsolutePath("../b/korvelin", "/opt/a/"), "/opt/a/../b/korvelin");
  EXPECT_EQ(AbsolutePath("korvelin", "/"), "/korvelin");
}

TEST(FailureReport, TextFollowsThePicture) {
  EXPECT_EQ(FailureReportText("EInOutError", "korvelin", 0x1A2B, "File not found"),
            "Exception EInOutError in module korvelin at 00001A2B.\nFile not found.\n");
  EXPECT_EQ(FailureReportText("Exception", "k", 0, "Ends with a stop."),
            "Exception Exception in module k at 00000000.\nEnds with a stop.\n");
  EXPECT_EQ(FailureReportText("Exception", "k", 0, ""),
            "Exception Exception in module k at 00000000.\n\n");
  EXPECT_EQ(FailureReportText("E", "k", 0, std::string(5000, 'x')).size(), 1023u);
}

TEST(Component, OwnerFreesWhatItOwns) {
  int freed = 0;
  struct Counted : TComponent {
    Counted(TComponent* owner, int& freed) : TComponent(owner), freed_(freed) {}
    ~Counted() override { ++freed_; }
    int& freed_;
  };
  {
    TComponent owner(nullptr);
    new Counted(&owner, freed);
    auto* early = new Counted(&owner, freed);
    EXPECT_EQ(owner.ComponentCount(), 2);
    delete early;  // leaves its owner's list
    EXPECT_EQ(owner.ComponentCount(), 1);
    EXPECT_EQ(freed, 1);
  }
  EXPECT_EQ(freed, 2);
}

}  // namespace
}  // namespace korvelin
