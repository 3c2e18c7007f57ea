// Closed-loop load for the control socket.
//
// Each connection has a thread of its own that sends one request (op 0, a
// fresh id each time), waits for the reply and sends the next. Every reply
// is checked: it must carry the request's id and a Reply with status 501,
// which is what both the daemon (no handler for op 0) and the baseline
// server answer.
//
//   bench_loadgen --sock NAME [--conns N] [--seconds S | --requests R] [--warmup S]
//     prints one line: conns=N requests=R errors=E seconds=S p50_us=.. p99_us=.. rps=..
//   bench_loadgen --sock NAME --idle N
//     opens N connections, prints "idle=N", and holds them without traffic
//     until standard input reaches its end or the process is killed.
//
// All connections are opened before the clock starts, and requests in the
// warm-up period (default 0.2 s, which lets the daemon grow its workers) are
// not counted.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "abstract_socket.h"
#include "codec/packet.h"
#include "codec/proto.h"
#include "codec/stream.h"

namespace vsk::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string sock;
  int conns = 1;
  double seconds = 3;
  long requests = 0;  // total over all connections; 0: run for seconds
  double warmup = 0.2;
  int idle = 0;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench_loadgen --sock NAME [--conns N] [--seconds S | --requests R] "
               "[--warmup S]\n"
               "       bench_loadgen --sock NAME --idle N\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage();
    const char* value = argv[++i];
    if (arg == "--sock") {
      o.sock = value;
    } else if (arg == "--conns") {
      o.conns = std::atoi(value);
    } else if (arg == "--seconds") {
      o.seconds = std::atof(value);
    } else if (arg == "--requests") {
      o.requests = std::atol(value);
    } else if (arg == "--warmup") {
      o.warmup = std::atof(value);
    } else if (arg == "--idle") {
      o.idle = std::atoi(value);
    } else {
      Usage();
    }
  }
  if (o.sock.empty() || o.conns < 1 || o.seconds <= 0 || o.requests < 0 || o.warmup < 0 ||
      o.idle < 0)
    Usage();
  return o;
}

