// Watch mode end to end: the real vessand binary, one tenant "shop" of
// synthetic items per size, fed one-item update events through the private
// test broker. Measures how fast bursts of events become served snapshots and
// how long single events take, each against the floor every rewrite pays:
// writing, flushing, closing and renaming one file of the snapshot's size.
// Also measures how fast this publisher alone gets events into a queue nobody
// consumes, the rate a consumer could at best keep up with.
//
// Needs the private broker of scripts/broker (VESSAND_TEST_AMQP_URL,
// VESSAND_TEST_BROKER_HOME and VESSAND_TEST_BROKER_NODE in the environment).
// Environment knobs, all optional:
//   WATCH_BENCH_SIZES    tenant sizes in items     (default 10000,100000,1000000)
//   WATCH_BENCH_BURSTS   events per burst          (default 1,300,1000)
//   WATCH_BENCH_REPS     repetitions of each burst (default 3)
//   WATCH_BENCH_SINGLES  single events at 10,000 items (default 300)
//   WATCH_BENCH_QUEUE_SIZES  tenant sizes of the durable-queue drain (default 10000,100000)
// The durable-queue drain runs two daemons side by side, one consuming a
// private queue and one a durable queue (-queue), and feeds them bursts of
// 1,000 events in turn (private, durable, private, ...), so that both see
// the same machine.
// The tables printed at the end are in the form bench/README.md keeps.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "catalog/projection.h"
#include "rabbit/channel.h"
#include "rabbit/connection.h"
#include "store/reader.h"
#include "testkit/broker.h"
#include "testkit/process.h"

namespace {

using namespace std::chrono_literals;
using namespace bench;

constexpr const char* exchange = "vessand-watch-bench";
constexpr const char* sinkExchange = "vessand-watch-bench-sink";
constexpr const char* routingKey = "catalog.projection_published";
// Events rotate over this many items spread across the tenant, so a burst of
// up to this size changes a different item with every event.
constexpr int poolSize = 1000;
// Write+fsync+close+rename samples in one floor run.
constexpr int floorSamples = 5;
// Events the publisher puts into the unconsumed queue per repetition.
constexpr int sinkEvents = 1000;
// Single events stay at this tenant size.
constexpr int singlesItems = 10000;

struct Config {
  std::vector<int> sizes{10000, 100000, 1000000};
  std::vector<int> bursts{1, 300, 1000};
  int reps = 3;
  int singles = 300;
  std::vector<int> queueSizes{10000, 100000};
};

// Events per burst of the durable-queue drain.
constexpr int queueBurst = 1000;

// What the tables at the end are made of; each benchmark fills its part.
struct BurstRow {
  int items = 0;
  int burst = 0;
  int64_t snapshotBytes = 0;
  double eventsPerS = 0;  // median over repetitions
  double floorPerS = 0;   // median of the floor runs next to this burst's runs
};
struct SinglesRow : bench::Latencies {
  int events = 0;
};
struct QueueRow {
  int items = 0;
  double privatePerS = 0;  // medians over repetitions
  double durablePerS = 0;
};
struct Results {
  std::optional<double>
      publisherPerS;  // until the broker acknowledged a declare after the last publish
  std::optional<double> publisherCtlPerS;  // until rabbitmqctl listed every event in the queue
  std::vector<BurstRow> bursts;
  std::optional<SinglesRow> singles;
  std::vector<QueueRow> queues;
};
Results results;

// A snapshot file as seen by stat. Every snapshot is a new file renamed into
// place, so a new stamp means a new snapshot; the modification time is part of
// it because an inode number freed by an older snapshot can come back.
struct FileStamp {
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          int64_t{st.st_size}};
}

// The update event number seq makes: p with a title no other event sets.
catalog::ProjectionUpdate titleUpdate(const catalog::Projection& p, uint64_t seq) {
  catalog::ProjectionUpdate u;
  static_cast<catalog::Projection&>(u) = p;
  // As long as the synthetic "Item 0000042", so the snapshot keeps its size.
  u.Title = fmt::format("Ev {:08d}", seq);
  return u;
}

