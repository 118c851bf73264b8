// The dispatcher's argument reader: any JSON value against every command of the table, with and
// without a byte body; a refusal is a UTF-8 text naming the argument.

#include "fuzz/fuzz_support.h"
#include "src/dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = framework::Json::parse(fuzz::text(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  for (const auto& spec : app::command_table()) {
    fuzz::check(app::find_command(spec.name) == &spec, "a command is found by its name");
    for (bool body : {false, true}) {
      auto args = app::read_args(spec, value, body);
      if (!args) fuzz::check(!args.error().empty(), "a refusal says why");
      if (body && !spec.args.empty()) fuzz::check(!args, "a byte body has no arguments");
    }
  }
  return 0;
}
