// Uploads and downloads one 256 MiB file through FileUploadTask and
// FileDownloadTask against the stand-in service, and moves the same bytes
// with curl over the same calls in the same run (4 MiB sections and the
// completion for the upload, one GET of the content for the download).
// Prints MiB/s of each, the ratios task/curl (median of the runs), and the
// peak resident memory of this process while the task uploads.
//
// Two anchors of the upload beside them: a no-work client (every section
// built and digested beforehand, sent in order on one keep-alive
// connection; timed for its sections alone, and with the check and the
// completion the task makes too) against the same stand-in; and, against a
// no-work sink (a server that reads each request and answers at once), the
// two MD5 passes the client must make (the sections' and the whole file's),
// run in parallel. The same no-work calls sent through the addon's own HTTP
// service (cpprest) show what the transport alone leaves of the first.
//
// Usage: engine_bench [runs (default 3)] [MiB over 64 (default 256)]
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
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
#include "service/multipart_form_data.h"
#include "base/text.h"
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

// One keep-alive connection of blocking reads and writes.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  static Connection To(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect failed");
    return Connection(fd);
  }
  Connection(Connection&& other) noexcept : fd_(other.fd_), had_(std::move(other.had_)) { other.fd_ = -1; }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }

  void Write(const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t sent = send(fd_, at, size, MSG_NOSIGNAL);
      Check(sent > 0, "send failed");
      at += sent;
      size -= static_cast<size_t>(sent);
    }
  }
  // A message's head, through the blank line; empty when the peer closed.
  std::string Head() {
    for (;;) {
      const size_t end = had_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = had_.substr(0, end + 4);
        had_.erase(0, end + 4);
        return head;
      }
      if (!Fill()) return "";
    }
  }
  // Reads `size` body bytes; kept only when `keep`.
  std::string Body(size_t size, bool keep) {
    std::string body;
    while (size > 0) {
      if (had_.empty()) Check(Fill(), "connection closed inside a body");
      const size_t take = std::min(size, had_.size());
      if (keep) body.append(had_, 0, take);
      had_.erase(0, take);
      size -= take;
    }
    return body;
  }
  static size_t ContentLength(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoull(head.substr(at + 17));
  }

 private:
  bool Fill() {
    char buffer[1 << 16];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    had_.append(buffer, static_cast<size_t>(got));
    return true;
  }
  int fd_;
  std::string had_;
};

// A server that does no work: reads each request whole and answers the
// upload calls at once, the completion with an entry of `size` bytes.
class Sink {
 public:
  explicit Sink(int64_t size) : size_(size), listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Check(bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listener_, 16) == 0 &&
              getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "sink cannot listen");
    port_ = ntohs(address.sin_port);
    std::thread([this] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([this, fd] { Serve(Connection(fd)); }).detach();
      }
    }).detach();
  }
  std::string BaseUri() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve(Connection connection) {
    for (;;) {
      const std::string head = connection.Head();
      if (head.empty()) return;
      connection.Body(Connection::ContentLength(head), false);
      std::string data = R"({"uploadedSize":0,"uploadId":"sink","qmd5Conflict":false})";
      if (head.find(" /upload/complete ") != std::string::npos) {
        data = R"({"type":"private","fileId":7,"parentId":1,"name":"sink.bin","size":)" + std::to_string(size_) +
               R"(,"fullPath":"/sink.bin","folder":false})";
      }
      const std::string body = R"({"statusCode":"OK","data":)" + data + "}";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      connection.Write(reply.data(), reply.size());
    }
  }
  const int64_t size_;
  const int listener_;
  int port_ = 0;
};

// The upload id the server gives a new upload of `name`.
std::string OpenUpload(const std::shared_ptr<Norvi::HttpService>& service, const std::u16string& name, int64_t size,
                       const std::string& md5) {
  Norvi::UploadCheckRequest check;
  check.type = u"private";
  check.folderId = 1;
  check.name = name;
  check.size = static_cast<uint64_t>(size);
  check.md5 = Utf8ToUtf16(md5);
  return Utf16ToUtf8(*Norvi::TransferApiClient(service).UploadCheck(check).get().uploadId);
}

// The no-work client's sections, built and digested beforehand for the
// upload `uploadId`: each body with its request head.
std::vector<std::pair<std::string, std::shared_ptr<Norvi::MultipartDataBody>>> NoWorkSections(
    const std::string& cookie, const std::vector<std::string>& sections, int64_t size, const std::string& uploadId) {
  std::vector<std::pair<std::string, std::shared_ptr<Norvi::MultipartDataBody>>> requests;
  for (size_t i = 0; i < sections.size(); ++i) {
    const std::string bytes = ReadAll(sections[i]);
    Norvi::SectionUploadRequest request;
    request.name = u"nowork.bin";
    request.size = static_cast<uint64_t>(size);
    request.uploadId = Utf8ToUtf16(uploadId);
    request.startPosition = i * static_cast<uint64_t>(Norvi::kSectionSize);
    request.blockSize = bytes.size();
    auto body = std::make_shared<Norvi::MultipartDataBody>();
    std::copy(bytes.begin(), bytes.end(), Norvi::TransferApiClient::PlaceSection(request, *body));
    request.blockMd5 = Utf8ToUtf16(Norvi::Md5Hex(bytes.data(), bytes.size()));
    Norvi::TransferApiClient::SealSection(request, *body);
    requests.emplace_back("PUT /upload/section HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
                              "\r\nContent-Type: " + body->ContentType() +
                              "\r\nContent-Length: " + std::to_string(body->Size()) + "\r\n\r\n",
                          body);
  }
  return requests;
}

