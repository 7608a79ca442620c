/*
 * Joins the program's folder names: the application identifier under a base folder, and "devices"
 * under the data folder.
 */
#include "lib/app_folders.h"

#include <string>

#include "lib/app_id.h"

namespace quorin::app {

std::filesystem::path app_folder(const std::filesystem::path& base) {
  return base / std::string(kAppIdentifier);
}

std::filesystem::path devices_folder(const std::filesystem::path& app_data) {
  return app_data / "devices";
}

}  // namespace quorin::app
