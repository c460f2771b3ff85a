// Load client of the socket hub, on 127.0.0.1 only.
//
//   bench_ws_load relay PORT STUDENTS WATCHERS FRAME_BYTES RATE SECONDS [SERVER_PID]
//     WATCHERS teacher panels each subscribe to every one of STUDENTS student
//     sockets; the students then send FRAME_BYTES-byte screenshot frames at
//     RATE frames per second each for SECONDS seconds (after one second of
//     warm-up). Each frame carries its send time; the panels measure the
//     relay latency. Prints frames relayed per second, latency percentiles
//     and, given SERVER_PID, the server's resident memory.
//
//   bench_ws_load idle PORT SOCKETS SERVER_PID
//     Opens SOCKETS idle student sockets and prints how much the server's
//     resident memory grew, and the sockets it holds per 100 MiB.
//
// Teacher tokens are signed with JWT_SECRET, as the server checks them.
#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "auth/auth.h"
#include "models/staff.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Ws = bws::stream<beast::tcp_stream>;
constexpr auto kAwait = asio::use_awaitable;

std::uint16_t g_port = 0;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// VmRSS of a process in KiB, 0 when unknown.
long RssKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

asio::awaitable<std::unique_ptr<Ws>> Open(std::string target) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Ws>(ex);  // the caller's strand
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_port),
                                                      kAwait);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  ws->set_option(bws::stream_base::timeout::suggested(beast::role_type::client));
  ws->read_message_max(64u << 20);
  ws->auto_fragment(false);
  co_await ws->async_handshake("127.0.0.1:" + std::to_string(g_port), target, kAwait);
  co_return ws;
}

struct Relay {
  int students = 0, watchers = 0, rate = 0, seconds = 0;
  std::size_t frame_bytes = 0;
  std::string token;

  std::atomic<int> subscribed{0};  // watchers done subscribing
  std::atomic<int> streaming{0};   // students that got their start command
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0}, skipped{0}, received{0}, bytes_in{0};
  std::vector<std::vector<std::uint32_t>> latency_us;  // per watcher, read after the run
  std::atomic<int> failures{0};
};

asio::awaitable<void> Watcher(Relay& r, int index) {
  try {
    auto ws = co_await Open("/ws?role=teacher&token=" + r.token);
    for (int s = 0; s < r.students; ++s) {
      std::string sub = "{\"event\":\"teacher:subscribe\",\"data\":{\"studentId\":" + std::to_string(1000 + s) + "}}";
      co_await ws->async_write(asio::buffer(sub), kAwait);
    }
    ++r.subscribed;
    beast::flat_buffer buf;
    std::vector<std::uint32_t>& local = r.latency_us[static_cast<std::size_t>(index)];
    while (!r.stop) {
      co_await ws->async_read(buf, kAwait);
      std::string_view text(static_cast<const char*>(buf.cdata().data()), buf.size());
      auto at = text.find("\"imageBuffer\":\"");
      if (at != std::string_view::npos && r.measuring) {
        std::int64_t sent_ns = std::strtoll(text.data() + at + 15, nullptr, 10);
        local.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(0, (NowNs() - sent_ns) / 1000)));
        ++r.received;
        r.bytes_in += text.size();
      }
      buf.consume(buf.size());
    }
  } catch (const std::exception& e) {
    if (!r.stop) std::fprintf(stderr, "watcher %d: %s\n", index, e.what());
    ++r.failures;
  }
}

