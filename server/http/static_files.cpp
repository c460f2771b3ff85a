/*
 * Maps a URL path below a static mount to a regular file under a root directory and serves it.
 * ResolveStaticFile decodes each segment, refuses traversal, canonicalises the result with
 * realpath and requires it to stay under the canonical root. StaticHandler rebuilds the path from
 * the request's segments, resolves it, reads the file whole with ReadFileContents and answers with
 * it, or calls Next() when a step finds nothing.
 */
#include "http/static_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/url.h"

namespace tolvane::http {
namespace {

// Resolves ".", ".." and symlinks into a canonical absolute path; a path that does not exist
// yields nullopt.
std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The check is on whole segments: with root "/srv/www", "/srv/www2/x" fails because the character
// after the root is '2', not '/'. Root "/" contains every path.
bool Inside(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

std::optional<std::string> ReadFileContents(const std::string& path) {
  // Opening first and then calling fstat checks the same file that is read, whatever happens to
  // the path meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The size from fstat is only a first guess; the loop reads until read() returns 0.
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (true) {
    if (got == data.size()) data.resize(data.size() + 65536);  // the file grew
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Trims the slack when the file shrank or the 64 KiB growth step was not filled.
  data.resize(got);
  return data;
}

std::optional<std::string> ResolveStaticFile(const std::string& root_dir, std::string_view url_path) {
  // The root is canonicalised on every call, so it may itself be a symlink.
  std::optional<std::string> root = RealPath(root_dir);
  if (!root) return std::nullopt;

  std::string candidate = *root;
  while (!url_path.empty()) {
    std::size_t slash = url_path.find('/');
    std::string_view raw = url_path.substr(0, slash);
    url_path = slash == std::string_view::npos ? std::string_view{} : url_path.substr(slash + 1);
    // Empty pieces from "//" or a leading slash are skipped.
    if (raw.empty()) continue;
    std::optional<std::string> seg = PercentDecodeStrict(raw);
    if (!seg) return std::nullopt;
    // Checked after decoding, so "%2f", "%5c" and "%00" are refused too.
    if (seg->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    if (*seg == "..") return std::nullopt;
    if (*seg == ".") continue;
    candidate += '/';
    candidate += *seg;
  }

  // realpath resolves symlinks inside the tree, so a link that points outside fails the Inside
  // check.
  std::optional<std::string> real = RealPath(candidate);
  if (!real || !Inside(*root, *real)) return std::nullopt;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    // The index file is canonicalised and checked again, since it may be a symlink itself.
    real = RealPath(*real + "/index.html");
    if (!real || !Inside(*root, *real)) return std::nullopt;
    if (::stat(real->c_str(), &st) != 0) return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return real;
}

Handler StaticHandler(std::string root_dir, std::size_t prefix_segments) {
  return [root_dir = std::move(root_dir), prefix_segments](Context& ctx) {
    const auto& segs = ctx.segments();
    std::string rel;
    // Example: with prefix_segments 1 the segments "assets", "css", "a.css" give rel "/css/a.css".
    for (std::size_t i = prefix_segments; i < segs.size(); ++i) {
      rel += '/';
      rel += segs[i];
    }
    std::optional<std::string> file = ResolveStaticFile(root_dir, rel);
    if (!file) return ctx.Next();
    std::optional<std::string> data = ReadFileContents(*file);
    if (!data) return ctx.Next();  // vanished between the check and the read
    ctx.Bytes(200, ContentTypeForPath(*file), std::move(*data));
  };
}

}  // namespace tolvane::http