// The delivery body of a one-item update event for the tenant "shop".
std::string eventBody(const catalog::ProjectionUpdate& u, uint64_t seq) {
  std::string body =
      fmt::format(R"({{"id":"bench-{}","meta":{{"tenant":"shop"}},"payload":[)", seq);
  catalog::AppendJSON(body, u);
  body += "]}";
  return body;
}

// One vessand in watch mode over a tenant "shop" of n synthetic items, and a
// publisher connection to the same exchange. Used by one benchmark thread;
// the destructor stops the daemon.
class Watched {
 public:
  Watched() = default;
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
    if (conn_) (void)conn_->Close();
    if (proc_) {
      proc_->Signal(SIGTERM);
      proc_->Wait(60s);
    }
    if (!queue_.empty()) {
      if (auto b = testbroker::FromEnv()) {
        (void)testbroker::Ctl(*b, {"delete_queue", queue_});
        (void)testbroker::Ctl(*b, {"delete_queue", queue_ + ".rejected"});
      }
    }
  }

  // Starts the daemon, waits until it watches, connects, and reads the items
  // the events will change from the first snapshot. With a queue name, the
  // daemon consumes that durable queue (-queue), and the events go to an
  // exchange of their own.
  base::Error Start(const std::string& url, int items, const std::string& queue = "") {
    path_ = dir_.path() + "/out/shop.bin";
    queue_ = queue;
    exchange_ = queue.empty() ? exchange : queue;
    std::vector<std::string> argv = {VESSAND_BIN,
                                     "-schemas",
                                     dir_.path() + "/none.json",
                                     "-out-dir",
                                     dir_.path() + "/out",
                                     "-tenants",
                                     "shop",
                                     "-n",
                                     std::to_string(items),
                                     "-rabbit",
                                     url,
                                     "-exchange",
                                     exchange_,
                                     "-probe-tick",
                                     "1h"};
    if (!queue.empty()) argv.insert(argv.end(), {"-queue", queue});
    proc_ = vessand::testing::Process::Start(argv);
    // A million items take several seconds to synthesize and write, longer on
    // a busy machine.
    if (!proc_->WaitForText(vessand::testing::Stream::out, "watching ", 600s)) {
      return base::Errorf("vessand did not start watching; its standard error: {}",
                          proc_->Text(vessand::testing::Stream::err));
    }
    auto conn = rabbit::Connection::Open(url, "vessand-watch-bench");
    if (!conn) return base::Wrapf(conn.error(), "connecting the publisher");
    conn_ = *conn;
    auto ch = conn_->OpenChannel();
    if (!ch) return base::Wrapf(ch.error(), "opening the publisher's channel");
    ch_ = *ch;

    auto snap = store::ReadSnapshotFile(path_);
    if (!snap) return base::Wrapf(snap.error(), "reading the first snapshot");
    for (int i = 0; i < poolSize; i++) {
      std::string sku = fmt::format("B{:07d}", static_cast<int64_t>(i) * items / poolSize);
      auto p = (*snap)->Get(sku);
      if (!p) return base::Errorf("item {} is not in the first snapshot", sku);
      pool_.push_back(*p);
    }
    seen_ = stampOf(path_);
    return {};
  }

  // Polls the snapshot file until it serves title for sku, opening it again
  // only when a new file has been renamed into place. Events of one tenant
  // are applied in arrival order, so the last event's title being served
  // means every event before it was applied too.
  base::Error WaitServed(const std::string& sku, const std::string& title,
                         Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      FileStamp now = stampOf(path_);
      if (now.ino != 0 && !(now == seen_)) {
        seen_ = now;
        if (titleOf(sku) == title) return {};
      } else if (!proc_->Running()) {
        return base::Errorf("vessand exited; its standard error: {}",
                            proc_->Text(vessand::testing::Stream::err));
      } else {
        // Short enough for sub-millisecond resolution, long enough not to
        // take a core away from the process being measured.
        std::this_thread::sleep_for(200us);
      }
    }
    return base::Errorf("{} was not served with title {} within {:.0f} s", sku, title,
                        seconds(timeout));
  }

  // Publishes n events back to back and waits until the last one is served;
  // the time from the first publish. The client has no publisher confirms:
  // Publish hands the frame to the connection's I/O thread and returns.
  base::Result<Clock::duration> Burst(int n, Clock::duration timeout) {
    std::vector<std::string> bodies;
    catalog::ProjectionUpdate last;
    std::map<std::string, std::string> latest;  // SKU -> the title its last event sets
    for (int i = 0; i < n; i++) {
      const uint64_t seq = next_++;
      last = titleUpdate(pool_[seq % pool_.size()], seq);
      bodies.push_back(eventBody(last, seq));
      latest[last.SKU] = last.Title;
    }
    bodyBytes_ = bodies.back().size();
    auto t0 = Clock::now();
    for (const auto& b : bodies) {
      if (auto err = ch_->Publish(exchange_, routingKey, b)) {
        return base::Fail(base::Wrapf(err, "publishing"));
      }
    }
    if (auto err = WaitServed(last.SKU, last.Title, timeout)) return base::Fail(err);
    const auto elapsed = Clock::now() - t0;
    if (auto err = checkApplied(latest)) return base::Fail(err);
    return elapsed;
  }

  int64_t SnapshotBytes() const { return stampOf(path_).size; }
  size_t BodyBytes() const { return bodyBytes_; }
  const std::string& Dir() const { return dir_.path(); }

 private:
  // Untimed: a burst is only done when every event of it was applied, not
  // just the last one, so events lost while being coalesced show up here
  // instead of as a higher rate.
  base::Error checkApplied(const std::map<std::string, std::string>& latest) const {
    auto r = store::ReadSnapshotFile(path_);
    if (!r) return base::Wrapf(r.error(), "reading the snapshot after a burst");
    for (const auto& [sku, title] : latest) {
      auto p = (*r)->Get(sku);
      if (!p || p->Title != title) {
        return base::Errorf("after the burst {} has title {}, not {} as its last event set", sku,
                            p ? p->Title : "(missing)", title);
      }
    }
    return {};
  }

  std::string titleOf(const std::string& sku) const {
    auto r = store::ReadSnapshotFile(path_);
    if (!r) return "";
    auto p = (*r)->Get(sku);
    return p ? p->Title : "";
  }

  vessand::testing::TempDir dir_;
  std::string path_;
  std::string queue_;     // the durable queue consumed, if any
  std::string exchange_;  // where the events go
  std::unique_ptr<vessand::testing::Process> proc_;
  std::shared_ptr<rabbit::Connection> conn_;
  std::shared_ptr<rabbit::Channel> ch_;
  std::vector<catalog::Projection> pool_;
  uint64_t next_ = 0;
  size_t bodyBytes_ = 0;  // of the last event published
  FileStamp seen_;
};

