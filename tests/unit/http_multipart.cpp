// multipart/form-data parsing.
#include <gtest/gtest.h>

#include <string>

#include "http/multipart.h"

namespace tolvane::http {
namespace {

TEST(Multipart, FieldsAndSeveralFilesPerField) {
  // Covers a preamble and an epilogue, transport padding after a delimiter, a lower-case header
  // name, repeated field and file names, a nameless part, and a quoted boundary.
  const std::string body =
      "preamble to ignore\r\n"
      "--AaB03x\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "Đề thi 1\r\n"
      "--AaB03x  \r\n"  // transport padding after the delimiter
      "content-disposition: form-data; name=\"files\"; filename=\"..\\\\evil/../a.zip\"\r\n"
      "Content-Type: application/zip\r\n"
      "\r\n"
      "PK\x03\x04\r\n--AaB03xyz\r\nbinary\r\n"
      "--AaB03x\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"b.txt\"; filename*=UTF-8''%C4%90%E1%BB%81.txt\r\n"
      "\r\n"
      "\r\n"
      "--AaB03x\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "second\r\n"
      "--AaB03x\r\n"
      "Content-Disposition: form-data; filename=\"nameless.txt\"\r\n"
      "\r\n"
      "skipped\r\n"
      "--AaB03x--\r\n"
      "epilogue";
  // The quotes around the boundary parameter are removed before matching.
  std::optional<MultipartForm> form = ParseMultipart("multipart/form-data; boundary=\"AaB03x\"", body);
  ASSERT_TRUE(form.has_value());

  ASSERT_EQ(form->fields.at("title").size(), 2u);
  EXPECT_EQ(form->fields.at("title")[0], "Đề thi 1");
  EXPECT_EQ(form->fields.at("title")[1], "second");
  // field returns the first value of a repeated field.
  EXPECT_EQ(*form->field("title"), "Đề thi 1");

  const auto& files = form->files.at("files");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename, "..\\evil/../a.zip");  // as sent: callers sanitise
  EXPECT_EQ(files[0].content_type, "application/zip");
  EXPECT_EQ(files[0].data, "PK\x03\x04\r\n--AaB03xyz\r\nbinary");  // a longer marker is content
  EXPECT_EQ(files[1].filename, "Đề.txt");  // the extended parameter wins
  EXPECT_EQ(files[1].content_type, "");
  // An empty part body still gives an entry, with empty data.
  EXPECT_EQ(files[1].data, "");
  EXPECT_EQ(form->files.size(), 1u);  // the nameless part is skipped
}

TEST(Multipart, BareLineFeedsAndBinaryData) {
  // Built with an explicit length because the data holds a NUL, where a plain literal would end.
  std::string data("a\0b\r\nc", 6);
  // Lines end in a bare LF here, and the header parameters are unquoted.
  std::string body = "--x\nContent-Disposition: form-data; name=f; filename=raw.bin\n\n" + data + "\n--x--";
  // The parameter name BOUNDARY matches whatever its case.
  std::optional<MultipartForm> form = ParseMultipart("multipart/form-data; BOUNDARY=x", body);
  ASSERT_TRUE(form.has_value());
  ASSERT_NE(form->file("f"), nullptr);
  EXPECT_EQ(form->file("f")->data, data);
  EXPECT_EQ(form->file("f")->filename, "raw.bin");
}

TEST(Multipart, EmptyFilenameIsAField) {
  std::optional<MultipartForm> form = ParseMultipart(
      "multipart/form-data; boundary=b",
      "--b\r\nContent-Disposition: form-data; name=\"up\"; filename=\"\"\r\n\r\n\r\n--b--\r\n");
  ASSERT_TRUE(form.has_value());
  // An empty filename makes the part a plain field with an empty value.
  EXPECT_TRUE(form->files.empty());
  EXPECT_EQ(*form->field("up"), "");
}

TEST(Multipart, Malformed) {
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  struct Case {
    const char* content_type;
    std::string body;
  };
  const Case cases[] = {
      {"multipart/form-data", part + "--b--"},                 // no boundary
      {"multipart/form-data; boundary=", part + "--b--"},      // empty boundary
      {"application/json; boundary=b", part + "--b--"},        // not multipart
      {"multipart/form-data; boundary=b", "no delimiter at all"},
      {"multipart/form-data; boundary=b", part},               // never closed
      {"multipart/form-data; boundary=b", part + "--b"},       // delimiter without "--" or line end
      {"multipart/form-data; boundary=b", part + "--bX\r\n"},  // not the delimiter
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=a\r\n"},  // headers cut
      {"multipart/form-data; boundary=b", "--b\r\nBroken header line\r\n\r\nv\r\n--b--"},
  };
  // Malformed input gives no form at all, not a partial one.
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseMultipart(c.content_type, c.body).has_value()) << c.content_type << " | " << c.body;
  }
}

}  // namespace
}  // namespace tolvane::http
