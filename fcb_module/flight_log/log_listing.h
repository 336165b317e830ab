#pragma once

#include "flight_log/flight_log_folder.h"
#include "flight_log/log_records.h"

#include <string>
#include <vector>

namespace kovra::fcb {

// The files of the flight-log folder a ground station may see and download: the flight logs
// and the autopilot's logs fetched whole, plain files only. Nothing else in the folder is ever
// served, whatever name a request gives.
class CLogListing {
public:
    // Oldest first (the names begin with their time).
    static std::vector<LOG_FILE_ENTRY> read(const CFlightLogFolder& folder);
    // The entry of `name` when the listing holds it.
    static bool find(const CFlightLogFolder& folder, const std::string& name,
                     LOG_FILE_ENTRY& entry);
    // A name of a file in the folder itself: no path, not "." or "..".
    static bool isPlainName(const std::string& name);
    // The time at the start of a name made by the flight log ("2027-01-01_17-03-46_...").
    static bool readStart(const std::string& name, int64_t& start);

private:
    static bool describe(const CFlightLogFolder& folder, const std::string& name,
                         const std::string& writing, LOG_FILE_ENTRY& entry);
    static uint64_t readDropped(const std::string& path);
};

}  // namespace kovra::fcb
