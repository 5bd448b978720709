/*
 * Reads the command line into Options and refuses values the command cannot work with.
 * parseCommandLine registers the flags with their defaults, parses, then handles what needs the
 * finished values: the broker URL list, leftover arguments, the delta percentage and the required
 * -schemas. It reports errors through its return value, whereas checkLimits, which needs the
 * tenant names already split into a list, reports through fail().
 */
#include "cmd/vessand/options.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <vector>

#include "base/output.h"
#include "base/quote.h"
#include "cmd/vessand/flags.h"
#include "cmd/vessand/redact.h"
#include "rabbit/url.h"

namespace vessand {

base::Error queueNameProblem(std::string_view name) {
  // What the protocol's short string holds, less the rejected queue's suffix.
  constexpr size_t maxQueueName = 255 - std::string_view(".rejected").size();
  if (name.empty()) return base::Errorf("empty queue name");
  // The limit is 255 - 9 = 246 bytes: a name of 246 passes and one of 247 does not. Bytes count,
  // not characters.
  if (name.size() > maxQueueName) {
    return base::Errorf("{} bytes, longer than the {} that leave room for \".rejected\"",
                        name.size(), maxQueueName);
  }
  if (name.starts_with("amq.")) {
    return base::Errorf("queue names starting with \"amq.\" are reserved by the broker");
  }
  return {};
}

base::Result<double> parseDeltaMax(std::string_view text) {
  std::string_view number = text;
  // Removes one sign at most: "2%%" leaves "2%", which the check for leftover text refuses.
  if (number.ends_with('%')) number.remove_suffix(1);
  double value = 0;
  // from_chars ignores the locale and skips neither blanks nor a plus sign, so " 2" and "+2" are
  // errors.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Comparing end with the end of the text refuses trailing characters, as in "2x". from_chars
  // also accepts "inf" and "nan"; NaN has to be stopped here because both range comparisons below
  // are false for it.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
      !std::isfinite(value)) {
    return base::Fail(base::Errorf("not a percentage (such as 2 or 2%)"));
  }
  if (value < 0 || value > 100) return base::Fail(base::Errorf("must be from 0 to 100"));
  return value;
}

