/*
 * Drives RabbitMQ nodes for tests by building shell command lines, running them and parsing the
 * text they print. Ctl, List and CloseAllConnections build on one another to query or act on a
 * single node, while ClusterRun goes through the broker script and a directory whose env file
 * describes three nodes. Variable parts of a command are quoted first, and a non-zero status
 * becomes an error carrying the command's output. StderrCapture stands apart: it swaps descriptor
 * 2 for an unlinked temporary file, which its waiting method polls through WaitUntil.
 */
#include "testkit/broker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace testbroker {
namespace {

// Inside single quotes the shell expands nothing, so spaces, $ and ; arrive unchanged; an empty s
// becomes '' and still counts as an argument.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so this closes them, adds an
      // escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs cmd through the shell; its output (standard error too) and status.
base::Result<std::string> shell(const std::string& cmd, const std::string& what) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return base::Fail(base::Error::Sys("popen", errno));
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is a wait status, not an exit code: a command that exits with 1 is reported as 256. A
  // pclose that fails gives -1 and is an error too.
  int st = ::pclose(p);
  if (st != 0) return base::Fail(base::Errorf("{}: status {}: {}", what, st, out));
  return out;
}

// The cluster a DIR/env file describes (KEY=VALUE lines).
base::Result<Cluster> readClusterEnv(const std::string& dir) {
  std::ifstream in(dir + "/env");
  if (!in) return base::Fail(base::Errorf("no cluster environment in {}/env", dir));
  std::map<std::string, std::string> vars;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Splitting at the first '=' keeps later ones in the value: A=b=c gives A the value b=c.
    // Values are taken verbatim, and a repeated key keeps its last value.
    if (eq != std::string::npos && !line.starts_with("export ")) {
      vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  Cluster c{dir, {}};
  for (int n = 1; n <= 3; ++n) {
    const std::string i = std::to_string(n);
    // Indexing the map yields an empty string for an absent key, which the check below turns into
    // an error.
    Broker b{vars["VESSAND_TEST_CLUSTER_URL_" + i], vars["VESSAND_TEST_CLUSTER_HOME_" + i],
             vars["VESSAND_TEST_CLUSTER_NODE_" + i], "", ""};
    if (b.url.empty() || b.home.empty() || b.node.empty()) {
      return base::Fail(base::Errorf("{}/env lacks node {}", dir, n));
    }
    c.nodes.push_back(std::move(b));
  }
  return c;
}

}  // namespace

std::string Cluster::URLs() const {
  std::string out;
  for (const Broker& b : nodes) out += (out.empty() ? "" : ",") + b.url;
  return out;
}

