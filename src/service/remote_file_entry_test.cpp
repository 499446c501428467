#include "service/remote_file_entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace Norvi {
namespace {

using web::json::value;

value Parse(const std::string& text) { return value::parse(text); }

// Throws when parse succeeds; otherwise the message of the JSON exception.
std::string FailureOf(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const web::json::json_exception& e) {
    return e.what();
  }
  return "no failure";
}

const char kFile[] =
    R"({"type":"private","fileId":12,"parentId":3,"name":"a.txt","size":5,"path":"/p","fullPath":"/p/a.txt",)"
    R"("version":4,"folder":false,"fileCount":0,"md5":"0123456789abcdef0123456789abcdef"})";
const char kFolder[] =
    R"({"type":"private","fileId":3,"parentId":1,"name":"docs","size":0,"path":"/","fullPath":"/docs",)"
    R"("version":1,"folder":true,"fileCount":7})";

TEST(RemoteFileEntryTest, FileInfoReadsEveryKey) {
  RemoteFileEntry file = ParseFileInfo(Parse(kFile));
  EXPECT_EQ(file.type, u"private");
  EXPECT_EQ(file.fileId, 12);
  EXPECT_EQ(file.parentId, 3);
  EXPECT_EQ(file.name, u"a.txt");
  EXPECT_EQ(file.size, 5);
  EXPECT_EQ(file.path, u"/p");
  EXPECT_EQ(file.fullPath, u"/p/a.txt");
  EXPECT_EQ(file.version, 4);
  EXPECT_FALSE(file.folder);
  EXPECT_EQ(file.md5, u"0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(file.dto.empty());

  RemoteFileEntry folder = ParseFileInfo(Parse(kFolder));
  EXPECT_TRUE(folder.folder);
  EXPECT_EQ(folder.fileCount, 7u);
  EXPECT_TRUE(folder.md5.empty());
}

TEST(RemoteFileEntryTest, NumbersInFloatingPointFormAreTruncated) {
  value data = Parse(kFile);
  data["size"] = value::number(1048576.9);
  data["fileId"] = value::number(-2.7);
  RemoteFileEntry entry = ParseFileInfo(data);
  EXPECT_EQ(entry.size, 1048576);
  EXPECT_EQ(entry.fileId, -2);
  data["size"] = value::number(1e300);
  EXPECT_THROW(ParseFileInfo(data), web::json::json_exception);
}

TEST(RemoteFileEntryTest, MissingOrMistypedKeysFailWithTheirType) {
  struct Case {
    const char* base;
    const char* key;
    std::optional<value> replacement;  // none: the key is removed
    const char* message;
  } cases[] = {
      {kFile, "md5", std::nullopt, "not a string"},
      {kFolder, "fileCount", std::nullopt, "not a number"},
      {kFile, "fileCount", std::nullopt, "not a number"},
      {kFile, "folder", value::string("false"), "not a boolean"},
      {kFile, "name", value::null(), "not a string"},
      {kFile, "fileId", value::string("12"), "not a number"},
      {kFile, "type", value::number(1), "not a string"},
  };
  for (const auto& c : cases) {
    value data = Parse(c.base);
    if (c.replacement) {
      data[c.key] = *c.replacement;
    } else {
      data.erase(c.key);
    }
    EXPECT_EQ(FailureOf([&] { ParseFileInfo(data); }), c.message) << c.key;
  }
  EXPECT_EQ(FailureOf([] { ParseFileInfo(value::array()); }), "not an object");
  EXPECT_EQ(FailureOf([] { ParseFileInfo(value::null()); }), "not an object");
}

TEST(RemoteFileEntryTest, FolderEntryKeepsTheDataAsCompactJson) {
  RemoteFileEntry entry = ParseFolderEntry(Parse(R"({"type":"t","fileId":9,"parentId":1,"name":"n","size":0,)"
                                                 R"("path":"/","fullPath":"/n","folder":true,"zeta":[1]})"));
  EXPECT_EQ(entry.fileId, 9);
  EXPECT_TRUE(entry.folder);
  EXPECT_EQ(entry.version, 0);
  EXPECT_EQ(entry.fileCount, 0u);
  EXPECT_TRUE(entry.md5.empty());
  EXPECT_EQ(entry.dto,
            uR"({"fileId":9,"folder":true,"fullPath":"/n","name":"n","parentId":1,"path":"/","size":0,"type":"t","zeta":[1]})");
}

TEST(RemoteFileEntryTest, FileListTakesMd5OnlyWhenItIsText) {
  auto element = [](const char* md5) {
    return std::string(R"({"type":"t","fileId":1,"parentId":1,"name":"n","size":1,"path":"/","fullPath":"/n",)"
                       R"("folder":false)") +
           md5 + "}";
  };
  auto list = ParseFileList(
      Parse("{\"files\":[" + element(",\"md5\":\"abc\"") + "," + element(",\"md5\":5") + "," +
            element(",\"md5\":null") + "," + element("") + "]}"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].md5, u"abc");
  for (size_t i = 1; i < list.size(); ++i) EXPECT_TRUE(list[i].md5.empty()) << i;
  EXPECT_TRUE(list[0].dto.empty());

  EXPECT_TRUE(ParseFileList(Parse(R"({"files":[]})")).empty());
  EXPECT_EQ(FailureOf([] { ParseFileList(Parse("{}")); }), "not an array");
  std::string withoutPath = element("");
  withoutPath.replace(withoutPath.find(R"("path":"/",)"), 11, "");
  EXPECT_EQ(FailureOf([&] { ParseFileList(Parse("{\"files\":[" + element("") + "," + withoutPath + "]}")); }),
            "not a string");
}

TEST(RemoteFileEntryTest, UploadedEntryReadsItsKeysAndDto) {
  RemoteFileEntry entry = ParseFileEntry(
      Parse(R"({"type":"t","fileId":5,"parentId":2,"name":"f","size":3,"fullPath":"/f","folder":false,"md5":"m"})"));
  EXPECT_EQ(entry.fileId, 5);
  EXPECT_EQ(entry.size, 3);
  EXPECT_EQ(entry.fullPath, u"/f");
  EXPECT_TRUE(entry.path.empty());
  EXPECT_TRUE(entry.md5.empty());
  EXPECT_EQ(entry.dto, uR"({"fileId":5,"folder":false,"fullPath":"/f","md5":"m","name":"f","parentId":2,"size":3,"type":"t"})");
  EXPECT_EQ(FailureOf([] { ParseFileEntry(Parse(R"({"type":"t","fileId":5,"parentId":2,"name":"f","size":3,"folder":false})")); }),
            "not a string");
}

}  // namespace
}  // namespace Norvi
