// Uploads and downloads one 256 MiB file through FileUploadTask and
// FileDownloadTask against the stand-in service, and moves the same bytes
// with curl over the same calls in the same run (4 MiB sections and the
// completion for the upload, one GET of the content for the download).
// Prints MiB/s of each, the ratios task/curl (median of the runs), and the
// peak resident memory of this process while the task uploads.
//
// Usage: engine_bench [runs (default 3)] [MiB (default 256)]
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <cpprest/json.h>

#include "service/http_service.h"
#include "service/text.h"
#include "service/transfer_api_client.h"
#include "support/standin_process.h"
#include "transfer/digests.h"
#include "transfer/file_download_task.h"
#include "transfer/file_upload_task.h"

extern char** environ;

namespace {

using Norvi::Utf16ToUtf8;
using Norvi::Utf8ToUtf16;
using Clock = std::chrono::steady_clock;
constexpr int64_t MiB = 1048576;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

int64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// Samples the resident size until stopped; keeps the largest.
class PeakSampler {
 public:
  PeakSampler() : thread_([this] {
      while (!stop_) {
        peak_ = std::max<int64_t>(peak_, ResidentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  int64_t Stop() {
    stop_ = true;
    thread_.join();
    return std::max<int64_t>(peak_, ResidentKiB());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "engine_bench: " << what << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int64_t size = (argc > 2 ? std::atoll(argv[2]) : 256) * MiB;
  namespace fs = boost::filesystem;
  const fs::path dir = fs::temp_directory_path() / fs::unique_path("shuttle-bench-%%%%%%");
  fs::create_directories(dir);

  // The source, written in pieces so that no big buffer inflates the figures.
  const std::string source = (dir / "source.bin").string();
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> piece(MiB);
    for (int64_t done = 0; done < size; done += MiB) {
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((done + i) * 2654435761u >> 13);
      out.write(piece.data(), std::min<int64_t>(MiB, size - done));
    }
  }
  const std::string md5 = Norvi::FileMd5Hex(Utf8ToUtf16(source), size);
  // curl sends the sections from files of their own, cut before timing.
  std::vector<std::string> sections;
  {
    std::ifstream in(source, std::ios::binary);
    std::vector<char> buffer(Norvi::kSectionSize);
    for (int64_t start = 0; start < size; start += Norvi::kSectionSize) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(Norvi::kSectionSize, size - start));
      in.read(buffer.data(), n);
      sections.push_back((dir / ("section" + std::to_string(sections.size()))).string());
      std::ofstream(sections.back(), std::ios::binary).write(buffer.data(), n);
    }
  }

  // The transport's chunks, to compare: BENCH_CHUNK for small calls,
  // BENCH_UPLOAD_CHUNK for large request bodies, BENCH_CONTENT_CHUNK for content.
  auto options = Norvi::HttpService::DefaultOptions();
  if (const char* chunk = getenv("BENCH_CHUNK")) options.chunkSize = std::atoi(chunk);
  if (const char* chunk = getenv("BENCH_UPLOAD_CHUNK")) options.uploadChunkSize = std::atoi(chunk);
  if (const char* chunk = getenv("BENCH_CONTENT_CHUNK")) options.contentChunkSize = std::atoi(chunk);
  Norvi::HttpService::SetDefaultOptions(options);
  // The stand-in keeps its files on tmpfs where there is one: the single PUT
  // stores nothing, so a disk's write-back would otherwise count against the
  // sections only.
  const fs::path standinRoot = fs::exists("/dev/shm") ? fs::path("/dev/shm") / fs::unique_path("shuttle-bench-%%%%%%")
                                                      : dir / "standin";
  Norvi::test::StandinProcess standin("test-token", {"--root", standinRoot.string()});
  auto service = std::make_shared<Norvi::HttpService>(Utf8ToUtf16(standin.BaseUri()),
                                                      Utf8ToUtf16(standin.Token()), u"zh");
  const std::string cookie = "Cookie: ut=" + standin.Token();
  std::vector<double> upTask, upCurl, putCurl, downTask, downCurl;
  int64_t peakKiB = 0, baseKiB = 0;

  for (int run = 0; run < runs; ++run) {
    // curl's single PUT of the same bytes: the stand-in reads the whole body
    // and refuses it, so this is the bare cost of moving them.
    {
      auto start = Clock::now();
      Check(Run({"curl", "-sS", "-o", "/dev/null", "-H", cookie, "-T", source,
                 standin.BaseUri() + "/upload/section"}) == 0,
            "curl single PUT failed");
      putCurl.push_back(Seconds(start));
    }

    // curl upload: the check (not timed) gives the upload id, then every
    // section and the completion on one connection.
    standin.Control("POST", "/__standin/reset");
    {
      Norvi::TransferApiClient api(service);
      Norvi::UploadCheckRequest check;
      check.type = u"private";
      check.folderId = 1;
      check.name = u"curl.bin";
      check.size = static_cast<uint64_t>(size);
      check.md5 = Utf8ToUtf16(md5);
      const std::string uploadId = Utf16ToUtf8(*api.UploadCheck(check).get().uploadId);
      std::vector<std::string> args = {"curl", "-sS"};
      for (size_t i = 0; i < sections.size(); ++i) {
        const int64_t start = static_cast<int64_t>(i) * Norvi::kSectionSize;
        const int64_t length = std::min<int64_t>(Norvi::kSectionSize, size - start);
        std::string param = web::json::value::object({
            {"blockMd5", web::json::value::string(Norvi::Md5Hex(ReadAll(sections[i]).data(), length))},
            {"blockSize", web::json::value::number(length)},
            {"name", web::json::value::string("curl.bin")},
            {"size", web::json::value::number(size)},
            {"startPosition", web::json::value::number(start)},
            {"uploadId", web::json::value::string(uploadId)},
        }).serialize();
        if (i > 0) args.push_back("--next");
        args.insert(args.end(), {"-sS", "-o", "/dev/null", "-X", "PUT", "-H", cookie, "--form-string",
                                 "param=" + param, "-F", "file=@" + sections[i] + ";filename=curl.bin",
                                 standin.BaseUri() + "/upload/section"});
      }
      std::string complete = web::json::value::object({{"data", web::json::value::object({
          {"autoRename", web::json::value::boolean(false)}, {"folderId", web::json::value::number(1)},
          {"ignoreSame", web::json::value::boolean(false)}, {"lastModified", web::json::value::number(0)},
          {"md5", web::json::value::string(md5)}, {"name", web::json::value::string("curl.bin")},
          {"size", web::json::value::number(size)}, {"type", web::json::value::string("private")},
          {"uploadId", web::json::value::string(uploadId)}})}}).serialize();
      const std::string reply = (dir / "complete.json").string();
      args.insert(args.end(), {"--next", "-sS", "-o", reply, "-H", cookie, "-H",
                               "Content-Type: application/json", "--data-binary", complete,
                               standin.BaseUri() + "/upload/complete"});
      auto start = Clock::now();
      Check(Run(args) == 0, "curl upload failed");
      upCurl.push_back(Seconds(start));
      Check(ReadAll(reply).find("\"OK\"") != std::string::npos, "curl upload refused: " + ReadAll(reply));
    }

    // The task upload.
    standin.Control("POST", "/__standin/reset");
    auto up = Norvi::TransferTaskInfo::ForUpload(Utf8ToUtf16(source), u"private", 1, u"task.bin", 0,
                                                 false, Norvi::FileExistsOption::ABORT);
    auto upload = std::make_shared<Norvi::FileUploadTask>(up, service);
    baseKiB = ResidentKiB();
    PeakSampler sampler;
    auto start = Clock::now();
    upload->Start().get();
    upTask.push_back(Seconds(start));
    peakKiB = std::max(peakKiB, sampler.Stop());
    Check(up->state == Norvi::TransferTaskState::COMPLETED, "task upload: " + Utf16ToUtf8(up->Error()));
    Check(Utf16ToUtf8(up->Md5()) == md5, "task upload digest");

    // The task download of what was uploaded, then curl's GET of the same address.
    const std::string target = (dir / "task.out").string();
    fs::remove(target);
    auto down = Norvi::TransferTaskInfo::ForDownload(u"private", up->remoteId, Utf8ToUtf16(target), 0,
                                                     false, Norvi::FileExistsOption::ABORT);
    auto download = std::make_shared<Norvi::FileDownloadTask>(down, service);
    start = Clock::now();
    download->Start().get();
    downTask.push_back(Seconds(start));
    Check(down->state == Norvi::TransferTaskState::COMPLETED, "task download: " + Utf16ToUtf8(down->Error()));
    Check(Norvi::FileMd5Hex(Utf8ToUtf16(target), size) == md5, "task download content");

    Norvi::DownloadCheckRequest check;
    check.fileId = up->remoteId;
    check.type = u"private";
    check.permission = u"Download";
    const std::string url = Utf16ToUtf8(Norvi::TransferApiClient(service).DownloadCheck(check).get().url);
    const std::string curlTarget = (dir / "curl.out").string();
    start = Clock::now();
    Check(Run({"curl", "-sS", "-f", "-o", curlTarget, "-H", cookie, url}) == 0, "curl download failed");
    downCurl.push_back(Seconds(start));
    Check(static_cast<int64_t>(fs::file_size(curlTarget)) == size, "curl download size");
  }

  const double mib = static_cast<double>(size) / MiB;
  auto row = [mib](const char* what, const std::vector<double>& task, const std::vector<double>& curl) {
    std::vector<double> ratios;
    for (size_t i = 0; i < task.size(); ++i) ratios.push_back(curl[i] / task[i]);
    std::printf("%-9s task %7.1f MiB/s   curl %7.1f MiB/s   task/curl %.2f (runs %.2f..%.2f)\n", what,
                mib / Median(task), mib / Median(curl), Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  };
  std::printf("%d runs of %.0f MiB against the stand-in on 127.0.0.1 (medians)\n", runs, mib);
  row("upload", upTask, putCurl);
  std::printf("  (task/curl above is against curl's single PUT, as e2e.js's uploadVsSinglePut)\n");
  row("upload", upTask, upCurl);
  std::printf("  (task/curl above is against curl's sections on one connection, as e2e.js's uploadVsSections)\n");
  row("download", downTask, downCurl);
  std::printf("peak resident memory during the task upload: %.1f MiB (%.1f MiB before it)\n",
              peakKiB / 1024.0, baseKiB / 1024.0);
  fs::remove_all(dir);
  fs::remove_all(standinRoot);
  return 0;
}
