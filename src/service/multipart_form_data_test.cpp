#include "service/multipart_form_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Norvi {
namespace {

const std::string kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string Delimiter(const MultipartFormData& form) { return "\r\n--" + form.Boundary(); }
std::string Close(const MultipartFormData& form) { return "\r\n--" + form.Boundary() + "--\r\n"; }
std::string DataHeader(const std::string& name, const std::string& filename, const std::string& type) {
  return "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: " + type + "\r\n\r\n";
}

TEST(MultipartFormDataTest, BoundaryIsThePrefixAndSixteenDrawnCharacters) {
  MultipartFormData first;
  MultipartFormData second;
  for (const auto* form : {&first, &second}) {
    const std::string& boundary = form->Boundary();
    ASSERT_EQ(boundary.size(), 36u);
    EXPECT_EQ(boundary.substr(0, 20), "----CppRestSdkClient");
    EXPECT_EQ(boundary.find_first_not_of(kAlphabet, 20), std::string::npos);
  }
  EXPECT_NE(first.Boundary(), second.Boundary());
  EXPECT_EQ(first.ContentType(), "multipart/form-data; boundary=" + first.Boundary());
}

TEST(MultipartFormDataTest, BodiesAreByteExact) {
  MultipartFormData empty;
  EXPECT_EQ(empty.GenBody(), Close(empty));
  EXPECT_EQ(empty.GenBody().size(), 44u);

  MultipartFormData text;
  text.AddParam("param", "{\"a\":1}");
  EXPECT_EQ(text.GenBody(), Delimiter(text) + "\r\nContent-Disposition: form-data; name=\"param\"\r\n\r\n{\"a\":1}" +
                                Close(text));

  // Data parts are octet streams whatever their file name says.
  MultipartFormData data;
  data.AddData("file", "a.txt", "xyz");
  EXPECT_EQ(data.GenBody(), Delimiter(data) + DataHeader("file", "a.txt", "application/octet-stream") + "xyz" +
                                Close(data));

  MultipartFormData binary;
  const std::string content("a\0b\r\nc", 6);
  binary.AddData("file", "x", content);
  EXPECT_EQ(binary.GenBody(), Delimiter(binary) + DataHeader("file", "x", "application/octet-stream") + content +
                                  Close(binary));
}

TEST(MultipartFormDataTest, PartsComeTextThenFilesThenDataInKeyOrder) {
  std::string path = ::testing::TempDir() + "multipart_notes.txt";
  std::ofstream(path, std::ios::binary) << "file body";

  MultipartFormData form;
  form.AddData("file", "b", "2");
  form.AddFile("upload", path);
  form.AddData("file", "a", "1");
  form.AddData("A", "z", "0");
  form.AddParam("p", "v1");
  form.AddParam("p", "v2");
  form.AddData("file", "b", "3");  // replaces the first one

  std::string expected = Delimiter(form) + "\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv1" +
                         Delimiter(form) + "\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv2" +
                         Delimiter(form) + DataHeader("upload", "multipart_notes.txt", "text/plain") + "file body" +
                         Delimiter(form) + DataHeader("A", "z", "application/octet-stream") + "0" +
                         Delimiter(form) + DataHeader("file", "a", "application/octet-stream") + "1" +
                         Delimiter(form) + DataHeader("file", "b", "application/octet-stream") + "3" + Close(form);
  EXPECT_EQ(form.GenBody(), expected);
  std::remove(path.c_str());
}

TEST(MultipartFormDataTest, QuotesAndLineBreaksInNamesCannotEndTheHeader) {
  MultipartFormData form;
  form.AddParam("a\"b", "v");
  form.AddData("n\r\nX-Injected: 1", "f\"\r\n.txt", "c");
  std::string expected = Delimiter(form) + "\r\nContent-Disposition: form-data; name=\"a%22b\"\r\n\r\nv" +
                         Delimiter(form) +
                         DataHeader("n%0D%0AX-Injected: 1", "f%22%0D%0A.txt", "application/octet-stream") + "c" +
                         Close(form);
  EXPECT_EQ(form.GenBody(), expected);
}

TEST(MultipartFormDataTest, BoundaryFoundInContentIsDrawnAgain) {
  MultipartFormData form;
  const std::string first = form.Boundary();
  form.AddData("file", "f", "before --" + first + " after");
  const std::string& body = form.GenBody();
  EXPECT_NE(form.Boundary(), first);
  EXPECT_EQ(body.find(form.Boundary() + "--\r\n"), body.size() - form.Boundary().size() - 4);
  // The new boundary appears only in the delimiter and the close.
  size_t count = 0;
  for (size_t at = body.find(form.Boundary()); at != std::string::npos; at = body.find(form.Boundary(), at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
}

// The body written around data placed first equals the builder's body for
// the same parts, byte for byte (each with its own boundary), also when the
// text is shorter than the room placed for it.
TEST(MultipartFormDataTest, BodyWrittenAroundItsDataEqualsTheBuiltBody) {
  struct Case {
    const char* name;
    std::string text, dataName, filename, data;
    size_t spareRoom;
  };
  const std::vector<Case> cases = {
      {"plain", "{\"blockMd5\":\"00\"}", "file", "a.bin", "section bytes", 0},
      {"binary data", "{}", "file", "x", std::string("a\0b\r\n--c\0", 10), 0},
      {"empty data", "{\"k\":1}", "file", "e", "", 0},
      {"quotes and breaks in names", "v", "n\"\r\n", "f\"\r\n.txt", "c", 0},
      {"text shorter than its room", "{\"id\":\"u\"}", "file", "r.bin", "data", 64},
      {"empty text in a room", "", "file", "r.bin", std::string(5000, 'd'), 7},
  };
  MultipartDataBody body;  // one body serves every case, shrinking and growing
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char* data = body.Place("param", c.text.size() + c.spareRoom, c.dataName, c.filename, c.data.size());
    std::copy(c.data.begin(), c.data.end(), data);
    body.Seal(c.text);
    MultipartFormData form;
    form.AddParam("param", c.text);
    form.AddData(c.dataName, c.filename, c.data);
    std::string built = form.GenBody();
    for (size_t at = built.find(form.Boundary()); at != std::string::npos; at = built.find(form.Boundary(), at)) {
      built.replace(at, form.Boundary().size(), body.Boundary());
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.Bytes()), body.Size()), built);
    EXPECT_EQ(body.ContentType(), "multipart/form-data; boundary=" + body.Boundary());
  }
  EXPECT_THROW(body.Seal("longer than placed"), std::logic_error);

