// Test access to the private broker that scripts/broker starts: its URL and
// node from the environment, rabbitmqctl calls against exactly that node, and
// a capture of standard error for checking log lines while they appear.
// Only tests read these environment variables.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace testbroker {

struct Broker {
  std::string url;   // VESSAND_TEST_AMQP_URL
  std::string home;  // VESSAND_TEST_BROKER_HOME
  std::string node;  // VESSAND_TEST_BROKER_NODE
  // The same broker's TLS listener: an amqps URL naming the host "localhost",
  // which is the only name its certificate holds, and the file of the CA
  // that signed it (trusted by no system store).
  std::string tlsUrl;  // VESSAND_TEST_AMQPS_URL
  std::string caFile;  // VESSAND_TEST_CA_FILE
};

// The broker named by the environment, or an error that says how to start one.
// The TLS fields are left empty when the environment lacks them.
base::Result<Broker> FromEnv();

// Runs rabbitmqctl against the broker's node; returns its standard output.
base::Result<std::string> Ctl(const Broker& b, const std::vector<std::string>& args);
// "list_<what>" with the given columns, one row of fields per line.
base::Result<std::vector<std::vector<std::string>>> List(const Broker& b, const std::string& what,
                                                         const std::vector<std::string>& columns);
// Force-closes every client connection of the broker; returns how many.
base::Result<int> CloseAllConnections(const Broker& b);

// The three-node cluster that `scripts/broker cluster-start DIR` runs: each
// node as a Broker (its AMQP URL, HOME and node name; no TLS), for Ctl and
// List against that node.
struct Cluster {
  std::string dir;
  std::vector<Broker> nodes;  // nodes[0] is node 1

  // Every node's URL, comma-separated, in node order.
  std::string URLs() const;
  // The index of the node whose URL names "host:port", or -1.
  int NodeAt(const std::string& hostPort) const;
};

// Owns the cluster of a test binary. Start uses the cluster that the
// environment names (VESSAND_TEST_CLUSTER_DIR, from a DIR/env a developer
// sourced), leaving it running at the end; otherwise it starts one in a
// fresh temporary directory with script (scripts/broker), which the
// destructor stops and removes. StopNode and StartNode take the node's
// number, 1 to 3, and stop or start its application (the Erlang node stays,
// so a start takes seconds). One thread.
class ClusterRun {
 public:
  static base::Result<std::unique_ptr<ClusterRun>> Start(const std::string& script);
  ~ClusterRun();
  ClusterRun(const ClusterRun&) = delete;
  ClusterRun& operator=(const ClusterRun&) = delete;

  const Cluster& Get() const { return cluster_; }
  base::Error StopNode(int n);
  base::Error StartNode(int n);
  // Starts every node that StopNode stopped; for a test's tear-down.
  void StartStoppedNodes();

 private:
  ClusterRun(std::string script, Cluster c, bool owned)
      : script_(std::move(script)), cluster_(std::move(c)), owned_(owned) {}
  base::Error run(const std::vector<std::string>& args) const;

  std::string script_;
  Cluster cluster_;
  bool owned_;  // started here: stopped by the destructor
  std::vector<int> stopped_;
};

// Polls pred every few milliseconds until it holds or timeout passes.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Redirects file descriptor 2 into a temporary file for its lifetime, so a
// test can read the log lines written so far at any time. One at a time.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() const;
  // Lines so far that contain needle.
  std::vector<std::string> Lines(const std::string& needle) const;
  bool WaitFor(const std::string& needle, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  int saved_ = -1;
  int fd_ = -1;
};

}  // namespace testbroker
