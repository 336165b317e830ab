// Drives the SDK against a real autopilot (or the simulator) for the system tests:
//   sdk_driver udp ADDRESS PORT
//   sdk_driver serial DEVICE BAUD SEARCH(0|1)
//   sdk_driver tcp HOST PORT
// Events and answers go to standard output as lines starting with "@"; commands come one per
// line on standard input: arm, disarm, mode N, takeoff ALT, download, upload N, params,
// param NAME, heartbeat, quit.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "mavlink_command.h"
#include "mavlink_parameter_manager.h"
#include "mavlink_sdk.h"
#include "mavlink_waypoint_manager.h"
#include "vehicle.h"

namespace {

using mavlinksdk::CMavlinkCommand;

// Taken around the write in report(), since the command loop and the SDK's callbacks may report at
// the same moment. It orders reports among themselves only; what the SDK prints does not pass
// through it.
std::mutex g_output_lock;

// The SDK prints to the same stream from its own threads: each report starts on a line of its
// own and goes out in one write.
void report(const std::string& line) {
    // The text is built before the lock is taken, so only the write itself is serialized. The
    // leading newline ends a line that the SDK may have left half written, so readers must expect
    // blank lines: report("started") gives an empty line, then "@started".
    const std::string text = "\n@" + line + "\n";
    std::lock_guard<std::mutex> guard(g_output_lock);
    // Flushed each time, because a pipe is normally buffered in blocks and the exit through
    // std::_Exit flushes nothing.
    std::cout << text << std::flush;
}

// Turns callbacks into lines made of the callback's name and numbers. Flags come out as 0 or 1,
// and the text arguments are dropped, so a reader can split each line at the spaces.
class Events : public mavlinksdk::CMavlinkEvents {
public:
    void OnConnected(const bool& connected) override {
        report("OnConnected " + std::to_string(connected));
    }
    void OnHeartBeat_First(const mavlink_heartbeat_t& heartbeat) override {
        report("OnHeartBeat_First " + std::to_string(heartbeat.autopilot));
    }
    void OnHeartBeat_Resumed(const mavlink_heartbeat_t&) override { report("OnHeartBeat_Resumed"); }
    void OnBoardRestarted() override { report("OnBoardRestarted"); }
    void OnArmed(const bool& armed) override { report("OnArmed " + std::to_string(armed)); }
    void OnFlying(const bool& flying) override { report("OnFlying " + std::to_string(flying)); }
    // Both values stay raw MAVLink numbers: an accepted arm command (400, result 0) is printed as
    // "@OnACK 400 0".
    void OnACK(const int& command, const int& result, const std::string&) override {
        report("OnACK " + std::to_string(command) + " " + std::to_string(result));
    }
    void OnModeChanges(const uint32_t& custom_mode, const int& type,
                       const MAV_AUTOPILOT& autopilot) override {
        report("OnModeChanges " + std::to_string(custom_mode) + " " + std::to_string(type) + " " +
               std::to_string(autopilot));
    }
    void OnHighLatencyModeChanged(const int& mode) override {
        report("OnHighLatencyModeChanged " + std::to_string(mode));
    }
    void OnParamReceivedCompleted() override { report("OnParamReceivedCompleted"); }
    void OnWayPointReceived(const mavlink_mission_item_int_t& item) override {
        report("OnWayPointReceived " + std::to_string(item.seq));
    }
    void OnWayPointsLoadingCompleted() override { report("OnWayPointsLoadingCompleted"); }
    void OnMissionSaveFinished(const int& result, const int&, const std::string&) override {
        report("OnMissionSaveFinished " + std::to_string(result));
    }
    void OnMissionACK(const int& result, const int&, const std::string&) override {
        report("OnMissionACK " + std::to_string(result));
    }
};

// N waypoints north of the vehicle's home, keyed 0 ... N-1, after a take-off item.
std::map<int, mavlink_mission_item_int_t> mission_of(int count) {
    // Home latitude and longitude are in degrees times 1e7, the same unit as item.x and item.y, so
    // they go in without conversion.
    const mavlink_home_position_t home = mavlinksdk::CVehicle::getInstance().getMsgHomePosition();
    std::map<int, mavlink_mission_item_int_t> items;
    // A count of zero or less gives an empty map.
    for (int seq = 0; seq < count; ++seq) {
        // Value-initialized, so the fields not set below, such as the parameters and the target
        // ids, are zero instead of stack contents.
        mavlink_mission_item_int_t item{};
        // The sequence number is 16 bits wide in the message, so key and seq agree for counts up
        // to 65536.
        item.seq = static_cast<uint16_t>(seq);
        // Altitude is measured from home in this frame, so z = 20 means 20 m above it.
        item.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
        item.command = seq == 0 ? MAV_CMD_NAV_TAKEOFF : MAV_CMD_NAV_WAYPOINT;
        item.autocontinue = 1;
        // 1000 units are 0.0001 degree of latitude, about 11 m: item 3 lies roughly 33 m north of
        // home.
        item.x = home.latitude + seq * 1000;
        item.y = home.longitude;
        item.z = 20;
        items[seq] = item;
    }
    return items;
}

// Unknown words and empty lines match no branch and are ignored. Commands to the autopilot are
// answered later through Events, while params, param and heartbeat report at once from what the
// SDK already holds.
void run_command(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    const CMavlinkCommand& command = CMavlinkCommand::getInstance();
    if (word == "arm" || word == "disarm") {
        command.doArmDisarm(word == "arm", false);
    } else if (word == "mode") {
        // A missing or unreadable number leaves 0, so a bare "mode" asks for custom mode 0. The
        // same holds for ALT and N below.
        int custom_mode = 0;
        words >> custom_mode;
        // The flag tells the autopilot that the mode is given by its own custom number.
        command.doSetMode(MAV_MODE_FLAG_CUSTOM_MODE_ENABLED, custom_mode, 0);
    } else if (word == "takeoff") {
        float altitude = 0;
        words >> altitude;
        command.takeOff(altitude);
    } else if (word == "download") {
        command.reloadWayPoints();
    } else if (word == "upload") {
        int count = 0;
        words >> count;
        mavlinksdk::CMavlinkWayPointManager::getInstance().saveWayPoints(mission_of(count),
                                                                         MAV_MISSION_TYPE_MISSION);
    } else if (word == "params") {
        auto& parameters = mavlinksdk::CMavlinkParameterManager::getInstance();
        report("params " + std::to_string(parameters.getParametersList().size()) + " " +
               std::to_string(parameters.isParametersLoaded()));
    } else if (word == "param") {
        std::string name;
        words >> name;
        const auto value =
            mavlinksdk::CMavlinkParameterManager::getInstance().getParameterByName(name);
        std::ostringstream answer;
        // A stream prints the float with up to six significant digits; std::to_string would use
        // six fixed decimals and turn a very small value into 0.000000.
        answer << "param " << name << " " << value.param_value << " " << value.param_index;
        report(answer.str());
    } else if (word == "heartbeat") {
        report("heartbeat " + std::to_string(mavlinksdk::CVehicle::getInstance().isFCBConnected()));
    } else if (word == "quit") {
        mavlinksdk::CMavlinkSDK::getInstance().stop();
        report("quit");
        // Leaves without running static destructors, so threads still alive cannot run into
        // destroyed objects.
        std::_Exit(0);
    }
}

}  // namespace