const char* amqpURL(benchmark::State& state) {
  const char* url = std::getenv("VESSAND_TEST_AMQP_URL");
  if (url == nullptr || *url == '\0')
    state.SkipWithError("VESSAND_TEST_AMQP_URL not set; start a broker with scripts/broker");
  return url;
}

// Bursts at one tenant size, interleaved with floor runs: for each repetition
// and each burst size a floor run, then the burst, so a change in the
// machine's load weighs on both sides of every ratio.
void BM_WatchBursts(benchmark::State& state, int items, const Config& cfg) {
  const char* url = amqpURL(state);
  if (url == nullptr || *url == '\0') return;
  Watched w;
  if (auto err = w.Start(url, items)) {
    state.SkipWithError(std::string(err.Message()).c_str());
    return;
  }
  bench::FloorWriter floor(w.Dir());
  std::map<int, std::vector<double>> rates;               // burst -> events/s per repetition
  std::map<int, std::vector<Clock::duration>> floorRuns;  // burst -> floor samples next to it
  for (auto _ : state) {
    // One event first, so no burst pays for the first rewrite's page faults.
    if (auto d = w.Burst(1, 600s); !d) {
      state.SkipWithError(std::string(d.error().Message()).c_str());
      return;
    }
    for (int rep = 0; rep < cfg.reps; rep++) {
      for (int burst : cfg.bursts) {
        auto& runs = floorRuns[burst];
        const size_t before = runs.size();
        if (!floor.Run(static_cast<size_t>(w.SnapshotBytes()), floorSamples, runs)) {
          state.SkipWithError("the floor's write+fsync+close+rename failed");
          return;
        }
        const auto floorMedian =
            quantile(std::vector(runs.begin() + static_cast<ptrdiff_t>(before), runs.end()), 0.5);
        // Generous: with one rewrite per event, each costs a few floors.
        const auto timeout = 120s + burst * std::max<Clock::duration>(500ms, 20 * floorMedian);
        auto d = w.Burst(burst, timeout);
        if (!d) {
          state.SkipWithError(std::string(d.error().Message()).c_str());
          return;
        }
        rates[burst].push_back(burst / seconds(*d));
      }
    }
  }
  for (int burst : cfg.bursts) {
    BurstRow row{items, burst, w.SnapshotBytes(), quantile(rates[burst], 0.5),
                 1.0 / seconds(quantile(floorRuns[burst], 0.5))};
    state.counters[fmt::format("b{}_events_per_s", burst)] = row.eventsPerS;
    state.counters[fmt::format("b{}_floor_per_s", burst)] = row.floorPerS;
    state.counters[fmt::format("b{}_ratio", burst)] = row.eventsPerS / row.floorPerS;
    results.bursts.push_back(row);
  }
  state.counters["snapshot_bytes"] = static_cast<double>(w.SnapshotBytes());
  state.counters["event_bytes"] = static_cast<double>(w.BodyBytes());
}

