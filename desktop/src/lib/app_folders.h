// Where the program keeps its files, for the desktop program and the headless
// driver alike. The platform gives a per-user base folder (data, config); the
// program's folder inside it is named after the application identifier, and
// the device databases sit in the folder "devices" of the data folder, as
// N.db with its -wal and -shm companions. Nothing else joins these names.
#pragma once

#include <filesystem>

namespace quorin::app {

// The program's own folder inside a per-user base folder.
std::filesystem::path app_folder(const std::filesystem::path& base);

// The folder of the device databases inside the application data folder.
std::filesystem::path devices_folder(const std::filesystem::path& app_data);

}  // namespace quorin::app