int Connect(const AbstractAddress& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

struct Sample {
  std::vector<uint32_t> latencies_ns;  // measured requests only
  long errors = 0;
  bool broken = false;  // the connection failed; the run is not to be trusted
};

class Client {
 public:
  Client(int fd, const std::string& request_body, const std::string& expected_reply)
      : fd_(fd), body_(request_body), expected_(expected_reply), rng_(std::random_device{}()) {}
  ~Client() { ::close(fd_); }

  // One round trip. Returns false if the connection failed; mismatched
  // replies count as errors.
  bool RoundTrip(Sample& sample) {
    char id[codec::kIdSize];
    NewId(id);
    frame_.clear();
    codec::AppendFrame(frame_, std::string_view(id, sizeof id), body_);
    std::string_view out = frame_;
    while (!out.empty()) {
      ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      out.remove_prefix(static_cast<size_t>(n));
    }
    while (in_.Peek() == 0) {
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      in_.Append(std::string_view(buf_, static_cast<size_t>(n)));
    }
    std::string_view reply = in_.Slice();
    if (reply.size() < codec::kIdSize || reply.substr(0, codec::kIdSize) != std::string_view(id, sizeof id) ||
        reply.substr(codec::kIdSize) != expected_) {
      ++sample.errors;
    }
    return true;
  }

 private:
  // Random version-4 ids, like the client library makes; a generator per
  // connection keeps the threads independent.
  void NewId(char* id) {
    uint64_t a = rng_(), b = rng_();
    std::memcpy(id, &a, 8);
    std::memcpy(id + 8, &b, 8);
    id[6] = static_cast<char>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<char>((id[8] & 0x3f) | 0x80);
  }

  const int fd_;
  const std::string& body_;
  const std::string& expected_;
  std::mt19937_64 rng_;
  std::string frame_;
  codec::Stream in_;
  char buf_[4096];
};

int Idle(const Options& o, const AbstractAddress& address) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(o.idle));
  for (int i = 0; i < o.idle; ++i) {
    int fd = Connect(address);
    if (fd < 0) {
      std::fprintf(stderr, "bench_loadgen: connection %d of %d to %s: %s\n", i + 1, o.idle,
                   o.sock.c_str(), std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("idle=%d\n", o.idle);
  std::fflush(stdout);
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

double PercentileUs(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  k = std::clamp<size_t>(k, 1, v.size()) - 1;
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

int Load(const Options& o, const AbstractAddress& address) {
  pb::Request request;
  request.set_op(pb::OP_UNSPECIFIED);
  const std::string body = request.SerializeAsString();
  pb::Reply reply;
  reply.set_status_code(pb::STATUS_CODE_NOT_IMPLEMENTED);
  const std::string expected = reply.SerializeAsString();

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < o.conns; ++i) {
    int fd = Connect(address);
    if (fd < 0) {
      std::fprintf(stderr, "bench_loadgen: connect %s: %s\n", o.sock.c_str(), std::strerror(errno));
      return 1;
    }
    clients.push_back(std::make_unique<Client>(fd, body, expected));
  }

  const long per_conn = o.requests > 0 ? std::max(1L, o.requests / o.conns) : 0;
  std::vector<Sample> samples(static_cast<size_t>(o.conns));
  std::vector<Clock::time_point> finished(static_cast<size_t>(o.conns));
  Clock::time_point measure_from, stop_at;
  // The completion step runs once all threads arrived, before any leaves.
  std::barrier start(o.conns, [&]() noexcept {
    measure_from = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(o.warmup));
    stop_at = measure_from + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o.seconds));
  });

  std::vector<std::thread> threads;
  for (int i = 0; i < o.conns; ++i) {
    threads.emplace_back([&, i] {
      Client& client = *clients[static_cast<size_t>(i)];
      Sample& sample = samples[static_cast<size_t>(i)];
      sample.latencies_ns.reserve(per_conn > 0 ? static_cast<size_t>(per_conn) : 1 << 16);
      start.arrive_and_wait();
      Clock::time_point now = Clock::now();
      while (now < measure_from) {
        Sample discard;
        if (!client.RoundTrip(discard)) {
          sample.broken = true;
          return;
        }
        sample.errors += discard.errors;
        now = Clock::now();
      }
      for (long done = 0;; ++done) {
        if (per_conn > 0 ? done >= per_conn : now >= stop_at) break;
        Clock::time_point sent = now;
        if (!client.RoundTrip(sample)) {
          sample.broken = true;
          break;
        }
        now = Clock::now();
        sample.latencies_ns.push_back(static_cast<uint32_t>(
            std::min<int64_t>(UINT32_MAX, std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count())));
      }
      finished[static_cast<size_t>(i)] = now;
    });
  }
  for (auto& t : threads) t.join();

  std::vector<uint32_t> all;
  long errors = 0;
  bool broken = false;
  Clock::time_point end = measure_from;
  for (size_t i = 0; i < samples.size(); ++i) {
    all.insert(all.end(), samples[i].latencies_ns.begin(), samples[i].latencies_ns.end());
    errors += samples[i].errors;
    broken = broken || samples[i].broken;
    end = std::max(end, finished[i]);
  }
  double elapsed = std::chrono::duration<double>(end - measure_from).count();
  double p50 = PercentileUs(all, 0.50);
  double p99 = PercentileUs(all, 0.99);
  double rps = elapsed > 0 ? static_cast<double>(all.size()) / elapsed : 0;
  std::printf("conns=%d requests=%zu errors=%ld seconds=%.2f p50_us=%.1f p99_us=%.1f rps=%.0f\n",
              o.conns, all.size(), errors, elapsed, p50, p99, rps);
  std::fflush(stdout);
  if (broken) {
    std::fprintf(stderr, "bench_loadgen: a connection failed during the run\n");
    return 1;
  }
  return errors == 0 ? 0 : 1;
}

int Main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  AbstractAddress address;
  if (!MakeAbstractAddress(o.sock, address)) {
    std::fprintf(stderr, "bench_loadgen: invalid socket name \"%s\"\n", o.sock.c_str());
    return 2;
  }
  return o.idle > 0 ? Idle(o, address) : Load(o, address);
}

}  // namespace
}  // namespace vsk::bench

int main(int argc, char** argv) { return vsk::bench::Main(argc, argv); }
