#include "service/multipart_form_data.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

#include <pplx/pplxtasks.h>

namespace Norvi {

namespace {

constexpr char kBoundaryPrefix[] = "----CppRestSdkClient";
constexpr char kBoundaryAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kDrawnCharacters = 16;

// A quote, CR or LF would end the header field or the quoted text.
std::string QuoteSafe(const std::string& text) {
  std::string safe;
  safe.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': safe += "%22"; break;
      case '\r': safe += "%0D"; break;
      case '\n': safe += "%0A"; break;
      default: safe += c;
    }
  }
  return safe;
}

constexpr char kOctetStream[] = "application/octet-stream";

// The pieces of a body, one writer for both builders.
std::string TextPartHead(const std::string& boundary, const std::string& name) {
  return "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + QuoteSafe(name) + "\"\r\n\r\n";
}

std::string FilePartHead(const std::string& boundary, const std::string& name, const std::string& filename,
                         const std::string& type) {
  return "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + QuoteSafe(name) +
         "\"; filename=\"" + QuoteSafe(filename) + "\"\r\nContent-Type: " + type + "\r\n\r\n";
}

std::string Closing(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// Pages for section bodies, mapped whole and given back whole. The last
// two given back are kept for the next bodies: an upload uses two at a
// time, and fresh pages cost a fault each on first touch, which a run of
// uploads would otherwise pay for every file.
class BodyPages {
 public:
  static BodyPages& Shared() {
    static BodyPages* pages = new BodyPages;  // used until the process ends
    return *pages;
  }
  // At least `size` bytes; `size` becomes their count.
  unsigned char* Take(size_t& size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto best = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->second >= size && (best == kept_.end() || it->second < best->second)) best = it;
      }
      if (best != kept_.end()) {
        unsigned char* data = best->first;
        size = best->second;
        kept_.erase(best);
        return data;
      }
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    return static_cast<unsigned char*>(data);
  }
  void Give(unsigned char* data, size_t size) {
    std::pair<unsigned char*, size_t> dropped{data, size};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kept_.emplace_back(data, size);
      if (kept_.size() <= kKept) return;
      // The smallest goes: the kept ones serve the largest sections.
      auto smallest = std::min_element(kept_.begin(), kept_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
      dropped = *smallest;
      kept_.erase(smallest);
    }
    munmap(dropped.first, dropped.second);
  }

 private:
  static constexpr size_t kKept = 2;
  std::mutex mutex_;
  std::vector<std::pair<unsigned char*, size_t>> kept_;
};

bool Holds(const unsigned char* data, size_t size, const std::string& text) {
  const auto* end = data + size;
  return std::search(data, end, std::boyer_moore_horspool_searcher(text.begin(), text.end())) != end;
}

}  // namespace

MultipartFormData::MultipartFormData() : boundary_(DrawBoundary()) {}

std::string MultipartFormData::DrawBoundary() {
  // Seeded per thread from the system's entropy, so that boundaries cannot
  // be predicted and placed in content on purpose.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kBoundaryAlphabet) - 2);
  std::string boundary = kBoundaryPrefix;
  for (size_t i = 0; i < kDrawnCharacters; ++i) boundary += kBoundaryAlphabet[pick(generator)];
  return boundary;
}

void MultipartFormData::AddParam(const std::string& name, const std::string& value) {
  params_.emplace_back(name, value);
}

void MultipartFormData::AddFile(const std::string& name, const std::string& path) { files_.emplace_back(name, path); }

void MultipartFormData::AddData(const std::string& name, const std::string& filename, const std::string& content) {
  data_[{name, filename}] = content;
}

std::string MultipartFormData::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

