#include "platform/linux/adapter_process.hpp"

#include <csignal>

#include "support/product.hpp"
#include "support/utf8.hpp"

namespace tunewell {

namespace {

// Artwork comes as Base64 text of at most 16 MiB of image.
constexpr std::size_t kMaxAdapterOutput = 32u << 20;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::vector<std::string> adapter_command(const AdapterFiles& files,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> argv{tw::kPerlPath, files.script.string(), files.framework.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

tw::Result<tw::Finished> run_adapter_process(const std::vector<std::string>& argv) {
  tw::ProcessOptions options;
  options.deadline = kAdapterDeadline;
  options.parent_death_signal = SIGTERM;
  options.max_output_bytes = kMaxAdapterOutput;
  // perl leaves the locale alone (about 30 files fewer to open per run); the
  // adapter reads and writes UTF-8 bytes whatever the locale.
  options.environment = {"PERL_SKIP_LOCALE_INIT=1"};
  return tw::run_process(argv, options);
}

std::string decode_trimmed(std::string_view bytes) {
  const std::string text = tw::utf8_lossy(bytes);
  size_t start = 0, end = text.size();
  while (start < end && is_space(text[start])) ++start;
  while (end > start && is_space(text[end - 1])) --end;
  return text.substr(start, end - start);
}

tw::Result<std::string> adapter_output(const tw::Result<tw::Finished>& run) {
  if (!run) return tw::fail("running {}: {}", tw::kPerlPath, run.error());
  if (run->status.code == 0) return decode_trimmed(run->out);
  std::string code = run->status.code ? "Some(" + std::to_string(*run->status.code) + ")" : "None";
  return tw::fail("exit {}: {}", code, decode_trimmed(run->err));
}

}  // namespace tunewell