int Cluster::NodeAt(const std::string& hostPort) const {
  for (size_t i = 0; i < nodes.size(); ++i) {
    // The "@" and "/" anchor both ends, so port 567 does not match a URL with 5672. A URL without
    // credentials or without a slash after the port never matches.
    if (nodes[i].url.find("@" + hostPort + "/") != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

base::Result<std::unique_ptr<ClusterRun>> ClusterRun::Start(const std::string& script) {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("VESSAND_TEST_CLUSTER_DIR"); dir && *dir) {
    auto c = readClusterEnv(dir);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<ClusterRun>(new ClusterRun(script, *std::move(c), false));
  }
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/vessand-cluster-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::Fail(base::Error::Sys("mkdtemp", errno));
  const std::string dir = tmpl;
  auto out = shell(shellQuote(script) + " cluster-start " + shellQuote(dir), "cluster-start");
  if (!out) {
    (void)shell("rm -rf " + shellQuote(dir), "rm");
    return base::Fail(out.error());
  }
  auto c = readClusterEnv(dir);
  if (!c) return base::Fail(c.error());
  return std::unique_ptr<ClusterRun>(new ClusterRun(script, *std::move(c), true));
}

ClusterRun::~ClusterRun() {
  // Comes before the ownership check so that a borrowed cluster also gets its stopped nodes back.
  StartStoppedNodes();
  if (!owned_) return;
  (void)run({"cluster-stop", cluster_.dir});
  (void)shell("rm -rf " + shellQuote(cluster_.dir), "rm");
}

base::Error ClusterRun::run(const std::vector<std::string>& args) const {
  std::string cmd = shellQuote(script_);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  auto out = shell(cmd, "scripts/broker " + args.at(0));
  return out ? base::Error() : out.error();
}

base::Error ClusterRun::StopNode(int n) {
  // Recorded before the attempt, so a node whose stop reports an error is still started again at
  // tear-down.
  stopped_.push_back(n);
  return run({"node-stop", cluster_.dir, std::to_string(n)});
}

base::Error ClusterRun::StartNode(int n) {
  base::Error err = run({"node-start", cluster_.dir, std::to_string(n)});
  // Drops every entry for n, as stopping a node twice records it twice. After a failed start the
  // entries stay, so a later StartStoppedNodes tries again.
  if (!err) stopped_.erase(std::remove(stopped_.begin(), stopped_.end(), n), stopped_.end());
  return err;
}

void ClusterRun::StartStoppedNodes() {
  // Walks a copy, because StartNode erases from stopped_ and would invalidate the loop's
  // iterators.
  for (int n : std::vector<int>(stopped_)) (void)StartNode(n);
}

base::Result<Broker> FromEnv() {
  const char* url = std::getenv("VESSAND_TEST_AMQP_URL");
  const char* home = std::getenv("VESSAND_TEST_BROKER_HOME");
  const char* node = std::getenv("VESSAND_TEST_BROKER_NODE");
  if (!url || !home || !node || !*url || !*home || !*node) {
    return base::Fail(base::Errorf(
        "no test broker: VESSAND_TEST_AMQP_URL, VESSAND_TEST_BROKER_HOME and "
        "VESSAND_TEST_BROKER_NODE are not set. Start one with "
        "`scripts/broker start /tmp/vessand-broker && . /tmp/vessand-broker/env`, run the tests, "
        "then `scripts/broker stop /tmp/vessand-broker`"));
  }
  // These two are optional; null must become "" since a std::string cannot be built from a null
  // pointer.
  const char* tlsUrl = std::getenv("VESSAND_TEST_AMQPS_URL");
  const char* caFile = std::getenv("VESSAND_TEST_CA_FILE");
  return Broker{url, home, node, tlsUrl ? tlsUrl : "", caFile ? caFile : ""};
}

base::Result<std::string> Ctl(const Broker& b, const std::vector<std::string>& args) {
  std::string cmd = "HOME=" + shellQuote(b.home) + " /usr/lib/rabbitmq/bin/rabbitmqctl -q -n " +
                    shellQuote(b.node);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  return shell(cmd, "rabbitmqctl " + args.at(0));
}

base::Result<std::vector<std::vector<std::string>>> List(const Broker& b, const std::string& what,
                                                         const std::vector<std::string>& columns) {
  // Without the flag the column names would come back as a first row of data.
  std::vector<std::string> args{"list_" + what, "--no-table-headers"};
  args.insert(args.end(), columns.begin(), columns.end());
  auto out = Ctl(b, args);
  if (!out) return base::Fail(out.error());
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> row;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      // At the last field tab is npos, and the oversized length makes substr run to the end of the
      // line. Adjacent tabs give an empty field, so columns keep their positions.
      row.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Drops lines with another number of fields, such as a message mixed in from standard error.
    if (row.size() == columns.size()) rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<int> CloseAllConnections(const Broker& b) {
  auto rows = List(b, "connections", {"pid"});
  if (!rows) return base::Fail(rows.error());
  int n = 0;
  for (const auto& r : *rows) {
    // r[0] exists because List returns only rows with as many fields as columns asked for, here
    // one.
    auto out = Ctl(b, {"close_connection", r[0], "test closes it"});
    if (!out) return base::Fail(out.error());
    n++;
  }
  return n;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so pred runs at least once even with a zero timeout, and once
    // more after the last sleep.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

StderrCapture::StderrCapture() {
  char path[] = "/tmp/vessand-stderr-XXXXXX";
  // Close-on-exec applies to fd_ alone: the copy that dup2 puts at 2 does not inherit it, so child
  // processes still write into the capture.
  fd_ = ::mkostemp(path, O_CLOEXEC | O_APPEND);
  if (fd_ < 0) std::abort();
  ::unlink(path);
  // Text buffered before the capture must leave for the old destination first, or it would show up
  // as captured.
  std::fflush(stderr);
  saved_ = ::dup(2);
  ::dup2(fd_, 2);
}

StderrCapture::~StderrCapture() {
  // Must precede the switch back, so that buffered text lands in the file and is part of the echo.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  // Echo what was captured so a failing test still shows its log.
  std::string t = Text();
  (void)!::write(2, t.data(), t.size());
  ::close(fd_);
}

std::string StderrCapture::Text() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return {};
  std::string out(static_cast<size_t>(st.st_size), '\0');
  // pread leaves the shared file offset alone, so reading does not disturb writers. The size was
  // taken a moment earlier; anything appended since waits for the next call.
  ssize_t n = ::pread(fd_, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::vector<std::string> StderrCapture::Lines(const std::string& needle) const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

bool StderrCapture::WaitFor(const std::string& needle, int count,
                            std::chrono::milliseconds timeout) const {
  // Counts from the start of the capture, so lines written before this call count too.
  return WaitUntil([&] { return static_cast<int>(Lines(needle).size()) >= count; }, timeout);
}

}  // namespace testbroker
