#include "service/disk_api_client.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/standin_fixture.h"

namespace Norvi {
namespace {

using web::json::value;

class DiskApiClientTest : public test::StandinTest {
 protected:
  // Seeds entries under the root folder; gives the ids in order.
  std::vector<int64_t> Seed(const std::string& entries) {
    const value seeded = standin_->Seed(1, entries);
    std::vector<int64_t> ids;
    for (const auto& entry : seeded.as_array()) ids.push_back(entry.at("id").as_number().to_int64());
    return ids;
  }
  std::string Body(const std::string& path) { return LastRequest(path)["body"].as_string(); }
};

TEST_F(DiskApiClientTest, FileInfoSendsShareIdOnlyWhenPositive) {
  int64_t id = Seed(R"([{"name":"a.txt","content":"hello"}])")[0];
  auto service = MakeService();
  // Zero and a negative id both leave "shareId" out; 5 puts it before "lang", which
  // HttpService::GetRequest appends last.
  struct Case {
    int64_t shareId;
    std::string query;
  } cases[] = {
      {0, "fileid=" + std::to_string(id) + "&type=private&lang=zh"},
      {-3, "fileid=" + std::to_string(id) + "&type=private&lang=zh"},
      {5, "fileid=" + std::to_string(id) + "&type=private&shareId=5&lang=zh"},
  };
  for (const auto& c : cases) {
    RemoteFileEntry entry = DiskApiClient(service).GetFileInfo(id, u"private", c.shareId).get();
    EXPECT_EQ(LastRequest("/nv/java/sc/file/info")["query"].as_string(), c.query);
    EXPECT_EQ(entry.fileId, id);
    EXPECT_EQ(entry.name, u"a.txt");
    EXPECT_EQ(entry.size, 5);
    EXPECT_EQ(entry.md5, u"5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(entry.type, u"private");
    EXPECT_FALSE(entry.folder);
  }
  // One entry was seeded, and 999 is not its id. CheckReply throws for a status code other than
  // "OK" inside the task's continuation, and get() rethrows that exception here.
  try {
    DiskApiClient(service).GetFileInfo(999, u"private", 0).get();
    FAIL();
  } catch (const ServiceException& e) {
    EXPECT_EQ(e.Code(), u"errorFileNotExist");
  }
}

TEST_F(DiskApiClientTest, ListFilesPostsThePageAndParsesIt) {
  // The seed yields six entries: f1.txt to f5.txt, then the folder. Skipping 1 with a maximum of 2
  // therefore gives f2.txt and f3.txt.
  Seed(R"([{"name":"f{n}.txt","count":5,"content":"x"},{"name":"sub","folder":true}])");
  auto list = DiskApiClient(MakeService()).ListFiles(u"private", 1, 2, 1).get();
  EXPECT_EQ(Body("/nv/java/sc/files"), R"({"data":{"folderId":1,"max":2,"skip":1,"type":"private"},"lang":"zh"})");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, u"f2.txt");
  EXPECT_EQ(list[1].name, u"f3.txt");
  EXPECT_EQ(list[1].md5, u"9dd4e461268c8034f5c8564e155c67a6");
  // Skipping 5 passes all the files; a maximum of 10 exceeds what is left, so the page holds just
  // the folder.
  auto tail = DiskApiClient(MakeService()).ListFiles(u"private", 1, 10, 5).get();
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_TRUE(tail[0].folder);
  EXPECT_TRUE(tail[0].md5.empty());
}

TEST_F(DiskApiClientTest, CreateFolderSendsOnlyTheOptionsThatAreSet) {
  CreateFolderRequest plain;
  plain.type = u"private";
  plain.parentId = 1;
  plain.name = u"docs";
  CreateFolderRequest shared = plain;
  shared.name = u"shared";
  shared.ignoreSame = true;
  shared.shareId = 7;
  // Set options go out even when false or negative: presence decides here, so shareId -2 is sent,
  // whereas GetFileInfo would drop it.
  CreateFolderRequest every = plain;
  every.name = u"every";
  every.autoRename = false;
  every.ignoreSame = false;
  // The largest uint64_t, above the int64_t maximum of 9223372036854775807; a trip through a
  // signed integer or a double would change the digits in the body.
  every.maxSize = uint64_t{18446744073709551615u};
  every.shareId = -2;
  struct Case {
    const CreateFolderRequest* request;
    std::string body;
  } cases[] = {
      {&plain, R"({"data":{"name":"docs","parentId":1,"type":"private"}})"},
      {&shared, R"({"data":{"ignoreSame":true,"name":"shared","parentId":1,"shareId":7,"type":"private"}})"},
      {&every, R"({"data":{"autoRename":false,"ignoreSame":false,"maxSize":18446744073709551615,"name":"every",)"
               R"("parentId":1,"shareId":-2,"type":"private"}})"},
  };
  auto service = MakeService();
  for (const auto& c : cases) {
    RemoteFileEntry entry = DiskApiClient(service).CreateFolder(*c.request).get();
    value request = LastRequest("/nv/java/sc/folders");
    EXPECT_EQ(request["method"].as_string(), "POST");
    EXPECT_EQ(request["body"].as_string(), c.body);
    EXPECT_TRUE(entry.folder);
    EXPECT_EQ(entry.name, c.request->name);
    EXPECT_EQ(entry.version, 0);
    EXPECT_EQ(entry.fileCount, 0u);
    value stored = standin_->Control("GET", "/__standin/entry?id=" + std::to_string(entry.fileId));
    EXPECT_EQ(stored["fullPath"].as_string(), "/" + Utf16ToUtf8(c.request->name));
    // The entry's dto is itself JSON text and must carry the same id as the parsed field.
    EXPECT_EQ(value::parse(Utf16ToUtf8(entry.dto))["fileId"].as_number().to_int64(), entry.fileId);
  }
}

TEST_F(DiskApiClientTest, FlagCallsSendTheirFormAndAreTrueOnlyForNullData) {
  int64_t id = Seed(R"([{"name":"e.txt","content":"e"}])")[0];
  std::string ids = std::to_string(id);
  auto service = MakeService();
  // The order of the cases matters: the insert makes the first get false, and the delete makes the
  // same get true again.
  struct Case {
    std::function<pplx::task<bool>(DiskApiClient&)> call;
    std::string method, path, wire;  // wire: the body, or the query for GET
    bool result;
  } cases[] = {
      {[&](DiskApiClient& c) { return c.InsertLocalInteraction(u"private", id, 1); }, "POST",
       "/nv/java/sc/local/interaction/insert", R"({"data":{"editType":1,"fileId":)" + ids + R"(,"fileType":"private"}})",
       true},
      {[&](DiskApiClient& c) { return c.GetLocalInteraction(id); }, "POST", "/nv/java/sc/local/interaction/get",
       R"({"data":{"fileId":)" + ids + "}}", false},  // the record is there
      {[&](DiskApiClient& c) { return c.DeleteLocalInteraction(id); }, "GET", "/nv/java/sc/local/interaction/delete",
       "fileId=" + ids, true},
      {[&](DiskApiClient& c) { return c.GetLocalInteraction(id); }, "POST", "/nv/java/sc/local/interaction/get",
       R"({"data":{"fileId":)" + ids + "}}", true},
      {[&](DiskApiClient& c) { return c.LockFile(u"private", id); }, "POST", "/nv/java/sc/lock/file",
       R"({"data":{"fileId":)" + ids + R"(,"type":"private"}})", true},
      {[&](DiskApiClient& c) { return c.UnlockFile(u"private", id); }, "POST", "/nv/java/sc/unlock/file",
       R"({"data":{"fileId":)" + ids + R"(,"type":"private"}})", true},
  };
  for (const auto& c : cases) {
    DiskApiClient client(service);
    EXPECT_EQ(c.call(client).get(), c.result) << c.path;
    value request = LastRequest(c.path);
    EXPECT_EQ(request["method"].as_string(), c.method);
    EXPECT_EQ(c.method == "GET" ? request["query"].as_string() : request["body"].as_string(), c.wire);
  }
  // Any data but null, an empty object included, is false; no data is true.
  Fault(R"([{"path":"/nv/java/sc/lock/file","envelope":{"statusCode":"OK","data":{}}},)"
        R"({"path":"/nv/java/sc/lock/file","nth":2,"envelope":{"statusCode":"OK"}}])");
  // The two faults are told apart by call count: the first lock gets the empty object, the second
  // an envelope without "data", which CheckReply turns into null.
  EXPECT_FALSE(DiskApiClient(service).LockFile(u"private", id).get());
  EXPECT_TRUE(DiskApiClient(service).LockFile(u"private", id).get());
}

// The test keeps no handle to the client or its service past the inner block, so the pending task
// must hold whatever it still needs.
TEST_F(DiskApiClientTest, TasksOutliveTheirClient) {
  pplx::task<RemoteFileEntry> pending;
  {
    DiskApiClient client(MakeService());
    pending = client.GetFileInfo(1, u"private", 0);
  }
  // Id 1 is the root folder, which exists without seeding.
  EXPECT_TRUE(pending.get().folder);
}

}  // namespace
}  // namespace Norvi
