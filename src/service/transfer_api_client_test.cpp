#include "service/transfer_api_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include <boost/filesystem.hpp>
#include <cpprest/containerstream.h>

#include "support/openssl_md5.h"
#include "support/standin_fixture.h"

namespace Norvi {
namespace {

using web::json::value;

std::u16string U(const std::string& text) { return Utf8ToUtf16(text); }

concurrency::streams::istream StreamOf(const std::string& bytes) {
  return concurrency::streams::bytestream::open_istream<std::string>(bytes);
}

std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const web::json::json_exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(TransferParsersTest, QuickCheckNeedsTheConflictFlag) {
  QuickCheckResult full = ParseQuickCheckResult(value::parse(
      R"({"qmd5Conflict":true,"uploadId":"u1","storageNode":"n","uploadedSize":4194304.0,"expireTime":4294967297})"));
  EXPECT_EQ(full.qmd5Conflict, true);
  EXPECT_EQ(full.uploadId, u"u1");
  EXPECT_EQ(full.storageNode, u"n");
  EXPECT_EQ(full.uploadedSize, 4194304u);
  EXPECT_EQ(full.expireTime, 1);  // low 32 bits

  QuickCheckResult bare = ParseQuickCheckResult(value::parse(R"({"qmd5Conflict":false})"));
  EXPECT_EQ(bare.qmd5Conflict, false);
  EXPECT_FALSE(bare.uploadId || bare.storageNode || bare.uploadedSize || bare.expireTime);

  EXPECT_EQ(FailureOf([] { ParseQuickCheckResult(value::parse("{}")); }), "not a boolean");
  EXPECT_EQ(FailureOf([] { ParseQuickCheckResult(value::parse(R"({"qmd5Conflict":true,"uploadId":null})")); }),
            "not a string");
}

TEST(TransferParsersTest, UploadCheckReadsWhatIsPresent) {
  for (const char* empty : {"{}", "null", "[1]", "3"}) {
    UploadCheckResult result = ParseUploadCheckResult(value::parse(empty));
    EXPECT_FALSE(result.uploadId || result.expireTime || result.storageNode || result.uploadedSize || result.file)
        << empty;
  }
  UploadCheckResult open = ParseUploadCheckResult(value::parse(R"({"uploadId":"u","uploadedSize":8,"expireTime":-1})"));
  EXPECT_EQ(open.uploadId, u"u");
  EXPECT_EQ(open.uploadedSize, 8u);
  EXPECT_EQ(open.expireTime, -1);
  EXPECT_FALSE(open.file);

  UploadCheckResult known = ParseUploadCheckResult(value::parse(
      R"({"type":"t","fileId":4,"parentId":1,"name":"a","size":2,"fullPath":"/a","folder":false})"));
  ASSERT_TRUE(known.file);
  EXPECT_EQ(known.file->fileId, 4);
  EXPECT_FALSE(known.file->dto.empty());

  EXPECT_EQ(FailureOf([] { ParseUploadCheckResult(value::parse(R"({"fileId":4,"type":"t","parentId":1,"name":"a","size":2,"folder":false})")); }),
            "not a string");
  EXPECT_EQ(FailureOf([] { ParseUploadCheckResult(value::parse(R"({"uploadId":null})")); }), "not a string");
}

TEST(TransferParsersTest, SectionAndDownloadCheckNeedEveryKey) {
  SectionUploadResult section = ParseSectionResult(value::parse(R"({"uploadId":"u","uploadedSize":12})"));
  EXPECT_EQ(section.uploadId, u"u");
  EXPECT_EQ(section.uploadedSize, 12u);
  EXPECT_EQ(FailureOf([] { ParseSectionResult(value::parse(R"({"uploadId":"u"})")); }), "not a number");

  DownloadCheckResult download = ParseDownloadCheckResult(
      value::parse(R"({"name":"n","size":1048576.0,"md5":"m","url":"http://h/c"})"));
  EXPECT_EQ(download.size, 1048576);
  EXPECT_EQ(download.url, u"http://h/c");
  EXPECT_EQ(FailureOf([] { ParseDownloadCheckResult(value::parse(R"({"name":"n","size":1,"md5":"m"})")); }),
            "not a string");
  EXPECT_EQ(FailureOf([] { ParseDownloadCheckResult(value::null()); }), "not an object");
}

class TransferApiClientTest : public test::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    service_ = MakeService();
  }
  TransferApiClient Client() { return TransferApiClient(service_); }
  std::string Body(const std::string& path) { return LastRequest(path)["body"].as_string(); }
  int64_t SeedFile(const std::string& name, const std::string& content) {
    value reply = standin_->Control(
        "POST", "/__standin/seed",
        "{\"parentId\":1,\"entries\":[{\"name\":\"" + name + "\",\"content\":\"" + content + "\"}]}");
    return reply["entries"][0]["id"].as_number().to_int64();
  }

  // Runs a call for its request alone; the stand-in's verdict does not matter.
  template <typename T>
  static void Ignore(pplx::task<T> call) {
    call.then([](pplx::task<T> done) {
      try {
        done.get();
      } catch (...) {
      }
    }).wait();
  }

  std::shared_ptr<HttpService> service_;
};

TEST_F(TransferApiClientTest, JsonCallsSendSortedKeysAndOptionalsOnlyWhenSet) {
  QuickCheckRequest quick;
  quick.folderId = -5;
  quick.type = u"private";
  quick.name = u"q.bin";
  quick.size = uint64_t{9223372036854775808u};
  quick.qmd5 = u"00112233445566778899aabbccddeeff";
  QuickCheckRequest quickFull = quick;
  quickFull.shareId = 3;
  quickFull.uploadId = u"up";
  quickFull.autoRename = true;

  UploadCheckRequest check;
  check.type = u"private";
  check.folderId = 1;
  check.name = u"c.bin";
  check.size = 10;
  check.md5 = u"m";
  check.ignoreSame = true;

  NewEmptyFileRequest empty;
  empty.type = u"private";
  empty.folderId = 1;
  empty.name = u"e";
  NewEmptyFileRequest emptyNegative = empty;
  emptyNegative.shareId = -1;
  NewEmptyFileRequest emptyShared = empty;
  emptyShared.shareId = 7;

  UploadCompleteRequest complete;
  complete.type = u"private";
  complete.folderId = 1;
  complete.name = u"c.bin";
  complete.size = 10;
  complete.uploadId = u"";
  complete.lastModified = 1700000000000;
  UploadCompleteRequest completeFull = complete;
  completeFull.md5 = u"m";
  completeFull.qmd5 = u"q";
  completeFull.shareId = 2;

  DownloadCheckRequest download;
  download.fileId = 1;
  download.type = u"private";
  download.permission = u"Download";
  download.clientTime = 4294967295u;
  DownloadCheckRequest downloadShared = download;
  downloadShared.shareId = 9;

  struct Case {
    std::function<void()> call;
    std::string path, body;
  } cases[] = {
      {[&] { Ignore(Client().QuickCheck(quick)); }, "/quick/check",
       R"({"data":{"autoRename":false,"folderId":-5,"ignoreSame":false,"name":"q.bin",)"
       R"("qmd5":"00112233445566778899aabbccddeeff","size":9223372036854775808,"type":"private"}})"},
      {[&] { Ignore(Client().QuickCheck(quickFull)); }, "/quick/check",
       R"({"data":{"autoRename":true,"folderId":-5,"ignoreSame":false,"name":"q.bin",)"
       R"("qmd5":"00112233445566778899aabbccddeeff","shareId":3,"size":9223372036854775808,"type":"private",)"
       R"("uploadId":"up"}})"},
      {[&] { Ignore(Client().UploadCheck(check)); }, "/upload/check",
       R"({"data":{"autoRename":false,"folderId":1,"ignoreSame":true,"md5":"m","name":"c.bin","size":10,)"
       R"("type":"private"}})"},
      {[&] { Ignore(Client().NewEmptyFile(empty)); }, "/upload/newemptyfile",
       R"({"data":{"autoRename":false,"folderId":1,"name":"e","type":"private"}})"},
      {[&] { Ignore(Client().NewEmptyFile(emptyNegative)); }, "/upload/newemptyfile",
       R"({"data":{"autoRename":false,"folderId":1,"name":"e","type":"private"}})"},
      {[&] { Ignore(Client().NewEmptyFile(emptyShared)); }, "/upload/newemptyfile",
       R"({"data":{"autoRename":false,"folderId":1,"name":"e","shareId":7,"type":"private"}})"},
      {[&] { Ignore(Client().UploadComplete(complete)); }, "/upload/complete",
       R"({"data":{"autoRename":false,"folderId":1,"ignoreSame":false,"lastModified":1700000000000,"name":"c.bin",)"
       R"("size":10,"type":"private","uploadId":""}})"},
      {[&] { Ignore(Client().UploadComplete(completeFull)); }, "/upload/complete",
       R"({"data":{"autoRename":false,"folderId":1,"ignoreSame":false,"lastModified":1700000000000,"md5":"m",)"
       R"("name":"c.bin","qmd5":"q","shareId":2,"size":10,"type":"private","uploadId":""}})"},
      {[&] { Ignore(Client().DownloadCheck(download)); }, "/download/check",
       R"({"data":{"clientTime":4294967295,"fileId":1,"permission":"Download","type":"private"}})"},
      {[&] { Ignore(Client().DownloadCheck(downloadShared)); }, "/download/check",
       R"({"data":{"clientTime":4294967295,"fileId":1,"permission":"Download","shareId":9,"type":"private"}})"},
  };
  for (const auto& c : cases) {
    c.call();
    value request = LastRequest(c.path);
    EXPECT_EQ(request["method"].as_string(), "POST") << c.path;
    EXPECT_EQ(request["body"].as_string(), c.body) << c.path;
    EXPECT_EQ(request["headers"]["content-type"].as_string(), "application/json") << c.path;
  }
}

TEST_F(TransferApiClientTest, SingleUploadSendsParamAndFileParts) {
  const std::string content = "hello\r\n--world";
  UploadSingleRequest request;
  request.folderId = 1;
  request.type = u"private";
  request.name = u"h\u00e9.txt";
  request.size = content.size();
  request.md5 = U(test::OpenSslMd5(content));
  request.lastModified = 1700000000000;
  RemoteFileEntry entry = Client().UploadSingle(request, StreamOf(content)).get();
  EXPECT_EQ(entry.name, u"h\u00e9.txt");
  EXPECT_EQ(entry.size, static_cast<int64_t>(content.size()));
  EXPECT_FALSE(entry.dto.empty());
  EXPECT_EQ(Content(entry.fileId), content);

  value logged = LastRequest("/upload/single");
  EXPECT_EQ(logged["method"].as_string(), "POST");
  EXPECT_EQ(logged["headers"]["content-type"].as_string().rfind("multipart/form-data; boundary=----CppRestSdkClient", 0),
            0u);
  const auto& parts = logged["parts"].as_array();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts.at(0).at("name").as_string(), "param");
  EXPECT_TRUE(parts.at(0).at("filename").is_null());
  EXPECT_EQ(parts.at(0).at("text").as_string(),
            R"({"autoRename":false,"folderId":1,"ignoreSame":false,"lastModified":1700000000000,"md5":")" +
                test::OpenSslMd5(content) + R"(","name":"hé.txt","size":14,"type":"private"})");
  EXPECT_EQ(parts.at(1).at("name").as_string(), "file");
  EXPECT_EQ(parts.at(1).at("filename").as_string(), "hé.txt");
  EXPECT_EQ(parts.at(1).at("headers").at("content-type").as_string(), "application/octet-stream");
  EXPECT_EQ(parts.at(1).at("length").as_number().to_int64(), static_cast<int64_t>(content.size()));

  // An empty stream gives an empty part; optionals go into "param".
  UploadSingleRequest emptyRequest = request;
  emptyRequest.name = u"empty";
  emptyRequest.size = 0;
  emptyRequest.md5 = U(test::OpenSslMd5(""));
  emptyRequest.shareId = 4;
  emptyRequest.uploadId = u"u9";
  RemoteFileEntry emptyEntry = Client().UploadSingle(emptyRequest, StreamOf("")).get();
  EXPECT_EQ(emptyEntry.size, 0);
  value emptyLogged = LastRequest("/upload/single");
  const auto& emptyParts = emptyLogged["parts"].as_array();
  EXPECT_EQ(emptyParts.at(1).at("length").as_number().to_int64(), 0);
  EXPECT_NE(emptyParts.at(0).at("text").as_string().find(R"("shareId":4,"size":0,"type":"private","uploadId":"u9"})"),
            std::string::npos);
}