int parseCommandLine(int argc, char** argv, Options& opts) {
  using namespace std::chrono_literals;
  // argc can be 0, and argv[0] is then no program name.
  FlagSet flags(argc > 0 ? argv[0] : "vessand");
  flags.String(&opts.schemas, "schemas", "", "JSON file mapping tenant -> catalog.Schema");
  flags.String(
      &opts.items, "items", "",
      "JSON file mapping tenant -> []source-item (optional; loadOrSynthesize falls back to -n "
      "synth per tenant if absent)");
  flags.String(&opts.outDir, "out-dir", "./out",
               "output directory; per-tenant files <out-dir>/<tenant>.bin");
  flags.Int(&opts.sample, "sample", 200, "number of random SKUs to verify per probe call");
  flags.Duration(&opts.probeTick, "probe-tick", 2s,
                 "watch mode: probe interval; one-shot ignores it");
  flags.String(&opts.tenants, "tenants", "default", "comma-separated tenant names to operate on");
  flags.Int(&opts.n, "n", 10000, "synthesised item count per tenant when -items is omitted");
  flags.Int(&opts.seed, "seed", 42, "RNG seed for synthesised items / probe sample");
  flags.String(&opts.rabbit, "rabbit", "",
               "if set, watch mode consumes catalog.projection_published from this RabbitMQ URL");
  flags.String(&opts.exchange, "exchange", "ombrix",
               "RabbitMQ topic exchange to bind on (default 'ombrix')");
  flags.Duration(&opts.drainGrace, "drain-grace", 30s,
                 "SnapshotHolder drain grace (override for tight tests)");
  flags.String(&opts.queue, "queue", "",
               "watch mode: consume from this durable quorum queue (kept across restarts; "
               "rejected events go to <queue>.rejected) instead of a private one",
               queueNameProblem);
  flags.Bool(&opts.resume, "resume", false,
             "start each tenant whose <out-dir>/<tenant>.bin exists from that snapshot: served "
             "at once, not rewritten, not rebuilt from -items or -n (one-shot probes it)");

  // Kept as text because of the optional "%". The validator only checks it, so that a bad value is
  // reported as a flag error; the number is computed after parsing.
  flags.String(
      &opts.deltaMaxText, "delta-max", "0",
      "watch mode: publish changes as a delta beside each snapshot, compacted into a new "
      "snapshot once it holds more than this percentage of its records or bytes (0: rewrite "
      "the whole snapshot every time)",
      [](std::string_view v) -> base::Error {
        base::Result<double> p = parseDeltaMax(v);
        return p ? base::Error() : p.error();
      });

  std::vector<std::string> args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // A help request also arrives as an error, so it is told apart first: it ends with status 0,
  // other errors with 2.
  if (base::Error err = flags.Parse(args)) {
    // The usage text goes out in one write so it cannot interleave.
    if (base::Is(err, ErrHelp)) {
      base::WriteAll(2, flags.Usage());
      return 0;
    }
    // The line may quote an argument back: it stays one line.
    base::WriteAll(2, fmt::format("{}\n{}", base::EscapeControls(err.Message()), flags.Usage()));
    return 2;
  }
  if (!opts.rabbit.empty()) {
    auto urls = rabbit::SplitURLList(opts.rabbit);
    if (!urls) {
      // EscapeControls wraps only the message, which must stay on one line; the usage text is
      // joined on afterwards so that its own line breaks survive.
      base::WriteAll(2, fmt::format("{}\n{}",
                                    base::EscapeControls(fmt::format(
                                        "invalid value {} for flag -rabbit: {}",
                                        base::Quote(redactURL(opts.rabbit)), urls.error())),
                                    flags.Usage()));
      return 2;
    }
    opts.rabbitURLs = *std::move(urls);
  }
  if (!flags.Args().empty()) {
    // The flags end at the first word that is not one (a stray comma-split
    // "b," say), and whatever follows is ignored, flags included: say so
    // rather than run on half a command line. They may hold the broker URL.
    std::string ignored;
    // Each argument is quoted by itself, so one that contains a space can be told from two.
    for (const std::string& arg : flags.Args()) {
      if (!ignored.empty()) ignored.push_back(' ');
      ignored += base::Quote(redactURL(arg));
    }
    base::Err("WARN: arguments after the flags are ignored: {}", ignored);
  }
  // The same parse as in the validator; should it fail, 0 means that whole snapshots are
  // rewritten.
  opts.deltaMax = parseDeltaMax(opts.deltaMaxText).value_or(0);
  // Comes after parsing, so a help request is answered even without -schemas.
  if (opts.schemas.empty()) {
    base::WriteAll(2, fmt::format("ERROR: -schemas is required\n{}", flags.Usage()));
    return 2;
  }
  // Differs from both exit statuses, 0 and 2, so the caller can tell "go on" from "exit".
  return -1;
}

}  // namespace vessand

#include "base/quote.h"
#include "cmd/vessand/fail.h"

namespace vessand {

// Checks one path element per round. "eu/shop" gives "eu", then "shop", and passes; "x/../a" stops
// at its second element.
std::string tenantNameProblem(std::string_view name) {
  // The loop would refuse such a name too, as an empty first element; this gives the clearer
  // message.
  if (name.starts_with('/')) return "starts with \"/\"";
  for (std::string_view rest = name;;) {
    const size_t slash = rest.find('/');
    // Without a slash left, slash is npos and substr takes the whole rest.
    const std::string_view elem = rest.substr(0, slash);
    // Catches the empty name, "a//b" and also "a/", whose rest after the slash is empty.
    if (elem.empty()) return "has an empty path element";
    // Compares the whole element, so names such as "..a" or "a.b" are accepted.
    if (elem == "." || elem == "..") return fmt::format("has a \"{}\" path element", elem);
    if (slash == std::string_view::npos) return "";
    rest.remove_prefix(slash + 1);
  }
}

void checkLimits(const Options& opts, const std::vector<std::string>& tenants) {
  if (opts.sample < 0) fail("invalid -sample {}: must be zero or more", opts.sample);
  // A set -rabbit is what marks watch mode here; one-shot runs accept any interval because they
  // ignore it.
  if (!opts.rabbit.empty() && opts.probeTick <= base::Duration::zero()) {
    fail("invalid -probe-tick {}: must be greater than zero in watch mode", opts.probeTick);
  }
  for (const std::string& t : tenants) {
    // An empty string means the name is fine; otherwise it is the reason, worded to follow the
    // quoted name.
    if (std::string problem = tenantNameProblem(t); !problem.empty()) {
      fail("invalid tenant name {}: {}", base::Quote(t), problem);
    }
  }
}

}  // namespace vessand
