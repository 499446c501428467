// Builds a multipart/form-data body as one byte string. Text parts come
// first (in the order added), then file parts (read from local files when
// the body is built), then data parts (ordered by name, then file name).
//
// Names and file names are written into Content-Disposition with '"', CR
// and LF as %22, %0D and %0A, so they cannot end the header. The boundary is
// drawn at random and drawn again by GenBody while any content contains it:
// take Boundary() or ContentType() after GenBody.
//
// Thread-safety: a builder belongs to one thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Norvi {

class MultipartFormData {
 public:
  MultipartFormData();

  void AddParam(const std::string& name, const std::string& value);
  // The file is read by GenBody, not here.
  void AddFile(const std::string& name, const std::string& path);
  // Replaces the content of an earlier part with the same name and file name.
  void AddData(const std::string& name, const std::string& filename, const std::string& content);

  // Builds the body anew from every part. Throws when a file part cannot be
  // read; no body is built then.
  const std::string& GenBody();

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" and the boundary.
  std::string ContentType() const;

  // The file name a file part announces (after the last '/' or '\\') and its
  // content type by extension.
  static std::pair<std::string, std::string> FileNameAndType(const std::string& path);
  // The whole content of a file; throws std::runtime_error when it cannot be
  // opened or read.
  static std::string ReadFile(const std::string& path);

 private:
  friend class MultipartDataBody;
  static std::string DrawBoundary();
  bool AnyContentContains(const std::string& text, const std::vector<std::string>& fileContents) const;
  void Write(const std::vector<std::string>& fileContents);

  std::string boundary_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::map<std::pair<std::string, std::string>, std::string> data_;
};

// The body of one text part and one data part, written once around the
// data: Place lays the body out and gives where the data goes, the caller
// puts the data there, and Seal writes the parts around it. The bytes equal
// MultipartFormData's body with AddParam(textName, text) and
// AddData(dataName, filename, data), boundary aside; the boundary is drawn
// again in Seal while the text or the data holds it. The text part may be
// shorter than its placed room: the data stays where it lies and the body
// begins later, so data read before its text is known needs no move.
//
// The storage is whole pages, mapped for the body and given back whole when
// it grows or goes: a section's megabytes never settle in a thread's malloc
// arena, where freed memory stays with the process. The process keeps the
// last two given back (one upload's pair) for the next bodies, so that a
// run of uploads does not touch fresh pages for every file.
//
// Thread-safety: a body belongs to one thread at a time; a sealed body may
// be read by several.
class MultipartDataBody {
 public:
  MultipartDataBody();
  ~MultipartDataBody();
  MultipartDataBody(const MultipartDataBody&) = delete;
  MultipartDataBody& operator=(const MultipartDataBody&) = delete;

  // Room for `dataSize` bytes, behind a text part that will hold at most
  // `textRoom` bytes. The storage only grows, so one body serves a run of
  // parts. Throws std::bad_alloc when no pages can be had.
  unsigned char* Place(const std::string& textName, size_t textRoom, const std::string& dataName,
                       const std::string& filename, size_t dataSize);
  // Data bytes [at, at + size) are in place, the pieces told in order from
  // the first: they are searched for the boundary now, while the caller
  // still has them in cache, and Seal searches only what was not told.
  void Written(size_t at, size_t size);
  // Throws std::logic_error when `text` is longer than the placed room.
  void Seal(const std::string& text);

  size_t TextRoom() const { return textRoom_; }
  // The sealed body.
  const unsigned char* Bytes() const { return storage_ + start_; }
  size_t Size() const { return size_; }
  const std::string& Boundary() const { return boundary_; }
  std::string ContentType() const;

 private:
  std::string boundary_;
  unsigned char* storage_ = nullptr;  // mapped pages
  size_t capacity_ = 0;
  size_t start_ = 0;  // where the sealed body begins
  size_t size_ = 0;
  std::string textName_, dataName_, filename_;
  size_t textRoom_ = 0;
  size_t dataAt_ = 0;
  size_t dataSize_ = 0;
  size_t searched_ = 0;  // data bytes [0, searched_) were searched for boundary_
  bool held_ = false;    // and it was found in them
};

}  // namespace Norvi
