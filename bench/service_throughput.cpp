// Throughput of HttpService against the stand-in, beside curl doing the same
// transfer against the same stand-in in the same run:
//   upload:   a file sent section by section (4 MiB sections, PUT /upload/section)
//   download: the whole file by one ranged GET (Range: bytes=0-) into a file
// Usage: service_throughput [MiB (default 256)] [rounds (default 3)]
// Prints MiB/s for each round and the median ratio HttpService / curl.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <cpprest/filestream.h>
#include <cpprest/http_client.h>

#include "service/http_service.h"
#include "base/text.h"
#include "service/transfer_api_client.h"
#include "support/standin_process.h"

using namespace Norvi;

namespace {

// Both sides cut the file at multiples of this, and the loop in main that hashes and writes the
// sections must use the same step as Section(). A 10 MiB file gives sections of 4, 4 and 2 MiB.
constexpr size_t kSection = 4 * 1024 * 1024;
const std::string kToken = "bench-token";

// An MD5 digest is 16 bytes, so the text is 32 hex digits. Each snprintf writes two digits and a
// NUL that the next one overwrites; the last NUL lands in text[32], which is why the array holds
// 33.
std::string Md5(const unsigned char* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
  char text[33];
  for (unsigned int i = 0; i < length; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return std::string(text, 32);
}

// Wall time on a clock that is never set back. An exception from run passes through, so a failed
// transfer yields no figure.
double Seconds(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so the caller's order survives the sort. Needs at least one value; with an even
// count it gives the upper of the middle two, so {0.8, 0.9} gives 0.9.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Fixture {
  test::StandinProcess& standin;
  std::vector<unsigned char> content;
  std::vector<std::string> sectionMd5;
  std::string md5;
  std::string dir;

  std::shared_ptr<HttpService> Service(size_t chunkSize) const {
    HttpServiceOptions options;
    options.chunkSize = chunkSize;
    return std::make_shared<HttpService>(Utf8ToUtf16(standin.BaseUri()), Utf8ToUtf16(kToken), u"zh", options);
  }

  std::u16string OpenUpload(const std::shared_ptr<HttpService>& service) const {
    standin.Control("POST", "/__standin/reset");
    UploadCheckRequest check;
    check.type = u"private";
    check.folderId = 1;
    check.name = u"bench.bin";
    check.size = content.size();
    check.md5 = Utf8ToUtf16(md5);
    return TransferApiClient(service).UploadCheck(check).get().uploadId.value();
  }

  // Runs after the clock has stopped. Name, size and MD5 repeat what OpenUpload() announced for
  // this id.
  void Complete(const std::shared_ptr<HttpService>& service, const std::u16string& uploadId) const {
    UploadCompleteRequest complete;
    complete.type = u"private";
    complete.folderId = 1;
    complete.name = u"bench.bin";
    complete.size = content.size();
    complete.md5 = Utf8ToUtf16(md5);
    complete.uploadId = uploadId;
    TransferApiClient(service).UploadComplete(complete).get();  // throws unless every byte arrived
  }

  // The index counts from 0 and must lie inside sectionMd5: past the end, the unsigned subtraction
  // for blockSize would wrap.
  SectionUploadRequest Section(size_t index, const std::u16string& uploadId) const {
    SectionUploadRequest section;
    section.name = u"bench.bin";
    section.size = content.size();
    section.startPosition = index * kSection;
    // Only the last section can be shorter: for 10 MiB, index 2 starts at 8 MiB and min(4, 2)
    // leaves 2 MiB.
    section.blockSize = std::min(kSection, content.size() - index * kSection);
    section.blockMd5 = Utf8ToUtf16(sectionMd5[index]);
    section.uploadId = uploadId;
    return section;
  }

  // Only the section loop is timed; opening and completing the upload stay outside, as they do for
  // curl.
  double UploadWithService(size_t chunkSize) const {
    auto service = Service(chunkSize);
    std::u16string uploadId = OpenUpload(service);
    std::vector<unsigned char> buffer(kSection);
    double seconds = Seconds([&] {
      for (size_t i = 0; i < sectionMd5.size(); ++i) {
        SectionUploadRequest section = Section(i, uploadId);
        // The buffer keeps its full 4 MiB even for a short last section, so blockSize says how
        // many of its bytes count.
        std::copy_n(content.begin() + section.startPosition, section.blockSize, buffer.begin());
        // Waiting here keeps one section in flight at a time, in file order.
        TransferApiClient(service).UploadSection(section, buffer).get();
      }
    });
    Complete(service, uploadId);
    return seconds;
  }

  // The service here only opens and completes the upload, so its chunk size has no part in the
  // curl figure.
  double UploadWithCurl() const {
    auto service = Service(64 * 1024);
    std::u16string uploadId = OpenUpload(service);
    std::string config = dir + "/upload.curl";
    {
      // The stream has a scope of its own so that it is flushed and closed before curl reads the
      // file.
      std::ofstream out(config);
      for (size_t i = 0; i < sectionMd5.size(); ++i) {
        SectionUploadRequest section = Section(i, uploadId);
        // The JSON sits inside a quoted value of a curl config file, so each of its quotes is
        // written as \" and curl turns it back into a plain quote.
        std::string param = "{\\\"blockMd5\\\":\\\"" + sectionMd5[i] + "\\\",\\\"blockSize\\\":" +
                            std::to_string(section.blockSize) + ",\\\"name\\\":\\\"bench.bin\\\",\\\"size\\\":" +
                            std::to_string(section.size) + ",\\\"startPosition\\\":" +
                            std::to_string(section.startPosition) + ",\\\"uploadId\\\":\\\"" +
                            Utf16ToUtf8(uploadId) + "\\\"}";
        // Starts a new transfer with its own options. All sections thus go through one curl
        // process, whose start is paid once.
        if (i > 0) out << "next\n";
        out << "url = \"" << standin.BaseUri() << "/upload/section\"\n"
            << "request = PUT\nsilent\noutput = /dev/null\n"
            << "header = \"Cookie: ut=" << kToken << "\"\n"
            << "form-string = \"param=" << param << "\"\n"
            << "form = \"file=@" << dir << "/section" << i << ";filename=bench.bin;type=application/octet-stream\"\n";
      }
    }
    double seconds = Seconds([&] {
      // The time includes starting the shell and curl, and curl reading the section files.
      if (std::system(("curl -K " + config).c_str()) != 0) throw std::runtime_error("curl upload failed");
    });
    Complete(service, uploadId);
    return seconds;
  }

  std::string ContentUrl() const {
    standin.Control("POST", "/__standin/reset");
    auto service = Service(64 * 1024);
    std::string seeded = standin.Control(
        "POST", "/__standin/seed",
        "{\"parentId\":1,\"entries\":[{\"name\":\"dl.bin\",\"size\":" + std::to_string(content.size()) + "}]}");
    int64_t id = web::json::value::parse(seeded)["entries"][0]["id"].as_number().to_int64();
    DownloadCheckRequest check;
    check.fileId = id;
    check.type = u"private";
    check.permission = u"Download";
    return Utf16ToUtf8(TransferApiClient(service).DownloadCheck(check).get().url);
  }

  double DownloadWithService(size_t chunkSize, const std::string& url) const {
    auto service = Service(chunkSize);
    std::string target = dir + "/download.bin";
    return Seconds([&] {
      // Truncating matters because every download, curl's too, writes to this same name.
      auto file = concurrency::streams::fstream::open_ostream(target, std::ios::out | std::ios::trunc).get();
      web::http::http_request request(web::http::methods::GET);
      request.set_request_uri(web::uri(url));
      request.headers().add("Range", "bytes=0-");
      // The body goes straight into the file, not through the reply's buffer.
      request.set_response_stream(file);
      auto response = service->Client().request(request).get();
      // A 200 would mean the range was not honoured, so the two sides would no longer be compared
      // on the same request.
      if (response.status_code() != 206) throw std::runtime_error("expected 206");
      // The reply can be there before its body is; this waits for the rest.
      response.content_ready().get();
      file.close().get();
      // Opened at its end, the file tells its length, which is right only after the close above.
      // Only the length is compared, not the bytes.
      if (std::ifstream(target, std::ios::binary | std::ios::ate).tellg() != static_cast<std::streamoff>(content.size())) {
        throw std::runtime_error("short download");
      }
    });
  }

  // With -f an HTTP error gives a non-zero exit status instead of a saved error page. The quotes
  // keep the shell from acting on characters such as & in the URL.
  double DownloadWithCurl(const std::string& url) const {
    std::string command = "curl -s -f -H 'Cookie: ut=" + kToken + "' -H 'Range: bytes=0-' -o " + dir +
                          "/download.bin '" + url + "'";
    return Seconds([&] {
      if (std::system(command.c_str()) != 0) throw std::runtime_error("curl download failed");
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  try {
    test::StandinProcess standin(kToken);
    Fixture f{standin, std::vector<unsigned char>(mib * 1024 * 1024), {}, {}, {}};
    char pattern[] = "/tmp/service-bench-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the pattern must be a writable array.
    f.dir = mkdtemp(pattern);
    // The fixed seed gives the same content in every run of the same size.
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= f.content.size(); i += 8) {
      uint64_t word = random();
      std::copy_n(reinterpret_cast<unsigned char*>(&word), 8, f.content.begin() + i);
    }
    f.md5 = Md5(f.content.data(), f.content.size());
    // Section i goes to the file "section<i>", the name the curl config refers to. The temporary
    // stream closes at the end of its statement.
    for (size_t at = 0, i = 0; at < f.content.size(); at += kSection, ++i) {
      size_t size = std::min(kSection, f.content.size() - at);
      f.sectionMd5.push_back(Md5(f.content.data() + at, size));
      std::ofstream(f.dir + "/section" + std::to_string(i), std::ios::binary)
          .write(reinterpret_cast<const char*>(f.content.data() + at), static_cast<std::streamsize>(size));
    }

    const double total = static_cast<double>(mib);
    const size_t chunks[] = {HttpServiceOptions().chunkSize, 64 * 1024};  // ours, the library's
    std::string url = f.ContentUrl();
    std::vector<double> upRatio, downRatio;
    std::cout << "size " << mib << " MiB, " << rounds << " rounds; MiB/s\n";
    for (int round = 1; round <= rounds; ++round) {
      double upOurs = total / f.UploadWithService(chunks[0]);
      double upLib = total / f.UploadWithService(chunks[1]);
      double upCurl = total / f.UploadWithCurl();
      url = f.ContentUrl();
      double downOurs = total / f.DownloadWithService(chunks[0], url);
      double downLib = total / f.DownloadWithService(chunks[1], url);
      double downCurl = total / f.DownloadWithCurl(url);
      // Above 1 the service was faster: 200 against curl's 250 MiB/s gives 0.8. The 64K figures
      // are printed but do not enter the ratio.
      upRatio.push_back(upOurs / upCurl);
      downRatio.push_back(downOurs / downCurl);
      std::printf("round %d  upload: service(%zuK) %.1f  service(64K) %.1f  curl %.1f | "
                  "download: service(%zuK) %.1f  service(64K) %.1f  curl %.1f\n",
                  round, chunks[0] / 1024, upOurs, upLib, upCurl, chunks[0] / 1024, downOurs, downLib, downCurl);
    }
    std::printf("median ratio service(%zuK chunk)/curl: upload %.2f, download %.2f\n", chunks[0] / 1024, Median(upRatio),
                Median(downRatio));
    std::system(("rm -rf '" + f.dir + "'").c_str());
  } catch (const std::exception& e) {
    std::cerr << "bench failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
