/*
 * Implements the request context. The constructor splits the target once into path, raw query and
 * path segments. The accessors read headers, query, form and multipart values, parsing the query
 * and the multipart body on first use and caching them. Next() walks the router's entries starting
 * at next_entry_, so each call resumes after the entry run last, and RunEntry binds a route's
 * parameter segments into params_ before calling its handler. The response helpers either go
 * through Bytes or write response_ directly.
 */
#include "http/context.h"

#include <array>

#include "http/router.h"
#include "http/static_files.h"
#include "http/url.h"

namespace tolvane::http {
namespace {

// header() and response_header() return this by reference when no field matches, so it must
// outlive every call; a static empty string serves.
const std::string kEmpty;
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// The path part of a request target: origin form "/a?b", absolute form
// "http://host/a?b", or the asterisk form "*".
std::string_view TargetPath(std::string_view target, std::string_view& query) {
  query = {};
  std::size_t q = target.find('?');
  if (q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  if (!target.empty() && target.front() != '/' && target != "*") {
    std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

// Indentation -1 gives compact output. The replace handler substitutes invalid UTF-8 in strings
// instead of throwing, which the JSON() helpers rely on.
std::string DumpJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string DumpJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Dispatches on length first, so each name is compared with at most two literals. The comparison
// is exact, so "get" is OTHER.
Method ParseMethod(std::string_view name) noexcept {
  switch (name.size()) {
    case 3:
      if (name == "GET") return Method::GET;
      if (name == "PUT") return Method::PUT;
      break;
    case 4:
      if (name == "HEAD") return Method::HEAD;
      if (name == "POST") return Method::POST;
      break;
    case 5:
      if (name == "PATCH") return Method::PATCH;
      break;
    case 6:
      if (name == "DELETE") return Method::DELETE_;
      break;
    case 7:
      if (name == "OPTIONS") return Method::OPTIONS;
      break;
    default:
      break;
  }
  return Method::OTHER;
}

std::string_view MethodName(Method m) noexcept {
  switch (m) {
    case Method::GET: return "GET";
    case Method::HEAD: return "HEAD";
    case Method::POST: return "POST";
    case Method::PUT: return "PUT";
    case Method::PATCH: return "PATCH";
    case Method::DELETE_: return "DELETE";
    case Method::OPTIONS: return "OPTIONS";
    case Method::OTHER: break;
  }
  return "OTHER";
}

// request_ is initialized first because it is declared first. method_ and path_ are then derived
// from the member request_, not from the moved-from parameter.
Context::Context(Request request, const Router* router)
    : request_(std::move(request)), method_(ParseMethod(request_.method)), router_(router) {
  std::string_view query;
  // path_ is an owned copy because segments_ and params_ hold views into it.
  path_ = std::string(TargetPath(request_.target, query));
  // query_string_ views into request_.target, which never changes.
  query_string_ = query;
  segments_ = detail::SplitPath(path_);
}

Context::~Context() = default;

// A linear scan; the reference returned points into request_.headers or at kEmpty.
const std::string& Context::header(std::string_view name) const noexcept {
  for (const auto& [k, v] : request_.headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return kEmpty;
}

std::string Context::query(std::string_view name) const {
  // The query is parsed on the first call and cached. query, has_query and form_value share this
  // cache, and the first pair with the name wins.
  if (!query_cache_) query_cache_ = ParseQuery(query_string_);
  for (const auto& [k, v] : *query_cache_) {
    if (k == name) return v;
  }
  return {};
}

bool Context::has_query(std::string_view name) const {
  if (!query_cache_) query_cache_ = ParseQuery(query_string_);
  for (const auto& [k, v] : *query_cache_) {
    if (k == name) return true;
  }
  return false;
}

// params_ holds raw views set by RunEntry, so each call decodes again. params_ reflects only the
// route entry run most recently.
std::string Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return PercentDecode(v);
  }
  return {};
}

const MultipartForm* Context::multipart() const {
  // The flag is set before parsing, so a non-multipart or malformed body is tried only once and
  // later calls return the same null.
  if (!multipart_parsed_) {
    multipart_parsed_ = true;
    if (MediaType(content_type()) == "multipart/form-data") {
      if (std::optional<MultipartForm> form = ParseMultipart(content_type(), request_.body)) {
        multipart_ = std::make_unique<MultipartForm>(std::move(*form));
      }
    }
  }
  return multipart_.get();
}

// Query values shadow body values: with "?a=1" and the urlencoded body "a=2", form_value("a") is
// "1". The urlencoded body is reparsed on every call, not cached.
std::string Context::form_value(std::string_view name) const {
  if (!query_cache_) query_cache_ = ParseQuery(query_string_);
  for (const auto& [k, v] : *query_cache_) {
    if (k == name) return v;
  }
  std::string media = MediaType(content_type());
  if (media == "application/x-www-form-urlencoded") {
    for (auto& [k, v] : ParseQuery(request_.body)) {
      if (k == name) return std::move(v);
    }
  } else if (media == "multipart/form-data") {
    if (const MultipartForm* form = multipart()) {
      if (const std::string* v = form->field(name)) return *v;
    }
  }
  return {};
}

// The scan starts at next_entry_, so a middleware that calls Next() resumes after itself.
// next_entry_ is advanced before the entry runs, so a nested Next() continues further. When
// nothing matches, next_entry_ moves to the end and 404 is written.
void Context::Next() {
  if (router_ != nullptr) {
    const auto& entries = router_->entries();
    for (std::size_t i = next_entry_; i < entries.size(); ++i) {
      if (entries[i].Matches(*this)) {
        next_entry_ = i + 1;
        RunEntry(entries[i]);
        return;
      }
    }
    next_entry_ = entries.size();
  }
  NotFound();
}

void Context::RunEntry(const detail::Entry& entry) {
  if (entry.kind == detail::EntryKind::kRoute) {
    // Only route entries bind parameters, and params_ is cleared so an earlier route's values do
    // not remain. Each parameter segment takes the request segment at the same index: route
    // "/a/:id" with path "/a/7" gives ("id", "7").
    params_.clear();
    for (std::size_t i = 0; i < entry.segments.size(); ++i) {
      if (entry.segments[i].param) params_.emplace_back(entry.segments[i].text, segments_[i]);
    }
  }
  entry.handler(*this);
}

void Context::NotFound() {
  // The path is HTML-escaped before it is echoed in the 404 text.
  Text(404, "Cannot " + request_.method + " " + HtmlEscape(path_));
}

Context& Context::Status(int status) {
  response_.status = status;
  return *this;
}

Context& Context::SetHeader(std::string name, std::string value) {
  auto& h = response_.headers;
  // Every field of that name, in any case, is removed, and the new one is appended at the end of
  // the list.
  std::erase_if(h, [&](const Header& f) { return EqualsIgnoreCase(f.first, name); });
  h.emplace_back(std::move(name), std::move(value));
  return *this;
}

Context& Context::AddHeader(std::string name, std::string value) {
  response_.headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

void Context::JSON(int status, const nlohmann::ordered_json& body) {
  Bytes(status, "application/json", DumpJSON(body));
}

void Context::JSON(int status, const nlohmann::json& body) {
  Bytes(status, "application/json", DumpJSON(body));
}

void Context::JSON(int status, nlohmann::ordered_json::initializer_list_t body) {
  Bytes(status, "application/json", DumpJSON(nlohmann::ordered_json(body)));
}

void Context::Error(int status, std::string message) {
  nlohmann::ordered_json j;
  j["error"] = std::move(message);
  Bytes(status, "application/json", DumpJSON(j));
}

void Context::Text(int status, std::string text) {
  Bytes(status, kTextPlain, std::move(text));
}

void Context::Bytes(int status, std::string content_type, std::string data) {
  response_.status = status;
  // Because Content-Type is set through SetHeader, a later Bytes replaces an earlier type instead
  // of adding a second one.
  SetHeader("Content-Type", std::move(content_type));
  response_.body = std::move(data);
}

void Context::SendFile(const std::string& path, std::string content_type) {
  std::optional<std::string> data = ReadFileContents(path);
  // An empty optional means no data was read, and the answer becomes a plain-text 404.
  if (!data) return Text(404, "Not Found");
  if (content_type.empty()) content_type = ContentTypeForPath(path);
  Bytes(200, std::move(content_type), std::move(*data));
}

void Context::Redirect(std::string location, int status) {
  response_.status = status;
  SetHeader("Location", std::move(location));
  // The body is cleared so that content written earlier is not sent with the redirect.
  response_.body.clear();
}

void Context::UpgradeWebSocket() { response_.websocket_upgrade = true; }

const std::string& Context::response_header(std::string_view name) const noexcept {
  for (const auto& [k, v] : response_.headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return kEmpty;
}

std::string ContentTypeForPath(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"txt", "text/plain; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"exe", "application/vnd.microsoft.portable-executable"},
      {"msi", "application/x-msi"},
      {"apk", "application/vnd.android.package-archive"},
      {"dmg", "application/x-apple-diskimage"},
  }};
  std::size_t slash = path.find_last_of('/');
  std::size_t dot = path.find_last_of('.');
  // Only a dot after the last slash counts, so "dir.v2/file" has no extension. The extension is
  // lowercased, so "a.HTML" matches "html". "x.tar.gz" yields "gz" and a trailing dot yields "",
  // and both fall back to octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = ToLower(path.substr(dot + 1));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace tolvane::http