TEST_F(TransferApiClientTest, SectionsResumeAndCompleteAnUpload) {
  const std::string content = "0123456789abcdefghij";
  UploadCheckRequest check;
  check.type = u"private";
  check.folderId = 1;
  check.name = u"s.bin";
  check.size = content.size();
  check.md5 = U(test::OpenSslMd5(content));
  UploadCheckResult opened = Client().UploadCheck(check).get();
  ASSERT_TRUE(opened.uploadId);
  EXPECT_EQ(opened.uploadedSize, 0u);
  EXPECT_FALSE(opened.file);

  // The buffer may be longer than the section; only blockSize bytes go.
  SectionUploadRequest section;
  section.name = u"s.bin";
  section.size = content.size();
  section.startPosition = 0;
  section.blockSize = 12;
  section.blockMd5 = U(test::OpenSslMd5(content.substr(0, 12)));
  section.uploadId = *opened.uploadId;
  std::vector<unsigned char> buffer(content.begin(), content.end());
  SectionUploadResult first = Client().UploadSection(section, buffer).get();
  EXPECT_EQ(first.uploadedSize, 12u);
  value logged = LastRequest("/upload/section");
  EXPECT_EQ(logged["method"].as_string(), "PUT");
  EXPECT_EQ(logged["parts"][0]["text"].as_string(),
            R"({"blockMd5":")" + test::OpenSslMd5(content.substr(0, 12)) + R"(","blockSize":12,"name":"s.bin","size":20,)"
            R"("startPosition":0,"uploadId":")" + Utf16ToUtf8(*opened.uploadId) + "\"}");
  EXPECT_EQ(logged["parts"][1]["length"].as_number().to_int64(), 12);

  // Asking again reports where to go on.
  check.uploadId = opened.uploadId;
  EXPECT_EQ(Client().UploadCheck(check).get().uploadedSize, 12u);

  SectionUploadRequest rest = section;
  rest.startPosition = 12;
  rest.blockSize = 8;
  rest.blockMd5 = U(test::OpenSslMd5(content.substr(12)));
  std::vector<unsigned char> tail(content.begin() + 12, content.end());
  EXPECT_EQ(Client().UploadSection2(rest, tail).get().uploadedSize, 20u);

  UploadCompleteRequest complete;
  complete.type = u"private";
  complete.folderId = 1;
  complete.name = u"s.bin";
  complete.size = content.size();
  complete.md5 = check.md5;
  complete.uploadId = *opened.uploadId;
  RemoteFileEntry entry = Client().UploadComplete(complete).get();
  EXPECT_EQ(Content(entry.fileId), content);

  // The same content again is known by its digest.
  check.name = u"copy.bin";
  check.uploadId.reset();
  UploadCheckResult known = Client().UploadCheck(check).get();
  ASSERT_TRUE(known.file);
  EXPECT_EQ(known.file->name, u"copy.bin");
}

