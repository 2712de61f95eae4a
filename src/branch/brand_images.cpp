/*
 * Works out where a brand picture is kept and tells its type from its leading bytes alone, so
 * nothing behind them is checked.
 */
#include "branch/brand_images.h"

#include <fmt/format.h>

#include "branch/cloud_state.h"

namespace veko::branch {

std::string brand_image_path(const std::string& database_path, std::string_view kind) {
  std::string path = cloud_state_path(database_path);
  // Cuts the file name off, keeping the folder with its slash: "data/cloud.json" leaves "data/".
  path.resize(path.size() - std::string_view("cloud.json").size());
  return path + fmt::format("brand-{}.img", kind);
}

std::optional<std::string_view> brand_image_type(std::string_view b) {
  if (b.size() >= 9 && b.starts_with("\x89PNG")) return "image/png";
  if (b.size() >= 4 && b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

}  // namespace veko::branch
