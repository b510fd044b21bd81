// Finding the data directory: the working directory first, then the program's folder.
#include "cli/data_dir.h"

#include "notify/process_exit.h"

namespace qv {

DataDir resolve_data_dir(const std::optional<std::string>& config) { return resolve_data_dir(config, {}); }

DataDir resolve_data_dir(const std::optional<std::string>& config, const DataDirSources& sources) {
  const OsString name = config ? OsString(*config) : OsString("data");
  if (sources.rules.is_absolute(name)) return {name, sources.exists(name)};

  // An unreadable working directory is no reason to stop: the program's folder remains.
  OsString under_working = sources.rules.join(sources.current_directory().value_or(OsString()), name);
  if (sources.exists(under_working)) return {std::move(under_working), true};

  std::optional<OsString> program = sources.own_program_path();
  std::optional<OsString> folder = program ? sources.rules.parent(*program) : std::nullopt;
  if (!folder) fatal_stop("Executable must be in some directory");
  OsString beside_program = sources.rules.join(*folder, name);
  const bool exists = sources.exists(beside_program);
  return {std::move(beside_program), exists};
}

}  // namespace qv