TEST_F(TransferApiClientTest, ShortSectionBufferIsRefusedBeforeSending) {
  SectionUploadRequest section;
  section.name = u"s";
  section.size = 10;
  section.blockSize = 10;
  std::vector<unsigned char> buffer(9, 'x');
  EXPECT_THROW(Client().UploadSection(section, buffer), std::invalid_argument);
  EXPECT_EQ(Log("/upload/section").size(), 0u);
}

TEST_F(TransferApiClientTest, HeaderVariantsCarryTheFieldsInHeaders) {
  const std::string content = "raw body";
  UploadSingleRequest single;
  single.folderId = 1;
  single.type = u"private";
  single.name = u"a b \u00e9/&.txt";
  single.size = content.size();
  single.md5 = U(test::OpenSslMd5(content));
  single.autoRename = true;
  single.shareId = 6;
  single.lastModified = 5;
  RemoteFileEntry entry = Client().UploadSingle2(single, StreamOf(content)).get();
  EXPECT_EQ(entry.name, u"a b \u00e9/&.txt");
  EXPECT_EQ(Content(entry.fileId), content);
  value headers = LastRequest("/upload/single2")["headers"];
  EXPECT_EQ(headers["x-norvi-folderid"].as_string(), "1");
  EXPECT_EQ(headers["x-norvi-type"].as_string(), "private");
  EXPECT_EQ(headers["x-norvi-name"].as_string(), "a%20b%20%C3%A9/&.txt");
  EXPECT_EQ(headers["x-norvi-size"].as_string(), "8");
  EXPECT_EQ(headers["x-norvi-md5"].as_string(), test::OpenSslMd5(content));
  EXPECT_EQ(headers["x-norvi-autorename"].as_string(), "true");
  EXPECT_EQ(headers["x-norvi-ignoresame"].as_string(), "false");
  EXPECT_EQ(headers["x-norvi-shareid"].as_string(), "6");
  EXPECT_FALSE(headers.has_field("x-norvi-uploadid"));
  EXPECT_FALSE(headers.has_field("x-norvi-lastmodified"));
  EXPECT_EQ(headers["transfer-encoding"].as_string(), "chunked");
  EXPECT_EQ(headers["content-type"].as_string(), "application/octet-stream");

  SectionUploadRequest section;
  section.name = u"a b \u00e9.bin";
  section.size = 3;
  section.blockSize = 3;
  section.blockMd5 = U(test::OpenSslMd5("abc"));
  section.shareId = 6;
  Ignore(Client().UploadSection2(section, {'a', 'b', 'c'}));
  value sectionHeaders = LastRequest("/upload/section2")["headers"];
  EXPECT_EQ(sectionHeaders["x-norvi-name"].as_string(), "a b \u00e9.bin");  // unchanged
  EXPECT_EQ(sectionHeaders["x-norvi-startposition"].as_string(), "0");
  EXPECT_EQ(sectionHeaders["x-norvi-blocksize"].as_string(), "3");
  EXPECT_EQ(sectionHeaders["x-norvi-blockmd5"].as_string(), test::OpenSslMd5("abc"));
  EXPECT_EQ(sectionHeaders["x-norvi-uploadid"].as_string(), "");
  EXPECT_FALSE(sectionHeaders.has_field("x-norvi-shareid"));
  EXPECT_EQ(sectionHeaders["content-length"].as_string(), "3");
}

