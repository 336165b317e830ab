/*
 * Replaces a file by way of a temporary one in the same folder, where rename() swaps the name in
 * one step. Mode, data and flush come before the rename; the folder's own flush comes after it. A
 * failure up to the rename removes the temporary file and leaves the first error in errno.
 */
#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kovra {

namespace {

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write() may take only part of the data; the next call goes on after it.
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "/a" gives "/", where substr() would give an empty text; "a/b" gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool replaceFile(const std::string& path, const std::string& data,
                 const REPLACE_FILE_OPTIONS& options) {
    std::string name = path + ".XXXXXX";
    char* temp = name.data();
    if (options.temp_path != nullptr) {
        if (name.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        // Copied before the file exists; mkostemp() then fills in the final name in this same
        // buffer.
        std::memcpy(options.temp_path, name.c_str(), name.size() + 1);
        temp = options.temp_path;
    }
    // A new name, made exclusively: nothing that stands there already is opened or followed.
    const int fd = ::mkostemp(temp, O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, options.mode) == 0 && writeAll(fd, data) &&
              (!options.durable || ::fsync(fd) == 0);
    int error = ok ? 0 : errno;
    // close() can be the first to report a failed write.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp, path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp);
        errno = error;
        return false;
    }
    if (options.durable) {
        const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return true;
}

}  // namespace kovra