  // Sections whose text grows by a few bytes (a longer offset) keep the
  // storage: their data moves only by those bytes, into pages already there.
  const size_t large = 1 << 20;
  unsigned char* at = body.Place("param", 90, "file", "l", large);
  EXPECT_EQ(body.Place("param", 93, "file", "l", large), at + 3);
}

TEST(MultipartFormDataTest, BoundaryInPlacedDataIsDrawnAgainAroundIt) {
  MultipartDataBody body;
  const std::string first = body.Boundary();
  const std::string data = "before --" + first + " after";
  std::copy(data.begin(), data.end(), body.Place("param", 1, "file", "f", data.size()));
  body.Seal("p");
  EXPECT_NE(body.Boundary(), first);
  const std::string bytes(reinterpret_cast<const char*>(body.Bytes()), body.Size());
  EXPECT_NE(bytes.find(data), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - body.Boundary().size() - 8), "\r\n--" + body.Boundary() + "--\r\n");
}

TEST(MultipartFormDataTest, BoundaryAcrossWrittenPiecesIsDrawnAgainAroundIt) {
  MultipartDataBody body;
  const std::string first = body.Boundary();
  const std::string data = "before --" + first + " after";
  unsigned char* at = body.Place("param", 1, "file", "f", data.size());
  std::copy(data.begin(), data.end(), at);
  // The boundary begins in the first piece and ends in the second.
  const size_t cut = data.find(first) + first.size() / 2;
  body.Written(0, cut);
  body.Written(cut, data.size() - cut);
  EXPECT_THROW(body.Written(0, 1), std::logic_error);
  body.Seal("p");
  EXPECT_NE(body.Boundary(), first);
  const std::string bytes(reinterpret_cast<const char*>(body.Bytes()), body.Size());
  EXPECT_NE(bytes.find(data), std::string::npos);

  // Pieces without it keep the boundary; data left untold is searched in Seal.
  const std::string kept = body.Boundary();
  const std::string plain = "no boundary in here";
  std::copy(plain.begin(), plain.end(), body.Place("param", 1, "file", "f", plain.size()));
  body.Written(0, 5);
  body.Written(5, plain.size() - 5);
  body.Seal("p");
  EXPECT_EQ(body.Boundary(), kept);
  const std::string partly = "x --" + kept;
  std::copy(partly.begin(), partly.end(), body.Place("param", 1, "file", "f", partly.size()));
  body.Written(0, 2);
  body.Seal("p");
  EXPECT_NE(body.Boundary(), kept);
}

TEST(MultipartFormDataTest, UnreadableFilePartFailsTheBody) {
  MultipartFormData form;
  form.AddFile("upload", ::testing::TempDir() + "no/such/file");
  EXPECT_THROW(form.GenBody(), std::runtime_error);
}

TEST(MultipartFormDataTest, FileNameAndTypeFollowTheExtension) {
  struct Case {
    std::string path, name, type;
  } cases[] = {
      {"/x/photo.JPG", "photo.JPG", "image/jpeg"},
      {"C:\\docs\\a.jpeg", "a.jpeg", "image/jpeg"},
      {"notes.log", "notes.log", "text/plain"},
      {"d/e.TxT", "e.TxT", "text/plain"},
      {"archive.tar.gz", "archive.tar.gz", "application/octet-stream"},
      {"README", "README", "application/octet-stream"},
      {"dir/.txt", ".txt", "text/plain"},
      {"name.", "name.", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto [name, type] = MultipartFormData::FileNameAndType(c.path);
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(type, c.type) << c.path;
  }
}

}  // namespace
}  // namespace Norvi