TEST_F(TransferApiClientTest, LineBreaksInHeaderFieldValuesAreRefused) {
  SectionUploadRequest section;
  section.name = u"evil\r\nX-Injected: 1";
  EXPECT_THROW(Client().UploadSection2(section, {}), std::invalid_argument);
  section.name = u"ok";
  section.uploadId = std::u16string(u"u\0v", 3);
  EXPECT_THROW(Client().UploadSection2(section, {}), std::invalid_argument);
  UploadSingleRequest single;
  single.type = u"private\n";
  EXPECT_THROW(Client().UploadSingle2(single, StreamOf("")), std::invalid_argument);
  EXPECT_EQ(Log("/upload/*").size(), 0u);
}

class DownloadToFileTest : public TransferApiClientTest {
 protected:
  void SetUp() override {
    TransferApiClientTest::SetUp();
    target_ = (dir_ / "target.bin").string();
  }
  std::u16string UrlOf(int64_t id) {
    DownloadCheckRequest request;
    request.fileId = id;
    request.type = u"private";
    request.permission = u"Download";
    return Client().DownloadCheck(request).get().url;
  }
  size_t FilesInDir() {
    return std::distance(boost::filesystem::directory_iterator(dir_), boost::filesystem::directory_iterator());
  }

  std::string target_;
};

