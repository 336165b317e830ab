#pragma once

#include <sys/types.h>

#include <string>

namespace kovra {

struct REPLACE_FILE_OPTIONS {
    // Permissions of the new file, as given (the umask does not apply).
    mode_t mode = 0644;
    // The new file on the storage before the rename, and the rename after it, so that a power
    // cut leaves the old file or the new one; off for a folder in memory, where a flush only
    // costs time.
    bool durable = true;
    // PATH_MAX bytes that hold the temporary file's name while it may exist, for a signal
    // handler that removes it; null when nobody needs it.
    char* temp_path = nullptr;
};

// The folder that holds `path`, as dirname(1) names it.
std::string folderOf(const std::string& path);

// Writes `data` into a new file beside `path` and renames it over `path`: a reader sees the
// old file or the new one, whole, and whatever stands at `path`, a symbolic link too, is
// replaced, never written through. False, with errno set, when that could not be done; the old
// file is then as it was and the temporary file is gone.
bool replaceFile(const std::string& path, const std::string& data,
                 const REPLACE_FILE_OPTIONS& options);

}  // namespace kovra
