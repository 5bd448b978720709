// vessand-snap: the operator's tool for vessand's snapshot files. Reads them
// through libvessand, as any service does, and prints what they hold.
//
// The flow: the command's name, its arguments (options and operands, their
// number checked against the command's table entry), the command, then the
// last of standard output; a closed or failing standard output decides the
// status over the command's own.
#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "cmd/vessand-snap/args.h"
#include "cmd/vessand-snap/commands.h"
#include "cmd/vessand-snap/output.h"
#include "cmd/vessand-snap/usage.h"

namespace vessand::snap {
namespace {

constexpr int usageStatus = 2;
constexpr size_t any = SIZE_MAX;

struct Command {
  std::string_view name;
  bool takesJson;
  size_t minOperands, maxOperands;
  std::string_view operands;  // what a wrong number of operands is told
  int (*run)(const Args&, Output&);
};

constexpr Command commands[] = {
    {"stat", true, 1, 1, "one FILE", Stat},
    {"get", false, 2, any, "FILE and at least one SKU", Get},
    {"dump", false, 1, 1, "one FILE", Dump},
    {"verify", false, 1, any, "at least one FILE", Verify},
    {"diff", false, 2, 2, "OLD and NEW", Diff},
};

int help(Output& out) {
  out.Append(usageText);
  return 0;
}

int usageError(Output& out, std::string_view why) {
  out.Problem(fmt::format("vessand-snap: {}\n{}", why, usageText.substr(0, usageText.size() - 1)));
  return usageStatus;
}

int run(std::span<const std::string> argv, Output& out) {
  if (argv.empty()) return usageError(out, "no command given");
  const std::string& name = argv[0];
  if (name == "-h" || name == "--help") return help(out);
  const Command* cmd = nullptr;
  for (const Command& c : commands) {
    if (c.name == name) cmd = &c;
  }
  if (cmd == nullptr) {
    return usageError(out,
                      fmt::format("unknown {} {}", name.starts_with('-') ? "option" : "command",
                                  base::Quote(name)));
  }
  const ParsedArgs p = ParseArgs(argv.subspan(1), cmd->takesJson);
  if (p.help) return help(out);
  if (!p.unknownOption.empty()) {
    return usageError(out,
                      fmt::format("{} has no option {}", cmd->name, base::Quote(p.unknownOption)));
  }
  const size_t n = p.args.operands.size();
  if (n < cmd->minOperands || n > cmd->maxOperands) {
    return usageError(out, fmt::format("{} takes {}", cmd->name, cmd->operands));
  }
  return cmd->run(p.args, out);
}

}  // namespace
}  // namespace vessand::snap

int main(int argc, char** argv) {
  using namespace vessand::snap;
  // A closed pipe is a failed write (EPIPE) the tool ends on, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  Output out;
  int status;
  try {
    status = run(args, out);
  } catch (const vessand::Error& e) {  // iteration or stat failing after the open
    out.Problem(fmt::format("vessand-snap: {}", e.what()));
    status = 1;
  } catch (const std::bad_alloc&) {
    out.Problem("vessand-snap: out of memory");
    status = 1;
  } catch (const std::exception& e) {
    out.Problem(fmt::format("vessand-snap: {}", e.what()));
    status = 1;
  }
  if (!out.Flush()) {
    const int err = out.WriteErrno();
    if (err == EPIPE) return closedOutputStatus;
    out.Problem(fmt::format("vessand-snap: {}",
                            base::Error::Sys("write", "standard output", err).Message()));
    return 1;
  }
  return status;
}
