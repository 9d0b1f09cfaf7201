#pragma once
// The project's report of recovered takes ("<data folder>/<project id>.recovered"), as recovery
// writes it; reported_recovered_takes and forget_reported_take (take_recovery.hpp) read and trim
// it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// Holds this process's instance lock in `data_dir` (once per folder, for the process's life), so
// other processes see that the filer of the takes it reports still runs.
void hold_instance_lock(const std::filesystem::path& data_dir);
// Adds `ids` to the project's report as filed by this process, replacing earlier entries of the
// same takes. The caller holds the manifest lock; throws the write's text.
void add_reported_takes(std::string_view project_id, const std::vector<std::string>& ids);

}  // namespace sorvane