TEST_F(DownloadToFileTest, StoresTheContentWithoutSendingTheFragment) {
  int64_t id = SeedFile("d.txt", "downloaded content");
  std::ofstream(target_) << "older and longer content";
  std::u16string url = UrlOf(id) + u"#section";
  Client().DownloadToFile(url, U(target_)).get();
  EXPECT_EQ(Read(target_), "downloaded content");
  EXPECT_EQ(FilesInDir(), 1u);
  value logged = LastRequest("/content/*");
  EXPECT_EQ(logged["method"].as_string(), "GET");
  EXPECT_EQ(logged["query"].as_string().find('#'), std::string::npos);
  EXPECT_FALSE(logged["headers"].has_field("range"));
  EXPECT_EQ(logged["headers"]["cookie"].as_string(), "ut=tok-1");
}

TEST_F(DownloadToFileTest, FailuresLeaveAnExistingFileAsItWas) {
  int64_t id = SeedFile("d.txt", std::string(3000, 'c'));
  std::u16string url = UrlOf(id);
  struct Case {
    std::string rule;
    const char* what;
  } cases[] = {
      {R"({"path":"/content/*","status":500})", "status 500 with a body"},
      {R"({"path":"/content/*","status":206})", "partial content"},
      {R"({"path":"/content/*","dropAfterBytes":1000})", "connection dropped mid-body"},
  };
  for (const auto& c : cases) {
    std::ofstream(target_, std::ios::trunc) << "keep me";
    standin_->Control("POST", "/__standin/faults/clear");
    Fault(c.rule);
    EXPECT_THROW(Client().DownloadToFile(url, U(target_)).get(), web::http::http_exception) << c.what;
    EXPECT_EQ(Read(target_), "keep me") << c.what;
    EXPECT_EQ(FilesInDir(), 1u) << c.what;  // no temporary file left behind
  }
  // Nothing can be stored where the folder is missing: no request goes out.
  standin_->Control("POST", "/__standin/log/clear");
  EXPECT_ANY_THROW(Client().DownloadToFile(url, U((dir_ / "missing" / "x").string())).get());
  EXPECT_EQ(Log("/content/*").size(), 0u);
}

}  // namespace
}  // namespace Norvi
