#pragma once

// Turns the cloud messages routed to this module into commands for the autopilot and the
// controller. Every message is checked for the ground stations' block, the sender's
// permission bits and its fields before anything is done, so a bad message changes nothing.

#include "fcb_facade.h"
#include "fcb_main.h"
#include "fcb_swarm_manager.h"
#include "helpers.h"

#include <cstdint>
#include <string>

namespace kovra::fcb {

// Who sent a message and what it may do.
struct VELARON_SENDER {
    std::string party_id;     // "sd"
    uint64_t permission = 0;  // "p", 0 when it is not an unsigned integer
    bool is_system = false;   // "sd" is "_SYS_", which passes every permission test
    // "p" present: the cloud stamps it on ground stations' messages, not on other units'.
    bool from_ground_station = false;
};

class CFCBVelaronMessageParser {
public:
    // Permission bits of "p".
    static constexpr uint64_t PERMISSION_MISSION = 0x100;
    static constexpr uint64_t PERMISSION_FLIGHT_CONTROL = 0x200;
    static constexpr uint64_t PERMISSION_SERVO = 0x400;
    static constexpr uint64_t PERMISSION_FULL_CONTROL = 0xF00;

    // The module's singletons.
    CFCBVelaronMessageParser();
    CFCBVelaronMessageParser(CFCBMain& fcb_main, CFCBFacade& facade, CSwarmManager& swarm_manager);
    CFCBVelaronMessageParser(const CFCBVelaronMessageParser&) = delete;
    CFCBVelaronMessageParser& operator=(const CFCBVelaronMessageParser&) = delete;

    // One message from the module link: its parsed JSON part and the whole datagram, whose
    // bytes after the first zero byte are the binary payload. Runs on the link's receiver.
    void parseMessage(const Json& message, const char* data, int length);
    // Type 1005, remote execute.
    void parseRemoteExecute(const Json& message);

private:
    static VELARON_SENDER readSender(const Json& message);
    // Prints the refusal when the sender lacks every bit of `permission`.
    static bool isPermitted(const VELARON_SENDER& sender, uint64_t permission, const char* label);

    void doSetMode(const Json& body, const VELARON_SENDER& sender);
    void doLand(const VELARON_SENDER& sender);
    void doArmDisarm(const Json& body, const VELARON_SENDER& sender);
    void doChangeAltitude(const Json& body, const VELARON_SENDER& sender);
    void doGuidedPoint(const Json& body, const VELARON_SENDER& sender);
    void doYaw(const Json& body, const VELARON_SENDER& sender);
    void doChangeSpeed(const Json& body, const VELARON_SENDER& sender);
    void doSetHome(const Json& body, const VELARON_SENDER& sender);
    void doSwarmFollow(const Json& body);
    void doMakeSwarm(const Json& body);
    void doSwarmFollowerReport(const Json& body);
    void doMissionSync(const Json& body, const VELARON_SENDER& sender);
    void doServo(const Json& body, const VELARON_SENDER& sender);
    void doLightTelemetry(const VELARON_SENDER& sender);
    void doMavlinkFrames(const char* data, int length, const VELARON_SENDER& sender);
    void doFenceDefinition(const Json& body, const VELARON_SENDER& sender);
    void doUploadMission(const Json& body, const VELARON_SENDER& sender);
    void doRemoteControlSettings(const Json& body, const VELARON_SENDER& sender);
    void doRemoteControlSticks(const Json& body, const VELARON_SENDER& sender);
    void doUdpProxySetup(const Json& body, const VELARON_SENDER& sender);
    void doTelemetryControl(const Json& body, const VELARON_SENDER& sender);
    void doSetUdpProxyClientPort(const Json& body, const VELARON_SENDER& sender);
    void doSendFences(const Json& body, const VELARON_SENDER& sender);
    void doLogListing(const VELARON_SENDER& sender);
    void doLogDownload(const Json& body, const VELARON_SENDER& sender);
    void doLogConfirm(const Json& body, const VELARON_SENDER& sender);
    void doLogFetch(const Json& body, const VELARON_SENDER& sender);

    // Sends the mode unless it has no counterpart for the vehicle type.
    void setMode(uint64_t mode);

    CFCBMain& m_fcb_main;
    CFCBFacade& m_facade;
    CSwarmManager& m_swarm_manager;
};

}  // namespace kovra::fcb