// Exit codes: 2 for wrong arguments, 1 if the link could not be started, 0 by way of quit. The
// connection has to be chosen before start() is called.
int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    auto& sdk = mavlinksdk::CMavlinkSDK::getInstance();
    if (kind == "udp" && argc == 4) {
        sdk.connectUDP(argv[2], std::atoi(argv[3]));
    } else if (kind == "serial" && argc == 5) {
        sdk.connectSerial(argv[2], std::atoi(argv[3]), std::string(argv[4]) == "1");
    } else if (kind == "tcp" && argc == 4) {
        sdk.connectTCP(argv[2], std::atoi(argv[3]));
    } else {
        std::cerr
            << "usage: sdk_driver udp ADDRESS PORT | serial DEVICE BAUD SEARCH | tcp HOST PORT"
            << std::endl;
        return 2;
    }
    // Static, because the SDK gets a plain pointer and may call it from its own threads while
    // commands are being read.
    static Events events;
    try {
        sdk.start(&events);
    } catch (int error) {
        std::cerr << "sdk_driver: could not start the link (" << error << ")" << std::endl;
        return 1;
    }
    report("started");
    std::string line;
    while (std::getline(std::cin, line)) {
        run_command(line);
    }
    // End of input counts as quit, which ends the process inside run_command().
    run_command("quit");
}
