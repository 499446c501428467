// Folder transfer benchmark: uploads a local folder of many small files to
// the stand-in service with a FolderUploadTask, downloads it again with a
// FolderDownloadTask, and prints for each files per second, pool tasks and
// context switches (of the whole process) per file. Beside them, in the same
// run, the floor of the HTTP library: a bare cpprest loop on one keep-alive
// client making the same requests one file at a time (read, digest and a
// single upload; the file information, a download check and a content
// request written to a file), with the ratios tasks/loop.
//
//   folders <dir of files> [base uri] [token]
//
// Without a base URI a stand-in of its own is started.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <cpprest/http_client.h>
#include <cpprest/json.h>

#include "base/ids.h"
#include "platform/task_pool.h"
#include "service/disk_api_client.h"
#include "service/http_service.h"
#include "service/multipart_form_data.h"
#include "base/text.h"
#include "support/standin_process.h"
#include "transfer/digests.h"
#include "transfer/folder_download_task.h"
#include "transfer/folder_upload_task.h"

using namespace Norvi;

namespace {

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Voluntary and involuntary, of every thread of this process.
long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// What one timed piece cost: seconds, pool tasks, context switches.
struct Cost {
  double seconds;
  size_t tasks;
  long switches;
};

template <typename Body>
Cost Measure(Body body) {
  const size_t tasks = TaskPoolTaskCount();
  const long switches = ContextSwitches();
  const auto start = std::chrono::steady_clock::now();
  body();
  return {Seconds(std::chrono::steady_clock::now() - start), TaskPoolTaskCount() - tasks,
          ContextSwitches() - switches};
}

namespace fs = boost::filesystem;
using web::json::value;

// The bare loop's upload of every file of `source` into a new folder; gives
// the folder's id.
int64_t BareUpload(web::http::client::http_client& client, const std::shared_ptr<HttpService>& service,
                   const std::vector<fs::path>& files, Cost* cost) {
  CreateFolderRequest folder;
  folder.type = u"private";
  folder.parentId = 1;
  folder.name = u"bare-" + NewUuid();
  folder.ignoreSame = true;
  const int64_t folderId = DiskApiClient(service).CreateFolder(folder).get().fileId;
  *cost = Measure([&] {
    for (const fs::path& file : files) {
      const std::string bytes = MultipartFormData::ReadFile(file.string());
      const std::string name = file.filename().string();
      MultipartFormData form;
      form.AddParam("param", value::object({{"autoRename", value::boolean(false)},
                                            {"folderId", value::number(folderId)},
                                            {"ignoreSame", value::boolean(false)},
                                            {"lastModified", value::number(0)},
                                            {"md5", value::string(Md5Hex(bytes.data(), bytes.size()))},
                                            {"name", value::string(name)},
                                            {"size", value::number(static_cast<int64_t>(bytes.size()))},
                                            {"type", value::string("private")}})
                                 .serialize());
      form.AddData("file", name, bytes);
      web::http::http_request request(web::http::methods::POST);
      request.set_request_uri(web::uri("/upload/single"));
      request.set_body(form.GenBody(), form.ContentType());
      const value reply = client.request(request).get().extract_json(true).get();
      if (reply.at("statusCode").as_string() != "OK") throw std::runtime_error("bare upload refused");
    }
  });
  return folderId;
}

// The bare loop's download of every file of the folder into `target`.
void BareDownload(web::http::client::http_client& client, const std::shared_ptr<HttpService>& service,
                  int64_t folderId, const fs::path& target, Cost* cost) {
  std::vector<int64_t> ids;
  for (int32_t skip = 0;; skip += 1000) {
    const auto page = DiskApiClient(service).ListFiles(u"private", folderId, 1000, skip).get();
    for (const auto& entry : page) ids.push_back(entry.fileId);
    if (page.size() < 1000) break;
  }
  fs::create_directories(target);
  *cost = Measure([&] {
    for (const int64_t id : ids) {
      web::http::http_request info(web::http::methods::GET);
      info.set_request_uri(web::uri_builder("nv/java/sc/file/info")
                               .append_query("fileid", id)
                               .append_query("type", "private")
                               .append_query("lang", "zh")
                               .to_uri());
      client.request(info).get().extract_json(true).get();
      web::http::http_request check(web::http::methods::POST);
      check.set_request_uri(web::uri("/download/check"));
      check.set_body(value::object({{"data", value::object({{"clientTime", value::number(0)},
                                                             {"fileId", value::number(id)},
                                                             {"permission", value::string("Download")},
                                                             {"type", value::string("private")}})}}));
      const value reply = client.request(check).get().extract_json(true).get();
      const web::uri url(reply.at("data").at("url").as_string());
      web::http::http_request get(web::http::methods::GET);
      get.set_request_uri(web::uri_builder().set_path(url.path()).set_query(url.query()).to_uri());
      const std::vector<unsigned char> bytes = client.request(get).get().extract_vector().get();
      std::FILE* out = std::fopen((target / std::to_string(id)).c_str(), "wb");
      if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        throw std::runtime_error("bare download could not write");
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir of files> [base uri] [token]\n", argv[0]);
    return 2;
  }
  const fs::path source = fs::absolute(argv[1]);
  std::unique_ptr<test::StandinProcess> standin;
  std::string baseUri = argc > 2 ? argv[2] : "";
  std::string token = argc > 3 ? argv[3] : "test-token";
  if (baseUri.empty()) {
    standin = std::make_unique<test::StandinProcess>(token);
    baseUri = standin->BaseUri();
  }
  auto service = std::make_shared<HttpService>(Utf8ToUtf16(baseUri), Utf8ToUtf16(token), u"zh");

  // The floor: the same requests by a bare cpprest client, after the tasks;
  // a first round of it, not counted, warms the stand-in up for both.
  std::vector<fs::path> paths;
  for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
    if (fs::is_regular_file(entry.status())) paths.push_back(entry.path());
  }
  web::http::client::http_client_config config;
  config.set_timeout(std::chrono::seconds(30));
  web::http::client::http_client bare(web::uri(baseUri), config);
  bare.add_handler(std::make_shared<CookieStage>(token));
  const fs::path target = fs::temp_directory_path() / fs::unique_path("bench-down-%%%%%%%%");
  {
    Cost warm{};
    BareDownload(bare, service, BareUpload(bare, service, paths, &warm), target, &warm);
    fs::remove_all(target);
  }

  auto up = TransferTaskInfo::ForUpload(Utf8ToUtf16(source.string()), u"private", 1,
                                        u"bench-" + NewUuid(), 0, true, FileExistsOption::ABORT);
  const Cost upCost = Measure([&] { std::make_shared<FolderUploadTask>(up, service)->Start().get(); });
  if (up->state != TransferTaskState::COMPLETED) {
    std::fprintf(stderr, "upload ended in state %d\n", up->state.load());
    return 1;
  }

  auto down = TransferTaskInfo::ForDownload(u"private", up->remoteId, Utf8ToUtf16(target.string()),
                                            0, true, FileExistsOption::ABORT);
  const Cost downCost = Measure([&] { std::make_shared<FolderDownloadTask>(down, service)->Start().get(); });
  fs::remove_all(target);
  if (down->state != TransferTaskState::COMPLETED) {
    std::fprintf(stderr, "download ended in state %d\n", down->state.load());
    return 1;
  }

  Cost bareUpCost{}, bareDownCost{};
  const int64_t bareFolder = BareUpload(bare, service, paths, &bareUpCost);
  BareDownload(bare, service, bareFolder, target, &bareDownCost);
  fs::remove_all(target);

  const double files = static_cast<double>(up->files.load());
  for (const auto& [name, cost] : {std::pair{"upload", upCost}, std::pair{"download", downCost},
                                   std::pair{"bare upload", bareUpCost}, std::pair{"bare download", bareDownCost}}) {
    std::printf("folder %-13s %.0f files in %.2f s, %.1f files/s, %.1f pool tasks and %.1f context switches a file\n",
                name, files, cost.seconds, files / cost.seconds, cost.tasks / files, cost.switches / files);
  }
  std::printf("folder tasks/bare loop: upload %.2f, download %.2f\n", bareUpCost.seconds / upCost.seconds,
              bareDownCost.seconds / downCost.seconds);
  std::printf("UPLOAD_FPS=%.1f\nDOWNLOAD_FPS=%.1f\n", files / upCost.seconds, files / downCost.seconds);
  std::printf("UPLOAD_TASKS=%.1f\nDOWNLOAD_TASKS=%.1f\nUPLOAD_SWITCHES=%.1f\nDOWNLOAD_SWITCHES=%.1f\n",
              upCost.tasks / files, downCost.tasks / files, upCost.switches / files, downCost.switches / files);
  std::printf("BARE_UPLOAD_FPS=%.1f\nBARE_DOWNLOAD_FPS=%.1f\nBARE_UPLOAD_TASKS=%.1f\nBARE_DOWNLOAD_TASKS=%.1f\n",
              files / bareUpCost.seconds, files / bareDownCost.seconds, bareUpCost.tasks / files,
              bareDownCost.tasks / files);
  return 0;
}