// Single events one at a time at 10,000 items, each from publishing to a
// reader of the file finding the new title, each followed by one floor sample.
void BM_WatchSingleEvents(benchmark::State& state, const Config& cfg) {
  const char* url = amqpURL(state);
  if (url == nullptr || *url == '\0') return;
  Watched w;
  if (auto err = w.Start(url, singlesItems)) {
    state.SkipWithError(std::string(err.Message()).c_str());
    return;
  }
  bench::FloorWriter floor(w.Dir());
  std::vector<Clock::duration> latencies, floorRuns;
  for (auto _ : state) {
    if (auto d = w.Burst(1, 60s); !d) {
      state.SkipWithError(std::string(d.error().Message()).c_str());
      return;
    }
    for (int i = 0; i < cfg.singles; i++) {
      auto d = w.Burst(1, 30s);
      if (!d) {
        state.SkipWithError(std::string(d.error().Message()).c_str());
        return;
      }
      latencies.push_back(*d);
      auto f = floor.Once(static_cast<size_t>(w.SnapshotBytes()));
      if (!f) {
        state.SkipWithError("the floor's write+fsync+close+rename failed");
        return;
      }
      floorRuns.push_back(*f);
    }
  }
  SinglesRow row{bench::Latencies::Of(latencies, floorRuns), cfg.singles};
  row.AddCounters(state);
  state.counters["target_p99_ms"] = 1.5 * ms(row.floorP99) + 2;
  results.singles = row;
}