// The calls around the sections, as the file task makes them for a large
// file, with digests taken beforehand.
template <typename Request>
Request NoWorkTarget(int64_t size) {
  Request request;
  request.type = u"private";
  request.folderId = 1;
  request.name = u"nowork.bin";
  request.size = static_cast<uint64_t>(size);
  return request;
}

Norvi::QuickCheckRequest NoWorkCheck(int64_t size, const std::string& qmd5) {
  auto check = NoWorkTarget<Norvi::QuickCheckRequest>(size);
  check.qmd5 = Utf8ToUtf16(qmd5);
  return check;
}

Norvi::UploadCompleteRequest NoWorkCompletion(int64_t size, const std::string& md5, const std::string& qmd5,
                                              const std::string& uploadId) {
  auto complete = NoWorkTarget<Norvi::UploadCompleteRequest>(size);
  complete.md5 = Utf8ToUtf16(md5);
  complete.qmd5 = Utf8ToUtf16(qmd5);
  complete.uploadId = Utf8ToUtf16(uploadId);
  return complete;
}

// Seconds of a no-work upload: of its sections alone, and of the whole
// protocol (the check, the sections, the completion). Bodies are built
// between the check and the sections, outside the time.
struct NoWorkTimes {
  double sections = 0;
  double whole = 0;
};

// The no-work client on one keep-alive connection of its own, each answer
// awaited.
NoWorkTimes NoWorkUpload(int port, const std::string& cookie, const std::vector<std::string>& sections,
                         int64_t size, const std::string& md5, const std::string& qmd5) {
  Connection connection = Connection::To(port);
  auto call = [&](const std::string& head, const void* body, size_t length) {
    connection.Write(head.data(), head.size());
    connection.Write(body, length);
    const std::string reply = connection.Head();
    const std::string answer = connection.Body(Connection::ContentLength(reply), true);
    Check(answer.find("\"OK\"") != std::string::npos, "no-work client refused: " + reply + answer);
    return web::json::value::parse(answer).at("data");
  };
  auto post = [&](const std::string& path, const web::json::value& inner) {
    web::json::value body = web::json::value::object();
    body["data"] = inner;
    const std::string text = body.serialize();
    return call("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                    "\r\n\r\n",
                text.data(), text.size());
  };
  auto fields = [](const Norvi::QuickCheckRequest& c) {
    web::json::value inner = web::json::value::object();
    inner["autoRename"] = web::json::value::boolean(c.autoRename);
    inner["folderId"] = web::json::value::number(c.folderId);
    inner["ignoreSame"] = web::json::value::boolean(c.ignoreSame);
    inner["name"] = web::json::value::string(Utf16ToUtf8(c.name));
    inner["size"] = web::json::value::number(c.size);
    inner["type"] = web::json::value::string(Utf16ToUtf8(c.type));
    return inner;
  };
  const Norvi::QuickCheckRequest check = NoWorkCheck(size, qmd5);
  web::json::value checkBody = fields(check);
  checkBody["qmd5"] = web::json::value::string(qmd5);

  NoWorkTimes times;
  auto start = Clock::now();
  const std::string uploadId = post("/quick/check", checkBody).at("uploadId").as_string();
  const double checking = Seconds(start);
  const auto requests = NoWorkSections(cookie, sections, size, uploadId);
  web::json::value completeBody = fields(check);
  completeBody["lastModified"] = web::json::value::number(0);
  completeBody["md5"] = web::json::value::string(md5);
  completeBody["qmd5"] = web::json::value::string(qmd5);
  completeBody["uploadId"] = web::json::value::string(uploadId);

  start = Clock::now();
  for (const auto& [head, body] : requests) call(head, body->Bytes(), body->Size());
  times.sections = Seconds(start);
  post("/upload/complete", completeBody);
  times.whole = checking + Seconds(start);
  return times;
}

// The same calls sent in order through the addon's HTTP service.
NoWorkTimes NoWorkUploadThroughService(const std::shared_ptr<Norvi::HttpService>& service, const std::string& cookie,
                                       const std::vector<std::string>& sections, int64_t size,
                                       const std::string& md5, const std::string& qmd5) {
  Norvi::TransferApiClient api(service);
  NoWorkTimes times;
  auto start = Clock::now();
  const std::string uploadId = Utf16ToUtf8(*api.QuickCheck(NoWorkCheck(size, qmd5)).get().uploadId);
  const double checking = Seconds(start);
  const auto requests = NoWorkSections(cookie, sections, size, uploadId);
  const auto complete = NoWorkCompletion(size, md5, qmd5, uploadId);
  start = Clock::now();
  for (const auto& request : requests) api.UploadSection(request.second).get();
  times.sections = Seconds(start);
  api.UploadComplete(complete).get();
  times.whole = checking + Seconds(start);
  return times;
}

