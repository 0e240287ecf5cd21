#include "shell/page_api.hpp"

#include <fmt/format.h>

#include "shell/embedded.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

namespace tw::shell {

// The embedded page_api.js (its build rule is in this folder's CMakeLists.txt).
EmbeddedFiles bridge_files();

const char* const kDeliverEventsBody =
    "const api = window.__TUNEWELL__;"
    "const deliver = api && api[Symbol.for(\"tunewell.deliver\")];"
    "return deliver ? deliver(realm, events) : false;";

std::string page_api_script(std::string_view label, std::string_view handler_name,
                            std::string_view key) {
  static const std::string install = [] {
    const EmbeddedFile* file = find_file(bridge_files(), "/page_api.js");
    Result<std::string> text =
        file != nullptr ? decompress(*file) : Result<std::string>(Error{"not embedded"});
    if (!text) tw::fatal(fmt::format("page_api.js: {}", text.error()));
    return std::move(*text);
  }();
  json::Value config = json::Value::object();
  config.set("label", std::string(label));
  config.set("handler", std::string(handler_name));
  config.set("key", std::string(key));
  // The file is one function expression; it runs in a scope of its own.
  return fmt::format("(() => {{\nconst install =\n{}\ninstall(window, {});\n}})();\n", install,
                     json::write(config));
}

}  // namespace tw::shell
