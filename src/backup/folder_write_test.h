// Whether a folder can take backups: the folder rule of the second backup copy,
// then a probe file written, flushed to the device and removed. The first-run
// wizard tests its backup folder with it.
// Thread-safety: plain functions; each probe has its own name.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"

namespace veko::backup {

// The default second-copy folder, or a folder that passes the output-folder rule:
// "第二份備份位置不可使用：{}" otherwise.
Result<void> check_secondary_backup_dir(std::optional<std::string_view> database_path, std::string_view path);

Result<void> backup_folder_write_test(std::optional<std::string_view> database_path, std::string_view path);

}  // namespace veko::backup
