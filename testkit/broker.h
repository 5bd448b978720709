// Test access to the private broker that scripts/broker starts: its URL and
// node from the environment, rabbitmqctl calls against exactly that node, and
// a capture of standard error for checking log lines while they appear.
// Only tests read these environment variables.
#pragma once

#include <chrono>
#include <functional>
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