// The drain rate of bursts of 1,000 events from a durable queue (-queue)
// against a private queue, at one tenant size: two daemons, fed in turn, one
// burst each per repetition.
void BM_QueueDrain(benchmark::State& state, int items, const Config& cfg) {
  const char* url = amqpURL(state);
  if (url == nullptr || *url == '\0') return;
  Watched priv, durable;
  const std::string queue = fmt::format("vessand-watch-bench-queue-{}", ::getpid());
  for (auto [w, q] : {std::pair{&priv, std::string()}, std::pair{&durable, queue}}) {
    if (auto err = w->Start(url, items, q)) {
      state.SkipWithError(std::string(err.Message()).c_str());
      return;
    }
  }
  std::vector<double> privRates, durableRates;
  const auto timeout = 600s;
  for (auto _ : state) {
    // One event each first, so no burst pays for the first rewrite's page
    // faults.
    for (Watched* w : {&priv, &durable}) {
      if (auto d = w->Burst(1, timeout); !d) {
        state.SkipWithError(std::string(d.error().Message()).c_str());
        return;
      }
    }
    for (int rep = 0; rep < cfg.reps; rep++) {
      for (auto [w, rates] : {std::pair{&priv, &privRates}, std::pair{&durable, &durableRates}}) {
        auto d = w->Burst(queueBurst, timeout);
        if (!d) {
          state.SkipWithError(std::string(d.error().Message()).c_str());
          return;
        }
        rates->push_back(queueBurst / seconds(*d));
      }
    }
  }
  QueueRow row{items, quantile(privRates, 0.5), quantile(durableRates, 0.5)};
  state.counters["private_events_per_s"] = row.privatePerS;
  state.counters["durable_events_per_s"] = row.durablePerS;
  state.counters["ratio"] = row.durablePerS / row.privatePerS;
  results.queues.push_back(row);
}

// The publisher alone: events of the same size published back to back to an
// exchange of their own, bound to one queue nobody consumes. Timed until the
// broker answers a queue declare sent on the same channel after the last
// publish (the broker handles a channel's frames in order and asks the queue
// itself for the declare's reply, so by then it holds every event), and
// separately until rabbitmqctl lists them all, which includes starting
// rabbitmqctl (one to ten seconds on this VM).
void BM_PublisherUnconsumedQueue(benchmark::State& state, const Config& cfg) {
  auto broker = testbroker::FromEnv();
  if (!broker) {
    state.SkipWithError(std::string(broker.error().Message()).c_str());
    return;
  }
  auto conn = rabbit::Connection::Open(broker->url, "vessand-watch-bench-sink");
  if (!conn) {
    state.SkipWithError(std::string(conn.error().Message()).c_str());
    return;
  }
  auto ch = (*conn)->OpenChannel();
  if (!ch) {
    state.SkipWithError(std::string(ch.error().Message()).c_str());
    return;
  }
  // Exclusive, so the broker drops it with this connection even when the
  // explicit delete below does not happen; the exchange goes with its last
  // binding.
  const std::string queue = fmt::format("vessand-watch-bench-sink-{}", ::getpid());
  if (auto err = (*ch)->ExchangeDeclare(sinkExchange, "topic", false, true, false)) {
    state.SkipWithError(std::string(err.Message()).c_str());
    return;
  }
  auto declare = [&] { return (*ch)->QueueDeclare(queue, false, false, true); };
  if (auto q = declare(); !q) {
    state.SkipWithError(std::string(q.error().Message()).c_str());
    return;
  }
  if (auto err = (*ch)->QueueBind(queue, routingKey, sinkExchange)) {
    state.SkipWithError(std::string(err.Message()).c_str());
    return;
  }
  auto held = [&]() -> int64_t {
    auto rows = testbroker::List(*broker, "queues", {"name", "messages"});
    if (!rows) return -1;
    for (const auto& r : *rows) {
      if (r[0] == queue) return std::strtoll(r[1].c_str(), nullptr, 10);
    }
    return -1;
  };

  // About the size of a synthetic item's update.
  catalog::Projection p;
  p.SKU = "B0000042";
  p.Title = "Item 0000042";
  p.PriceIncVat = money::Cents{1999};
  p.Currency = "SEK";
  p.Category = "c-7";
  p.Brand = "Brand 3";
  p.Image = "img/B0000042.jpg";
  std::vector<double> rates, ctlRates;
  uint64_t seq = 0;
  size_t bodyBytes = 0;
  for (auto _ : state) {
    for (int rep = 0; rep < cfg.reps; rep++) {
      std::vector<std::string> bodies;
      for (int i = 0; i < sinkEvents; i++, seq++)
        bodies.push_back(eventBody(titleUpdate(p, seq), seq));
      bodyBytes = bodies.back().size();
      auto t0 = Clock::now();
      for (const auto& b : bodies) {
        if (auto err = (*ch)->Publish(sinkExchange, routingKey, b)) {
          state.SkipWithError(std::string(err.Message()).c_str());
          return;
        }
      }
      if (auto q = declare(); !q) {
        state.SkipWithError(std::string(q.error().Message()).c_str());
        return;
      }
      rates.push_back(sinkEvents / seconds(Clock::now() - t0));
      const int64_t want = int64_t{sinkEvents} * (rep + 1);
      if (!testbroker::WaitUntil([&] { return held() >= want; }, 120s)) {
        state.SkipWithError("rabbitmqctl never listed every published event in the queue");
        return;
      }
      ctlRates.push_back(sinkEvents / seconds(Clock::now() - t0));
    }
  }
  if (auto out = testbroker::Ctl(*broker, {"delete_queue", queue}); !out) {
    fmt::print(stderr, "watch_bench: deleting queue {}: {}\n", queue, out.error());
  }
  (void)(*conn)->Close();
  results.publisherPerS = quantile(rates, 0.5);
  results.publisherCtlPerS = quantile(ctlRates, 0.5);
  state.counters["events_per_s"] = *results.publisherPerS;
  state.counters["events_per_s_rabbitmqctl"] = *results.publisherCtlPerS;
  state.counters["event_bytes"] = static_cast<double>(bodyBytes);
}

