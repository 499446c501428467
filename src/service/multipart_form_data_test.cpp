#include "service/multipart_form_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>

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
