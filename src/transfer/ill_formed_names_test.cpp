// A name the server sends as ill-formed UTF-8 becomes U+FFFD and its file
// downloads under that name, alone or inside a folder. A local name that is
// not UTF-8 has no UTF-16 form: its upload item fails alone and no other
// file is taken for it.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <cpprest/asyncrt_utils.h>

#include "service/disk_api_client.h"
#include "service/transfer_api_client.h"
#include "support/standin_fixture.h"
#include "transfer/file_download_task.h"
#include "transfer/folder_download_task.h"
#include "transfer/folder_upload_task.h"

namespace Norvi {
namespace {

namespace fs = boost::filesystem;
using web::json::value;

class IllFormedNameTest : public test::StandinTest {
 protected:
  // A fault that answers `path` with this envelope text, bytes as they are.
  static void AnswerRaw(const std::string& path, const std::string& data, int times) {
    const std::string body = R"({"statusCode":"OK","data":)" + data + "}";
    standin_->Fault(R"({"path":")" + path + R"(","times":)" + std::to_string(times) + R"(,"bodyBase64":")" +
                    utility::conversions::to_base64(std::vector<unsigned char>(body.begin(), body.end())) +
                    "\"}");
  }
  // The data text with the name "x.bin" made ill-formed.
  static std::string Spoiled(const value& data) {
    std::string text = data.serialize();
    const std::string name = "\"x.bin\"";
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      text.replace(at, name.size(), "\"x\xFF.bin\"");
    }
    return text;
  }
};

TEST_F(IllFormedNameTest, DownloadsUnderTheReplacementCharacter) {
  const value made = standin_->Seed(
      1, R"([{"name":"T","folder":true,"children":[{"name":"x.bin","content":"payload"}]}])");
  const int64_t folderId = made.at(0).at("id").as_number().to_int64();
  const auto service = standin_->Service();
  value page = value::object();
  page["folderId"] = value::number(folderId);
  page["max"] = value::number(500);
  page["skip"] = value::number(0);
  page["type"] = value::string("private");
  const value listing = service->PostJson(web::uri("nv/java/sc/files"), page).get();
  const int64_t fileId = listing.at("files").at(0).at("fileId").as_number().to_int64();
  DownloadCheckRequest check;
  check.fileId = fileId;
  check.type = u"private";
  check.permission = u"Download";
  const DownloadCheckResult real = TransferApiClient(service).DownloadCheck(check).get();
  value checked = value::object();
  checked["md5"] = value::string(Utf16ToUtf8(real.md5));
  checked["name"] = value::string("x.bin");
  checked["size"] = value::number(real.size);
  checked["url"] = value::string(Utf16ToUtf8(real.url));
  const value info = service->Get(web::uri("nv/java/sc/file/info?fileid=" + std::to_string(fileId) + "&type=private")).get();

  AnswerRaw("/nv/java/sc/files", Spoiled(listing), 1);
  AnswerRaw("/download/check", Spoiled(checked), 0);
  AnswerRaw("/nv/java/sc/file/info", Spoiled(info), 0);
  const std::string shown = "x\xEF\xBF\xBD.bin";

  EXPECT_EQ(DiskApiClient(service).GetFileInfo(fileId, u"private", 0).get().name, Utf8ToUtf16(shown));

  auto folder = TransferTaskInfo::ForDownload(u"private", folderId, Utf8ToUtf16((dir_ / "T").string()), 0, true,
                                              FileExistsOption::ABORT);
  EXPECT_EQ(std::make_shared<FolderDownloadTask>(folder, service)->Start().get()->state,
            TransferTaskState::COMPLETED);
  EXPECT_EQ(Read((dir_ / "T" / shown).string()), "payload");

  auto single = TransferTaskInfo::ForDownload(u"private", fileId, Utf8ToUtf16((dir_ / shown).string()), 0, false,
                                              FileExistsOption::ABORT);
  EXPECT_EQ(std::make_shared<FileDownloadTask>(single, service)->Start().get()->state,
            TransferTaskState::COMPLETED);
  EXPECT_EQ(single->RemoteName(), Utf8ToUtf16(shown));
  EXPECT_EQ(Read((dir_ / shown).string()), "payload");
}

TEST_F(IllFormedNameTest, LocalNamesThatAreNotUtf8FailAloneInAFolderUpload) {
  const fs::path top = dir_ / "Top";
  const std::string replaced = "bad\xEF\xBF\xBD.txt";  // what "bad\xFF.txt" would become
  auto write = [](const fs::path& path, const std::string& content) {
    std::ofstream(path.string(), std::ios::binary) << content;
  };
  fs::create_directories(top / "sub\xFE");
  fs::create_directories(top / "ok");
  write(top / "bad\xFF.txt", "bytes A");
  write(top / replaced, "bytes B");
  write(top / "caf\xE9.txt", "latin-1");
  write(top / "sub\xFE" / "inner.txt", "inside");
  write(top / "ok" / "d.txt", "delta");
  auto root = TransferTaskInfo::ForUpload(Utf8ToUtf16(top.string()), u"private", 1, u"Top", 0, true,
                                          FileExistsOption::ABORT);
  auto done = RunTask(std::make_shared<FolderUploadTask>(root, service_));

  EXPECT_EQ(done->state, TransferTaskState::FAILED);
  EXPECT_TRUE(root->Error().empty());
  EXPECT_EQ(root->files, 5);  // the failed sub-folder counts as a failed file
  EXPECT_EQ(root->completedFiles, 2);
  EXPECT_EQ(root->failedFiles, 3);
  int invalid = 0;
  for (const auto& item : root->Items()) {
    if (item->Error() == u"$InvalidFileName") {
      ++invalid;
      EXPECT_EQ(item->state, TransferTaskState::FAILED);
      EXPECT_EQ(item->remoteId, 0);
    }
  }
  EXPECT_EQ(invalid, 3);
  for (const auto& item : root->FailedItems()) EXPECT_EQ(item->Error(), u"$InvalidFileName");

  // The file really named with U+FFFD went with its own bytes; nothing else
  // is on the server but it and the sub-folder that can be named.
  const value remoteTop = standin_->EntryAt("/Top");
  ASSERT_FALSE(remoteTop.is_null());
  EXPECT_EQ(remoteTop.at("children").size(), 2u);
  const value b = standin_->EntryAt(web::uri::encode_data_string("/Top/" + replaced));
  ASSERT_FALSE(b.is_null());
  EXPECT_EQ(standin_->Content(b.at("fileId").as_number().to_int64()), "bytes B");
  const value d = standin_->EntryAt("/Top/ok/d.txt");
  ASSERT_FALSE(d.is_null());
  EXPECT_EQ(standin_->Content(d.at("fileId").as_number().to_int64()), "delta");
}

}  // namespace
}  // namespace Norvi