void printTables() {
  fmt::print("\n");
  if (results.publisherPerS) {
    fmt::print(
        "Publisher into an unconsumed queue ({} events, median of repetitions): {:.0f} events/s "
        "(until the broker held them all); {:.0f} events/s until rabbitmqctl listed them\n\n",
        sinkEvents, *results.publisherPerS, *results.publisherCtlPerS);
  }
  if (!results.bursts.empty()) {
    fmt::print(
        "| Items | Burst | Snapshot bytes | Events/s | Floor rewrites/s | Ratio | Target events/s "
        "|\n");
    fmt::print("|---|---|---|---|---|---|---|\n");
  }
  for (const auto& r : results.bursts) {
    // The target is set for 10,000 items and bursts: one event can never beat
    // one rewrite.
    std::string target = "—";
    if (r.items == singlesItems && r.burst > 1 && results.publisherPerS) {
      target = fmt::format("{:.1f}", std::min(2 * r.floorPerS, 0.9 * *results.publisherPerS));
    }
    fmt::print("| {} | {} | {} | {:.1f} | {:.1f} | {:.2f} | {} |\n", grouped(r.items),
               grouped(r.burst), grouped(static_cast<double>(r.snapshotBytes)), r.eventsPerS,
               r.floorPerS, r.eventsPerS / r.floorPerS, target);
  }
  if (!results.queues.empty()) {
    fmt::print(
        "\n| Items | Burst | Private queue events/s | Durable queue events/s | Ratio | Target "
        "|\n");
    fmt::print("|---|---|---|---|---|---|\n");
  }
  for (const auto& r : results.queues) {
    fmt::print("| {} | {} | {:.1f} | {:.1f} | {:.2f} | ≥ 0.80 |\n", grouped(r.items),
               grouped(queueBurst), r.privatePerS, r.durablePerS, r.durablePerS / r.privatePerS);
  }
  if (const auto& s = results.singles) {
    fmt::print(
        "\n| Items | Events | p50 | p99 | max | Floor p50 | Floor p99 | Target p99 (1.5 × floor "
        "p99 + 2 ms) |\n");
    fmt::print("|---|---|---|---|---|---|---|---|\n");
    fmt::print(
        "| {} | {} | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.2f} ms |\n",
        grouped(singlesItems), s->events, ms(s->p50), ms(s->p99), ms(s->max), ms(s->floorP50),
        ms(s->floorP99), 1.5 * ms(s->floorP99) + 2);
  }
}