// The two MD5 passes of an upload, each over the whole file, in parallel.
double TwoMd5Passes(const std::string& source, int64_t size) {
  const auto start = Clock::now();
  std::thread other([&] { Norvi::FileMd5Hex(Utf8ToUtf16(source), size); });
  Norvi::FileMd5Hex(Utf8ToUtf16(source), size);
  other.join();
  return Seconds(start);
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
  // The no-work client makes the calls of a file that gets a quick digest.
  Check(size > Norvi::kFullDigestUploadSize, "the file must be over 64 MiB");
  const std::string qmd5 = Norvi::QuickMd5Hex(Utf8ToUtf16(source), size);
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
  std::vector<double> upTask, upCurl, putCurl, downTask, downCurl, upNoWork, upService, upNoWorkWhole, upServiceWhole, upSink, md5Passes;
  Sink sink(size);
  auto sinkService = std::make_shared<Norvi::HttpService>(Utf8ToUtf16(sink.BaseUri()), u"test-token", u"zh");
  const int port = std::stoi(standin.BaseUri().substr(standin.BaseUri().rfind(':') + 1));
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
      const std::string uploadId = OpenUpload(service, u"curl.bin", size, md5);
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

    // The no-work client on the same stand-in.
    standin.Control("POST", "/__standin/reset");
    {
      const NoWorkTimes own = NoWorkUpload(port, cookie, sections, size, md5, qmd5);
      upNoWork.push_back(own.sections);
      upNoWorkWhole.push_back(own.whole);
      standin.Control("POST", "/__standin/reset");
      const NoWorkTimes through = NoWorkUploadThroughService(service, cookie, sections, size, md5, qmd5);
      upService.push_back(through.sections);
      upServiceWhole.push_back(through.whole);
      malloc_trim(0);  // its bodies must not count in the next run's peak
    }

    // The task upload to the sink, beside the two digest passes.
    {
      auto up = Norvi::TransferTaskInfo::ForUpload(Utf8ToUtf16(source), u"private", 1, u"sink.bin", 0,
                                                   false, Norvi::FileExistsOption::ABORT);
      auto start = Clock::now();
      std::make_shared<Norvi::FileUploadTask>(up, sinkService)->Start().get();
      upSink.push_back(Seconds(start));
      Check(up->state == Norvi::TransferTaskState::COMPLETED, "sink upload: " + Utf16ToUtf8(up->Error()));
      md5Passes.push_back(TwoMd5Passes(source, size));
    }
  }

  const double mib = static_cast<double>(size) / MiB;
  // One figure, then what it measured against what.
  auto row = [mib](const char* what, const std::vector<double>& task, const std::vector<double>& curl,
                   const char* against) {
    std::vector<double> ratios;
    for (size_t i = 0; i < task.size(); ++i) ratios.push_back(curl[i] / task[i]);
    std::printf("%-9s task %7.1f MiB/s   curl %7.1f MiB/s   task/curl %.2f (runs %.2f..%.2f)\n", what,
                mib / Median(task), mib / Median(curl), Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    std::printf("  (%s)\n", against);
  };
  std::printf("%d runs of %.0f MiB against the stand-in on 127.0.0.1 (medians)\n", runs, mib);
  row("upload", upTask, putCurl,
      "task/curl above is against curl's single PUT, as e2e.js's uploadVsSinglePut");
  row("upload", upTask, upCurl,
      "task/curl above is against curl's sections on one connection, as e2e.js's uploadVsSections");
  row("upload", upTask, upNoWork,
      "task/curl above is against the no-work client's sections on one connection");
  row("upload", upTask, upNoWorkWhole,
      "task/curl above is against the no-work client's check, sections and completion");
  row("upload", upTask, upService,
      "task/curl above is against the no-work client's sections through the addon's HTTP service");
  row("upload", upTask, upServiceWhole,
      "task/curl above is against the no-work client's whole upload through the addon's HTTP service");
  row("no-work", upService, upNoWork,
      "above: the no-work client's sections through the addon's HTTP service / on its own connection");
  row("no-work", upServiceWhole, upNoWorkWhole,
      "above: the same for the whole upload");
  row("upload", upSink, md5Passes,
      "both above against the no-work sink: task upload / the two MD5 passes in parallel");
  row("download", downTask, downCurl, "task/curl above is against curl's GET of the content to a file");
  std::printf("peak resident memory during the task upload: %.1f MiB (%.1f MiB before it)\n",
              peakKiB / 1024.0, baseKiB / 1024.0);
  fs::remove_all(dir);
  fs::remove_all(standinRoot);
  return 0;
}
