// The request context that every handler and middleware receives.
//
// A Context carries one request (method, target, headers, body), the
// request-local values that middleware hands to later layers, the position
// of the request in the router's stack (Next()), and the response being
// built. It is Beast-free on purpose: handler files include this header and
// nothing of the network layer.
//
// A Context belongs to one request and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/multipart.h"

namespace tolvane::http {

enum class Method { GET, HEAD, POST, PUT, PATCH, DELETE_, OPTIONS, OTHER };

// "GET" -> Method::GET; names are case-sensitive, unknown ones are OTHER.
Method ParseMethod(std::string_view name) noexcept;
// The canonical name ("DELETE" for DELETE_, "OTHER" for OTHER).
std::string_view MethodName(Method m) noexcept;

// An error that a handler or middleware throws instead of answering. The
// error handler answers it in plain text: its status and its message.
//   throw http::Error(426, "Upgrade Required");
class Error : public std::runtime_error {
 public:
  Error(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Request-local values (set by middleware, read by later layers).
using LocalValue = std::variant<bool, std::int64_t, std::uint64_t, std::string>;
using Locals = std::map<std::string, LocalValue, std::less<>>;

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// One request as the server hands it over. Tests build these directly.
struct Request {
  std::string method = "GET";  // as sent on the request line
  std::string target = "/";    // request target, e.g. "/api/x?y=1"
  Headers headers;             // in the order received; names as sent
  std::string body;
  std::string remote_address;  // "ip:port" of the peer, "" when unknown
};

// The answer being built. Status 200 with an empty body until a handler says
// otherwise.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool websocket_upgrade = false;  // set by Context::UpgradeWebSocket()
};

class Router;
namespace detail {
struct Entry;
}

class Context {
 public:
  // router may be null (tests of a single handler): Next() then answers 404.
  explicit Context(Request request, const Router* router = nullptr);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  Method method() const noexcept { return method_; }
  const std::string& method_name() const noexcept { return request_.method; }
  // The raw path (still percent-encoded), without the query.
  const std::string& path() const noexcept { return path_; }
  // The request target as sent: path and query.
  const std::string& original_url() const noexcept { return request_.target; }
  // A header's value by case-insensitive name; "" when absent. With repeated
  // fields the first one counts.
  const std::string& header(std::string_view name) const noexcept;
  const Headers& headers() const noexcept { return request_.headers; }
  // A query parameter, percent-decoded with '+' as a blank; "" when absent.
  std::string query(std::string_view name) const;
  bool has_query(std::string_view name) const;
  // A path parameter of the matched route (":rkId" -> param("rkId")),
  // percent-decoded; "" when the route has no such parameter.
  std::string param(std::string_view name) const;
  const std::string& body() const noexcept { return request_.body; }
  const std::string& content_type() const noexcept { return header("Content-Type"); }
  const std::string& remote_address() const noexcept { return request_.remote_address; }
  // The multipart form of a multipart/form-data body, parsed on first use;
  // nullptr when the body is not multipart or is malformed.
  const MultipartForm* multipart() const;
  // A form value: the query first, then an urlencoded body, then the text
  // fields of a multipart body; "" when absent.
  std::string form_value(std::string_view name) const;

  // ---- request-local values ----
  Locals locals;

  // Stores a value: bool as bool, signed integers as int64, unsigned ones as
  // uint64, anything string-like as string.
  template <class T>
  void SetLocal(std::string name, T&& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      locals.insert_or_assign(std::move(name), LocalValue(std::in_place_type<bool>, value));
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      locals.insert_or_assign(std::move(name), LocalValue(std::in_place_type<std::int64_t>, value));
    } else if constexpr (std::is_integral_v<D>) {
      locals.insert_or_assign(std::move(name), LocalValue(std::in_place_type<std::uint64_t>, value));
    } else {
      locals.insert_or_assign(std::move(name),
                              LocalValue(std::in_place_type<std::string>, std::forward<T>(value)));
    }
  }
  // The value when it exists and holds a T, else nullptr.
  template <class T>
  const T* GetLocal(std::string_view name) const {
    auto it = locals.find(name);
    return it == locals.end() ? nullptr : std::get_if<T>(&it->second);
  }

  // ---- the stack walk ----
  // Runs the next entry of the router's stack that matches this request and
  // returns when it is done. When no entry is left, answers 404 with the text
  // "Cannot <METHOD> <path>".
  void Next();

  // ---- response ----
  Context& Status(int status);
  // Replaces every field of that name (case-insensitive).
  Context& SetHeader(std::string name, std::string value);
  // Adds a field, keeping any of the same name.
  Context& AddHeader(std::string name, std::string value);
  // JSON answers; invalid UTF-8 in strings is replaced, never thrown on.
  void JSON(int status, const nlohmann::ordered_json& body);
  void JSON(int status, const nlohmann::json& body);
  // Lets braced literals through without naming a type: JSON(200, {{"ok", true}}).
  void JSON(int status, nlohmann::ordered_json::initializer_list_t body);
  // The JSON error answer {"error": message}.
  void Error(int status, std::string message);
  // text/plain; charset=utf-8
  void Text(int status, std::string text);
  void Bytes(int status, std::string content_type, std::string data);
  // Answers 200 with the file's bytes, read now on the calling thread; the
  // type comes from the extension when content_type is empty. A missing or
  // unreadable file answers 404.
  void SendFile(const std::string& path, std::string content_type = "");
  void Redirect(std::string location, int status = 302);
  // Marks the answer as a WebSocket hand-off: once the walk is over the
  // server passes the connection to its WebSocket endpoint.
  void UpgradeWebSocket();

  int response_status() const noexcept { return response_.status; }
  const std::string& response_body() const noexcept { return response_.body; }
  // The first response field of that name, "" when absent.
  const std::string& response_header(std::string_view name) const noexcept;
  const Response& response() const noexcept { return response_; }
  Response& mutable_response() noexcept { return response_; }

  // The path split into segments (one trailing slash ignored), for the router.
  const std::vector<std::string_view>& segments() const noexcept { return segments_; }

 private:
  friend class Router;

  void RunEntry(const detail::Entry& entry);
  void NotFound();

  Request request_;
  Method method_;
  std::string path_;
  std::string_view query_string_;
  std::vector<std::string_view> segments_;  // views into path_
  std::vector<std::pair<std::string_view, std::string_view>> params_;  // name, raw value
  const Router* router_;
  std::size_t next_entry_ = 0;
  Response response_;

  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_cache_;
  mutable bool multipart_parsed_ = false;
  mutable std::unique_ptr<MultipartForm> multipart_;
};

// The content type the server uses for a file name's extension
// ("a.HTML" -> "text/html; charset=utf-8"); application/octet-stream when unknown.
std::string ContentTypeForPath(std::string_view path);

}  // namespace tolvane::http
