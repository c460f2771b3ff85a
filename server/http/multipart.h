// multipart/form-data bodies (file uploads). Pure: no I/O, no Beast.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::http {

struct FilePart {
  std::string filename;      // as the client sent it; callers sanitise before use
  std::string content_type;  // the part's Content-Type, "" when the client sent none
  std::string data;
};

struct MultipartForm {
  // Text fields and files by field name, each list in the order of the body.
  std::map<std::string, std::vector<std::string>, std::less<>> fields;
  std::map<std::string, std::vector<FilePart>, std::less<>> files;

  // The first value or file of a field, nullptr when there is none.
  const std::string* field(std::string_view name) const;
  const FilePart* file(std::string_view name) const;
};

// The boundary parameter of a multipart Content-Type, nullopt when the media
// type is not multipart or the parameter is missing or empty.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// Parses a whole multipart body. A part with a non-empty filename (or
// filename*) parameter is a file, any other named part a text field; parts
// without a name are skipped. Accepts CRLF or bare LF line ends, a preamble,
// quoted boundaries and transport padding after delimiters. Returns nullopt
// for a missing boundary or a malformed or truncated body.
std::optional<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body);

}  // namespace tolvane::http
