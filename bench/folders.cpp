// Folder transfer benchmark: uploads a local folder of many small files to
// the stand-in service with a FolderUploadTask, downloads it again with a
// FolderDownloadTask, and prints for each files per second, pool tasks and
// context switches (of the whole process) per file.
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

#include "platform/task_pool.h"
#include "service/http_service.h"
#include "service/text.h"
#include "support/standin_process.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir of files> [base uri] [token]\n", argv[0]);
    return 2;
  }
  namespace fs = boost::filesystem;
  const fs::path source = fs::absolute(argv[1]);
  std::unique_ptr<test::StandinProcess> standin;
  std::string baseUri = argc > 2 ? argv[2] : "";
  std::string token = argc > 3 ? argv[3] : "test-token";
  if (baseUri.empty()) {
    standin = std::make_unique<test::StandinProcess>(token);
    baseUri = standin->BaseUri();
  }
  auto service = std::make_shared<HttpService>(Utf8ToUtf16(baseUri), Utf8ToUtf16(token), u"zh");

  auto up = TransferTaskInfo::ForUpload(Utf8ToUtf16(source.string()), u"private", 1,
                                        u"bench-" + NewUuid(), 0, true, FileExistsOption::ABORT);
  const Cost upCost = Measure([&] { std::make_shared<FolderUploadTask>(up, service)->Start().get(); });
  if (up->state != TransferTaskState::COMPLETED) {
    std::fprintf(stderr, "upload ended in state %d\n", up->state.load());
    return 1;
  }

  const fs::path target = fs::temp_directory_path() / fs::unique_path("bench-down-%%%%%%%%");
  auto down = TransferTaskInfo::ForDownload(u"private", up->remoteId, Utf8ToUtf16(target.string()),
                                            0, true, FileExistsOption::ABORT);
  const Cost downCost = Measure([&] { std::make_shared<FolderDownloadTask>(down, service)->Start().get(); });
  fs::remove_all(target);
  if (down->state != TransferTaskState::COMPLETED) {
    std::fprintf(stderr, "download ended in state %d\n", down->state.load());
    return 1;
  }

  const double files = static_cast<double>(up->files.load());
  for (const auto& [name, cost] : {std::pair{"upload", upCost}, std::pair{"download", downCost}}) {
    std::printf("folder %-8s %.0f files in %.2f s, %.1f files/s, %.1f pool tasks and %.1f context switches a file\n",
                name, files, cost.seconds, files / cost.seconds, cost.tasks / files, cost.switches / files);
  }
  std::printf("UPLOAD_FPS=%.1f\nDOWNLOAD_FPS=%.1f\n", files / upCost.seconds, files / downCost.seconds);
  std::printf("UPLOAD_TASKS=%.1f\nDOWNLOAD_TASKS=%.1f\nUPLOAD_SWITCHES=%.1f\nDOWNLOAD_SWITCHES=%.1f\n",
              upCost.tasks / files, downCost.tasks / files, upCost.switches / files, downCost.switches / files);
  return 0;
}