const std::string& MultipartFormData::GenBody() {
  std::vector<pplx::task<std::string>> reads;
  for (const auto& file : files_) {
    reads.push_back(pplx::create_task([path = file.second] { return ReadFile(path); }));
  }
  // Every read is waited for, so none ends with an exception nobody sees.
  std::vector<std::string> fileContents;
  std::exception_ptr failure;
  for (auto& read : reads) {
    try {
      fileContents.push_back(read.get());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);

  while (AnyContentContains(boundary_, fileContents)) boundary_ = DrawBoundary();
  Write(fileContents);
  return body_;
}

bool MultipartFormData::AnyContentContains(const std::string& text, const std::vector<std::string>& fileContents) const {
  for (const auto& param : params_) {
    if (param.second.find(text) != std::string::npos) return true;
  }
  for (const auto& content : fileContents) {
    if (content.find(text) != std::string::npos) return true;
  }
  for (const auto& part : data_) {
    if (part.second.find(text) != std::string::npos) return true;
  }
  return false;
}

void MultipartFormData::Write(const std::vector<std::string>& fileContents) {
  body_.clear();
  for (const auto& [name, value] : params_) {
    body_ += TextPartHead(boundary_, name);
    body_ += value;
  }
  for (size_t i = 0; i < files_.size(); ++i) {
    auto [filename, type] = FileNameAndType(files_[i].second);
    body_ += FilePartHead(boundary_, files_[i].first, filename, type);
    body_ += fileContents[i];
  }
  for (const auto& [key, content] : data_) {
    body_ += FilePartHead(boundary_, key.first, key.second, kOctetStream);
    body_ += content;
  }
  body_ += Closing(boundary_);
}

std::pair<std::string, std::string> MultipartFormData::FileNameAndType(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, kOctetStream};
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "jpg" || extension == "jpeg") return {name, "image/jpeg"};
  if (extension == "txt" || extension == "log") return {name, "text/plain"};
  return {name, kOctetStream};
}

MultipartDataBody::MultipartDataBody() : boundary_(MultipartFormData::DrawBoundary()) {}

MultipartDataBody::~MultipartDataBody() {
  if (storage_) BodyPages::Shared().Give(storage_, capacity_);
}

unsigned char* MultipartDataBody::Place(const std::string& textName, size_t textRoom, const std::string& dataName,
                                        const std::string& filename, size_t dataSize) {
  textName_ = textName;
  dataName_ = dataName;
  filename_ = filename;
  textRoom_ = textRoom;
  dataSize_ = dataSize;
  dataAt_ = TextPartHead(boundary_, textName).size() + textRoom +
            FilePartHead(boundary_, dataName, filename, kOctetStream).size();
  // Grows only: the data of one section is never moved or filled twice.
  const size_t size = dataAt_ + dataSize + Closing(boundary_).size();
  if (capacity_ < size) {
    if (storage_) BodyPages::Shared().Give(storage_, capacity_);
    storage_ = nullptr;
    capacity_ = 0;
    // Whole pages: the few bytes a later section's larger offset adds fit.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t capacity = (size + page - 1) / page * page;
    storage_ = BodyPages::Shared().Take(capacity);
    capacity_ = capacity;
  }
  start_ = 0;
  size_ = size;
  searched_ = 0;
  held_ = false;
  return storage_ + dataAt_;
}

void MultipartDataBody::Written(size_t at, size_t size) {
  if (at != searched_ || size > dataSize_ - at) throw std::logic_error("data written out of order or beyond its room");
  // From where a boundary that crosses into this piece would begin.
  const size_t from = at - std::min(at, boundary_.size() - 1);
  held_ = held_ || Holds(storage_ + dataAt_ + from, at + size - from, boundary_);
  searched_ = at + size;
}

void MultipartDataBody::Seal(const std::string& text) {
  if (text.size() > textRoom_) throw std::logic_error("text part is longer than its placed room");
  const unsigned char* data = storage_ + dataAt_;
  // What Written searched needs no second pass unless it held the boundary.
  bool held = searched_ == dataSize_ ? held_ : Holds(data, dataSize_, boundary_);
  // Drawn boundaries all have one length, so the data stays where it is.
  while (text.find(boundary_) != std::string::npos || held) {
    boundary_ = MultipartFormData::DrawBoundary();
    held = Holds(data, dataSize_, boundary_);
  }
  searched_ = 0;
  held_ = false;
  const std::string head = TextPartHead(boundary_, textName_) + text +
                           FilePartHead(boundary_, dataName_, filename_, kOctetStream);
  const std::string tail = Closing(boundary_);
  start_ = dataAt_ - head.size();
  size_ = head.size() + dataSize_ + tail.size();
  std::memcpy(storage_ + start_, head.data(), head.size());
  std::memcpy(storage_ + dataAt_ + dataSize_, tail.data(), tail.size());
}

std::string MultipartDataBody::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartFormData::ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw std::runtime_error("cannot read " + path);
  return content;
}

}  // namespace Norvi