asio::awaitable<void> Student(Relay& r, int index) {
  try {
    auto ws = co_await Open("/ws?studentId=" + std::to_string(1000 + index));
    beast::flat_buffer buf;
    for (;;) {  // the watchers are there: the start commands come first
      co_await ws->async_read(buf, kAwait);
      std::string_view text(static_cast<const char*>(buf.cdata().data()), buf.size());
      bool start = text.find("start_screenshot_stream") != std::string_view::npos;
      buf.consume(buf.size());
      if (start) break;
    }
    ++r.streaming;
    // Further commands are read and dropped (and pings answered) meanwhile.
    asio::co_spawn(
        ws->get_executor(),
        [&ws = *ws, &r]() -> asio::awaitable<void> {
          beast::flat_buffer b;
          beast::error_code ec;
          while (!r.stop) {
            co_await ws.async_read(b, asio::redirect_error(kAwait, ec));
            if (ec) co_return;
            b.consume(b.size());
          }
        },
        asio::detached);

    std::string frame = "{\"event\":\"screenshot_stream_frame\",\"data\":{\"imageBuffer\":\"";
    const std::size_t stamp_at = frame.size();
    frame.append(20, '0');
    frame.append(":");
    while (frame.size() + 3 < r.frame_bytes) frame.push_back(static_cast<char>('A' + frame.size() % 26));
    frame.append("\"}}");
    const auto period = std::chrono::nanoseconds(1'000'000'000 / r.rate);
    asio::steady_timer timer(ws->get_executor());
    // Students start at spread-out instants, as real clients do.
    auto next = Clock::now() + period * index / std::max(1, r.students);
    while (!r.stop) {
      timer.expires_at(next);
      co_await timer.async_wait(kAwait);
      std::snprintf(frame.data() + stamp_at, 21, "%020lld", static_cast<long long>(NowNs()));
      frame[stamp_at + 20] = ':';
      co_await ws->async_write(asio::buffer(frame), kAwait);
      ++r.sent;
      next += period;
      if (Clock::now() > next + period) {  // the writes fall behind: skip, do not burst
        auto behind = (Clock::now() - next) / period;
        r.skipped += static_cast<std::uint64_t>(behind);
        next += period * behind;
      }
    }
  } catch (const std::exception& e) {
    if (!r.stop) std::fprintf(stderr, "student %d: %s\n", index, e.what());
    ++r.failures;
  }
}

std::uint32_t Percentile(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

int RunRelay(int argc, char** argv) {
  if (argc < 8) return 2;
  Relay r;
  r.students = std::atoi(argv[3]);
  r.watchers = std::atoi(argv[4]);
  r.frame_bytes = static_cast<std::size_t>(std::atol(argv[5]));
  r.rate = std::atoi(argv[6]);
  r.seconds = std::atoi(argv[7]);
  long pid = argc > 8 ? std::atol(argv[8]) : 0;
  tolvane::models::StaffAccount staff;
  staff.id = 1;
  staff.email = "bench@127.0.0.1";
  r.token = tolvane::auth::IssueToken(staff);

  asio::io_context ioc(2);
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

  r.latency_us.resize(static_cast<std::size_t>(r.watchers));
  // Each socket's coroutines run on a strand of their own.
  for (int w = 0; w < r.watchers; ++w) asio::co_spawn(asio::make_strand(ioc), Watcher(r, w), asio::detached);
  auto deadline = Clock::now() + 10s;
  while (r.subscribed < r.watchers && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The subscriptions are handled in order before anything else of theirs.
  std::this_thread::sleep_for(200ms);
  for (int s = 0; s < r.students; ++s) asio::co_spawn(asio::make_strand(ioc), Student(r, s), asio::detached);
  while (r.streaming < r.students && Clock::now() < deadline + 10s) std::this_thread::sleep_for(5ms);
  if (r.streaming < r.students || r.subscribed < r.watchers) {
    std::fprintf(stderr, "only %d/%d students streaming, %d/%d watchers\n", r.streaming.load(), r.students,
                 r.subscribed.load(), r.watchers);
  }

  std::this_thread::sleep_for(1s);  // warm-up
  std::uint64_t sent0 = r.sent, skipped0 = r.skipped;
  r.measuring = true;
  auto t0 = Clock::now();
  long rss_peak = 0;
  while (Clock::now() < t0 + std::chrono::seconds(r.seconds)) {
    std::this_thread::sleep_for(100ms);
    if (pid) rss_peak = std::max(rss_peak, RssKiB(pid));
  }
  r.measuring = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::uint64_t sent = r.sent - sent0, skipped = r.skipped - skipped0;
  std::uint64_t received = r.received;
  r.stop = true;
  // Unblock the readers: closing the sockets ends every pending read.
  guard.reset();
  ioc.stop();
  for (auto& t : threads) t.join();

  std::vector<std::uint32_t> lat;
  for (const auto& v : r.latency_us) lat.insert(lat.end(), v.begin(), v.end());
  std::sort(lat.begin(), lat.end());
  double offered = static_cast<double>(r.students) * r.rate * r.watchers;
  std::printf("students %d x %d fps x %zu B -> %d watchers (offered %.0f frames/s)\n", r.students, r.rate,
              r.frame_bytes, r.watchers, offered);
  std::printf("frames sent %.0f/s (skipped %.0f/s), relayed %.0f/s, %.1f MiB/s to watchers\n", sent / elapsed,
              skipped / elapsed, received / elapsed, static_cast<double>(r.bytes_in) / elapsed / (1 << 20));
  std::printf("latency ms p50 %.2f p90 %.2f p99 %.2f max %.2f (%zu samples)\n", Percentile(lat, 50) / 1e3,
              Percentile(lat, 90) / 1e3, Percentile(lat, 99) / 1e3, lat.empty() ? 0.0 : lat.back() / 1e3,
              lat.size());
  if (pid) std::printf("server RSS peak %.1f MiB\n", rss_peak / 1024.0);
  std::printf("RESULT relayed_per_s=%.0f p50_ms=%.2f p99_ms=%.2f rss_mib=%.1f\n", received / elapsed,
              Percentile(lat, 50) / 1e3, Percentile(lat, 99) / 1e3, rss_peak / 1024.0);
  std::fflush(stdout);
  std::_Exit(r.failures > 0 && received == 0 ? 1 : 0);  // the sockets go with the process
}

int RunIdle(int argc, char** argv) {
  if (argc < 5) return 2;
  const int sockets = std::atoi(argv[3]);
  const long pid = std::atol(argv[4]);
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<Ws>> open;
  open.reserve(static_cast<std::size_t>(sockets));
  std::atomic<int> failures{0};
  const long rss0 = RssKiB(pid);

  // At most 256 handshakes in flight.
  std::atomic<int> next{0};
  auto opener = [&]() -> asio::awaitable<void> {
    for (;;) {
      int i = next++;
      if (i >= sockets) co_return;
      try {
        auto ws = co_await Open("/ws?studentId=" + std::to_string(100000 + i) + "&classId=1");
        open.push_back(std::move(ws));
      } catch (const std::exception& e) {
        if (failures++ < 3) std::fprintf(stderr, "idle socket %d: %s\n", i, e.what());
      }
    }
  };
  for (int k = 0; k < 256; ++k) asio::co_spawn(ioc, opener(), asio::detached);
  ioc.run();
  // Registration follows the handshake after a database look-up: let it settle.
  long rss1 = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    rss1 = std::max(rss1, RssKiB(pid));
  }
  const double grew_mib = (rss1 - rss0) / 1024.0;
  std::printf("idle sockets %zu (failed %d): server RSS %.1f -> %.1f MiB, %.1f KiB per socket, %.0f sockets per 100 MiB\n",
              open.size(), failures.load(), rss0 / 1024.0, rss1 / 1024.0,
              open.empty() ? 0.0 : (rss1 - rss0) / static_cast<double>(open.size()),
              grew_mib > 0 ? open.size() * 100.0 / grew_mib : 0.0);
  std::printf("RESULT idle_sockets=%zu per_100mib=%.0f\n", open.size(), grew_mib > 0 ? open.size() * 100.0 / grew_mib : 0.0);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s relay|idle PORT ...\n", argv[0]);
    return 2;
  }
  g_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  std::string mode = argv[1];
  int rc = mode == "relay" ? RunRelay(argc, argv) : mode == "idle" ? RunIdle(argc, argv) : 2;
  if (rc == 2) std::fprintf(stderr, "bad arguments\n");
  return rc;
}