// A comma-separated list of positive integers from the environment, sorted
// and each once, or def when the variable is unset; nothing when it is
// malformed.
std::optional<std::vector<int>> positiveListFromEnv(const char* name, std::vector<int> def) {
  std::optional<std::vector<int>> out = bench::listFromEnv(name, std::move(def));
  if (!out || std::find(out->begin(), out->end(), 0) != out->end()) return std::nullopt;
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return out;
}

std::optional<Config> configFromEnv() {
  Config cfg;
  auto sizes = positiveListFromEnv("WATCH_BENCH_SIZES", cfg.sizes);
  auto bursts = positiveListFromEnv("WATCH_BENCH_BURSTS", cfg.bursts);
  auto reps = positiveListFromEnv("WATCH_BENCH_REPS", {cfg.reps});
  auto singles = positiveListFromEnv("WATCH_BENCH_SINGLES", {cfg.singles});
  auto queueSizes = positiveListFromEnv("WATCH_BENCH_QUEUE_SIZES", cfg.queueSizes);
  if (!queueSizes)
    fmt::print(stderr, "watch_bench: WATCH_BENCH_QUEUE_SIZES: want positive integers like 10000\n");
  if (!sizes)
    fmt::print(stderr,
               "watch_bench: WATCH_BENCH_SIZES: want positive integers like 10000,100000\n");
  if (!bursts)
    fmt::print(stderr, "watch_bench: WATCH_BENCH_BURSTS: want positive integers like 1,300,1000\n");
  if (!reps || reps->size() != 1)
    fmt::print(stderr, "watch_bench: WATCH_BENCH_REPS: want one positive integer\n");
  if (!singles || singles->size() != 1) {
    fmt::print(stderr, "watch_bench: WATCH_BENCH_SINGLES: want one positive integer\n");
  }
  if (!sizes || !bursts || !reps || reps->size() != 1 || !singles || singles->size() != 1 ||
      !queueSizes)
    return std::nullopt;
  cfg.queueSizes = *queueSizes;
  cfg.sizes = *sizes;
  cfg.bursts = *bursts;
  cfg.reps = reps->front();
  cfg.singles = singles->front();
  return cfg;
}

void registerAll(const Config& cfg) {
  // The publisher's rate comes first: the burst targets at 10,000 items use it.
  bench::RegisterOnce("BM_PublisherUnconsumedQueue",
                      [&cfg](benchmark::State& s) { BM_PublisherUnconsumedQueue(s, cfg); });
  for (int items : cfg.sizes) {
    bench::RegisterOnce(fmt::format("BM_WatchBursts/{}", items),
                        [&cfg, items](benchmark::State& s) { BM_WatchBursts(s, items, cfg); });
  }
  if (std::find(cfg.sizes.begin(), cfg.sizes.end(), singlesItems) != cfg.sizes.end()) {
    bench::RegisterOnce(fmt::format("BM_WatchSingleEvents/{}", singlesItems),
                        [&cfg](benchmark::State& s) { BM_WatchSingleEvents(s, cfg); });
  }
  for (int items : cfg.queueSizes) {
    bench::RegisterOnce(fmt::format("BM_QueueDrain/{}", items),
                        [&cfg, items](benchmark::State& s) { BM_QueueDrain(s, items, cfg); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithTables(argc, argv, configFromEnv, registerAll, printTables);
}
