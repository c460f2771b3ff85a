#include "http/multipart.h"

#include <utility>

#include "http/url.h"

namespace tolvane::http {
namespace {

struct HeaderValue {
  std::string value;  // the part before the first ';', trimmed
  std::vector<std::pair<std::string, std::string>> params;  // lower-case names

  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// Parses "type; a=b; c=\"d e\"" into the leading value and its parameters.
HeaderValue ParseHeaderValue(std::string_view s) {
  HeaderValue out;
  std::size_t semi = s.find(';');
  out.value = std::string(TrimSpace(s.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  std::size_t i = semi + 1;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ';')) ++i;
    std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    std::string name = ToLower(TrimSpace(s.substr(name_start, i - name_start)));
    std::string value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i < s.size() && s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') {
          // A backslash escapes a quote or a backslash; before anything else it
          // is kept, so that Windows paths sent unescaped survive.
          if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
          value.push_back(s[i]);
          ++i;
        }
        if (i < s.size()) ++i;  // closing quote
        while (i < s.size() && s[i] != ';') ++i;
      } else {
        std::size_t v_start = i;
        while (i < s.size() && s[i] != ';') ++i;
        value = std::string(TrimSpace(s.substr(v_start, i - v_start)));
      }
    }
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Decodes an extended parameter value: charset'language'percent-encoded.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = ToLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii" && charset != "iso-8859-1") return std::nullopt;
  return PercentDecodeStrict(v.substr(q2 + 1));
}

// Reads one header line starting at pos; advances pos past its line end.
// Returns nullopt when the body ends before a line end.
std::optional<std::string_view> ReadLine(std::string_view body, std::size_t& pos) {
  std::size_t nl = body.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = body.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl + 1;
  return line;
}

}  // namespace

const std::string* MultipartForm::field(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() || it->second.empty() ? nullptr : &it->second.front();
}

const FilePart* MultipartForm::file(std::string_view name) const {
  auto it = files.find(name);
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  HeaderValue ct = ParseHeaderValue(content_type);
  if (ToLower(ct.value).rfind("multipart/", 0) != 0) return std::nullopt;
  const std::string* b = ct.param("boundary");
  if (b == nullptr || b->empty()) return std::nullopt;
  return *b;
}

std::optional<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body) {
  std::optional<std::string> boundary = MultipartBoundary(content_type);
  if (!boundary) return std::nullopt;
  const std::string delim = "--" + *boundary;
  const std::string nl_delim = "\n" + delim;

  // The first delimiter opens the body, or follows a preamble on its own line.
  std::size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    std::size_t at = body.find(nl_delim);
    if (at == std::string_view::npos) return std::nullopt;
    pos = at + nl_delim.size();
  }

  MultipartForm form;
  while (true) {
    // After a delimiter: "--" closes the body, otherwise padding and a line end.
    if (body.substr(pos, 2) == "--") return form;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return std::nullopt;
    }

    // Part headers up to the empty line.
    std::string disposition;
    std::string part_type;
    std::string* last = nullptr;
    while (true) {
      std::optional<std::string_view> line = ReadLine(body, pos);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      if (line->front() == ' ' || line->front() == '\t') {  // folded continuation
        if (last != nullptr) *last += " " + std::string(TrimSpace(*line));
        continue;
      }
      std::size_t colon = line->find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view name = TrimSpace(line->substr(0, colon));
      std::string_view value = TrimSpace(line->substr(colon + 1));
      last = nullptr;
      if (EqualsIgnoreCase(name, "Content-Disposition")) {
        disposition = std::string(value);
        last = &disposition;
      } else if (EqualsIgnoreCase(name, "Content-Type")) {
        part_type = std::string(value);
        last = &part_type;
      }
    }

    // The content runs to the line end before the next delimiter: the
    // boundary followed by "--" or by padding and a line end. The same
    // characters followed by anything else are content.
    std::size_t end = pos;
    while (true) {
      end = body.find(nl_delim, end);
      if (end == std::string_view::npos) return std::nullopt;
      std::size_t after = end + nl_delim.size();
      if (body.substr(after, 2) == "--") break;
      while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
      if (after < body.size() && (body[after] == '\r' || body[after] == '\n')) break;
      ++end;
    }
    std::size_t content_end = (end > pos && body[end - 1] == '\r') ? end - 1 : end;
    std::string_view content = body.substr(pos, content_end - pos);
    pos = end + nl_delim.size();

    HeaderValue cd = ParseHeaderValue(disposition);
    const std::string* name = cd.param("name");
    if (name == nullptr || name->empty()) continue;
    std::string filename;
    if (const std::string* ext = cd.param("filename*")) {
      if (std::optional<std::string> decoded = DecodeExtValue(*ext)) filename = std::move(*decoded);
    }
    if (filename.empty()) {
      if (const std::string* fn = cd.param("filename")) filename = *fn;
    }
    if (filename.empty()) {
      form.fields[*name].emplace_back(content);
    } else {
      form.files[*name].push_back(FilePart{std::move(filename), std::move(part_type), std::string(content)});
    }
  }
}

}  // namespace tolvane::http
