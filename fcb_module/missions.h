#pragma once

// Mission steps: each is made from a MAVLink MISSION_ITEM_INT, keeps it for the upload back
// to the autopilot and gives the compact JSON form the cloud reads.

#include "helpers.h"

#include <ardupilotmega/mavlink.h>

#include <cstdint>
#include <map>
#include <memory>

namespace kovra::fcb::mission {

class CMissionItem {
public:
    virtual ~CMissionItem() = default;

    // The base part stores the item (mission type 0) and its common fields.
    virtual void decodeMavlink(const mavlink_mission_item_int_t& item);
    virtual Json getVelaronMission() const = 0;
    // Every step uploads exactly the item it was made from.
    virtual mavlink_mission_item_int_t getArdupilotMission() const;

protected:
    // "t" and "s" of the cloud form.
    Json velaronHeader(int type) const;

    int m_sequence = 0;
    uint32_t m_command = 0;
    uint32_t m_frame = 0;
    bool m_autocontinue = false;
    bool m_decoded = false;
    mavlink_mission_item_int_t m_mavlink_mission{};
};

// A mission keyed by sequence number; each entry owns its step.
using MISSION_ITEMS = std::map<int, std::unique_ptr<CMissionItem>>;

class CWayPoint_Step : public CMissionItem {
public:
    void decodeMavlink(const mavlink_mission_item_int_t& item) override;
    Json getVelaronMission() const override;

private:
    double m_hold_time = 0;
    double m_yaw = 0;
    double m_acceptance_radius = 0;
    double m_pass_radius = 0;
    int32_t m_latitude = 0;
    int32_t m_longitude = 0;
    int32_t m_altitude = 0;
};

class CLoiter_Turns_Step : public CMissionItem {
public:
    void decodeMavlink(const mavlink_mission_item_int_t& item) override;
    Json getVelaronMission() const override;

private:
    int32_t m_turns = 0;
    bool m_heading_required = false;
    double m_exit_track = 0;
    double m_radius = 0;
    int32_t m_latitude = 0;
    int32_t m_longitude = 0;
    int32_t m_altitude = 0;
};

class CRTL_Step : public CMissionItem {
public:
    Json getVelaronMission() const override;
};

class CLand_Step : public CMissionItem {
public:
    void decodeMavlink(const mavlink_mission_item_int_t& item) override;
    Json getVelaronMission() const override;

private:
    int32_t m_abort_altitude = 0;
    int32_t m_land_mode = 0;
    int32_t m_yaw = 0;
    int32_t m_latitude = 0;
    int32_t m_longitude = 0;
    int32_t m_altitude = 0;
};

class CTakeOff_Step : public CMissionItem {
public:
    void decodeMavlink(const mavlink_mission_item_int_t& item) override;
    Json getVelaronMission() const override;

private:
    int32_t m_pitch = 0;
    int32_t m_yaw = 0;
    int32_t m_latitude = 0;
    int32_t m_longitude = 0;
    int32_t m_altitude = 0;
};

class CContinue_And_Change_Altitude_Step : public CMissionItem {
public:
    void decodeMavlink(const mavlink_mission_item_int_t& item) override;
    Json getVelaronMission() const override;

private:
    double m_action = 0;
    double m_altitude = 0;
};

class CGuided_Enabled_Step : public CMissionItem {
public:
    void decodeMavlink(const mavlink_mission_item_int_t& item) override;
    Json getVelaronMission() const override;

private:
    bool m_enabled = false;
};

class CDelay_Step : public CMissionItem {
public:
    void decodeMavlink(const mavlink_mission_item_int_t& item) override;
    Json getVelaronMission() const override;

private:
    int32_t m_delay = 0;
    int32_t m_hour = 0;
    int32_t m_minute = 0;
    int32_t m_second = 0;
};

class CDelay_State_Machine_Step : public CMissionItem {
public:
    Json getVelaronMission() const override;

private:
    int32_t m_delay = 0;
};

class CChange_Heading_Step : public CMissionItem {
public:
    void decodeMavlink(const mavlink_mission_item_int_t& item) override;
    Json getVelaronMission() const override;

private:
    double m_angle = 0;
    double m_rate = 0;
    double m_direction = 0;
    double m_relative = 0;
};

class CChange_Speed_Step : public CMissionItem {
public:
    void decodeMavlink(const mavlink_mission_item_int_t& item) override;
    Json getVelaronMission() const override;

private:
    int32_t m_speed_type = 0;
    double m_speed = 0;
    double m_throttle = 0;
    bool m_relative = false;
};

class CChange_Altitude_Step : public CMissionItem {
public:
    void decodeMavlink(const mavlink_mission_item_int_t& item) override;
    Json getVelaronMission() const override;

private:
    double m_altitude = 0;
};

class CCameraControl_Step : public CMissionItem {
public:
    Json getVelaronMission() const override;
};

class CCameraTrigger_Step : public CMissionItem {
public:
    Json getVelaronMission() const override;
};

// Any command the cloud form can't represent; it still uploads its item unchanged.
class CDummy_Step : public CMissionItem {
public:
    Json getVelaronMission() const override;
};

class CMissionItemBuilder {
public:
    // A new, undecoded step for the item's command; the caller decodes it.
    static std::unique_ptr<CMissionItem> getClassByMavlinkCMD(
        const mavlink_mission_item_int_t& item);
};

}  // namespace kovra::fcb::mission
