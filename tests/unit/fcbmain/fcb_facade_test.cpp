/*
 * Drives the facade's send methods through the FCBMainTest fixture and checks what reaches the
 * recorder. A typical test feeds MAVLink messages into the vehicle state with feedVehicle, or
 * hands mission items or parameters to their managers, then calls a facade method and reads the
 * traffic back from m_recorder as binary payloads or JSON bodies. The recorder accumulates until
 * it is cleared, so tests clear it after set-up steps that may send something on their own.
 */
#include "fcb_facade.h"

#include "fcbmain_fixture.h"
#include "mavlink_parameter_manager.h"
#include "messages.h"
#include "missions.h"
#include "vehicle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace fcbmain_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

mavlink_message_t batteryStatus(int16_t temperature) {
    mavlink_battery_status_t battery{};
    battery.temperature = temperature;
    mavlink_message_t message{};
    mavlink_msg_battery_status_encode(1, 1, &message, &battery);
    return message;
}

// A framed MAVLink 2 message whose wire form is exactly `frame_length` bytes; signed above 267.
mavlink_message_t frameOfLength(int frame_length) {
    mavlink_message_t message{};
    message.magic = MAVLINK_STX;
    // An unsigned MAVLink 2 frame carries 12 bytes around its payload (10 header, 2 checksum), so
    // 255 payload bytes end at 267 and a longer frame needs the 13-byte signature. For example,
    // 280 becomes 280 - 13 - 12 = 255 payload bytes, and 39 becomes 27. The signature has to come
    // off before the length is narrowed to uint8_t.
    if (frame_length > 255 + 12) {
        message.incompat_flags = MAVLINK_IFLAG_SIGNED;
        frame_length -= MAVLINK_SIGNATURE_BLOCK_LEN;
    }
    message.len = static_cast<uint8_t>(frame_length - 12);
    message.msgid = MAVLINK_MSG_ID_STATUSTEXT;
    return message;
}

using FacadeTest = FCBMainTest;

TEST_F(FacadeTest, BatchOfFramesIsSentWhileUnder600BytesAndDroppedFromThere) {
    struct ROW {
        std::vector<int> frame_lengths;
        bool sent;
    };
    const ROW rows[] = {
        {{120, 120, 120, 120, 119}, true},   // 599
        {{120, 120, 120, 120, 120}, false},  // exactly 600
        {{280, 280, 280}, false},            // the third frame would end past the buffer
        {{280, 280, 39}, true},              // 599 with two of the largest frames
    };
    for (const ROW& row : rows) {
        m_recorder.clear();
        std::vector<mavlink_message_t> batch;
        int total = 0;
        for (const int length : row.frame_lengths) {
            batch.push_back(frameOfLength(length));
            total += length;
        }
        ::testing::internal::CaptureStdout();
        m_facade->sendMavlinkData_M("_GCS_", batch.data(), static_cast<int>(batch.size()));
        const std::string console = ::testing::internal::GetCapturedStdout();

        const std::vector<SENT_BINARY> sent = m_recorder.binary();
        if (row.sent) {
            // An assertion rather than an expectation, because the lines below read sent[0].
            ASSERT_EQ(sent.size(), 1u) << total;
            EXPECT_EQ(sent[0].payload.size(), static_cast<std::size_t>(total));
            EXPECT_EQ(sent[0].type, kovra::messages::TYPE_MAVLINK_FRAMES);
            EXPECT_EQ(sent[0].target, "_GCS_");
            EXPECT_FALSE(sent[0].internal);
        } else {
            EXPECT_TRUE(sent.empty()) << total;
            // The console line has to name the length of the whole batch: three 280-byte frames
            // are reported as 840, although the third one no longer fits.
            EXPECT_THAT(console, HasSubstr("ERROR LEN = " + std::to_string(total)));
        }
    }
}

TEST_F(FacadeTest, ProcessedMarksReportEachCopyOnceAndPerMessage) {
    // One received copy, two requests: the first request marks the battery message as processed,
    // so the second has nothing new to send and the recorder stays at one payload.
    feedVehicle(batteryStatus(10));
    m_facade->sendPowerInfo("_GCS_");
    m_facade->sendPowerInfo("_GCS_");
    ASSERT_EQ(m_recorder.binary().size(), 1u);
    EXPECT_THAT(frameIds(m_recorder.binary()[0].payload),
                ElementsAre(MAVLINK_MSG_ID_BATTERY_STATUS));

    // A newly received copy makes the message reportable again. Decoding the second payload shows
    // that it carries the new temperature, 20, and not the 10 sent before.
    feedVehicle(batteryStatus(20));
    m_facade->sendPowerInfo("_GCS_");
    ASSERT_EQ(m_recorder.binary().size(), 2u);
    const std::vector<mavlink_message_t> frames = decodeFrames(m_recorder.binary()[1].payload);
    ASSERT_EQ(frames.size(), 1u);
    mavlink_battery_status_t battery{};
    mavlink_msg_battery_status_decode(&frames[0], &battery);
    EXPECT_EQ(battery.temperature, 20);

    // One report's mark does not silence another's message.
    m_recorder.clear();
    mavlink_adsb_vehicle_t adsb{};
    mavlink_wind_t wind{};
    mavlink_message_t message{};
    mavlink_msg_adsb_vehicle_encode(1, 1, &message, &adsb);
    feedVehicle(message);
    mavlink_msg_wind_encode(1, 1, &message, &wind);
    feedVehicle(message);
    // Both messages are pending here. If the two reports shared one mark, the ADS-B report would
    // use it up and the wind report would send nothing, leaving one payload instead of two.
    m_facade->sendADSBVehicleInfo("_GCS_");
    m_facade->sendWindInfo("_GCS_");
    ASSERT_EQ(m_recorder.binary().size(), 2u);
    EXPECT_THAT(frameIds(m_recorder.binary()[1].payload), ElementsAre(MAVLINK_MSG_ID_WIND));
}

TEST_F(FacadeTest, MessagesNeverReceivedAreNotReported) {
    m_facade->sendVibrationInfo("_GCS_");
    m_facade->sendTerrainReport("_GCS_");
    EXPECT_TRUE(m_recorder.binary().empty());
}

TEST_F(FacadeTest, NavigationReportCarriesThreeFramesExceptInHighLatencyMode) {
    // The test feeds none of the three messages beforehand, and the report is still expected as a
    // single payload with the frames in this fixed order.
    m_facade->sendNavInfo("_GCS_");
    ASSERT_EQ(m_recorder.binary().size(), 1u);
    EXPECT_THAT(frameIds(m_recorder.binary()[0].payload),
                ElementsAre(MAVLINK_MSG_ID_ATTITUDE, MAVLINK_MSG_ID_NAV_CONTROLLER_OUTPUT,
                            MAVLINK_MSG_ID_VFR_HUD));

    mavlink_high_latency2_t high_latency{};
    high_latency.type = MAV_TYPE_QUADROTOR;
    mavlink_message_t message{};
    mavlink_msg_high_latency2_encode(1, 1, &message, &high_latency);
    // Receiving HIGH_LATENCY2 is what switches the reports off. The recorder is cleared afterwards
    // so that the first navigation payload does not count against the final check.
    feedVehicle(message);
    m_recorder.clear();
    m_facade->sendNavInfo("_GCS_");
    m_facade->sendGPSInfo("_GCS_");
    EXPECT_TRUE(m_recorder.binary().empty());
}

TEST_F(FacadeTest, WaypointPagesHoldTwoItemsAndMarkTheLastPage) {
    m_main->clearWayPoints();
    m_recorder.clear();
    // An empty mission is still answered, with one page whose body is just a count of zero, so the
    // requester can tell "no waypoints" from "no reply".
    m_facade->sendWayPoints("P1");
    ASSERT_EQ(m_recorder.json(kovra::messages::TYPE_WAYPOINT_LIST).size(), 1u);
    EXPECT_EQ(m_recorder.json(kovra::messages::TYPE_WAYPOINT_LIST)[0].body, Json({{"n", 0}}));

    kovra::fcb::mission::MISSION_ITEMS items;
    for (int seq = 0; seq < 3; ++seq) {
        mavlink_mission_item_int_t item{};
        item.seq = static_cast<uint16_t>(seq);
        item.command = MAV_CMD_NAV_WAYPOINT;
        item.x = 470000000 + seq;
        // The builder picks the item class from the command, and decodeMavlink then loads the
        // message's fields into it, so both calls are needed for a usable item.
        items[seq] = kovra::fcb::mission::CMissionItemBuilder::getClassByMavlinkCMD(item);
        items[seq]->decodeMavlink(item);
    }
    m_main->addMissionItems(std::move(items));
    m_recorder.clear();
    m_facade->sendWayPoints("P1");

    const std::vector<SENT_JSON> pages = m_recorder.json(kovra::messages::TYPE_WAYPOINT_LIST);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].target, "P1");
    // Three items split into pages of two and one. "n" counts the items on the page, "i" is 1 on
    // the first page and 999 on the last, and item keys restart at "0" on each page, so the third
    // item is found under "0" and not "2".
    EXPECT_EQ(pages[0].body["n"], 2);
    EXPECT_EQ(pages[0].body["i"], 1);
    EXPECT_TRUE(pages[0].body.contains("0") && pages[0].body.contains("1"));
    EXPECT_EQ(pages[1].body["n"], 1);
    EXPECT_EQ(pages[1].body["i"], 999);
    EXPECT_TRUE(pages[1].body.contains("0"));
    EXPECT_FALSE(pages[1].body.contains("1"));
    m_main->clearWayPoints();
}

TEST_F(FacadeTest, HomeLocationIsDividedInSinglePrecision) {
    mavlink_home_position_t home{};
    home.latitude = 474123456;
    home.longitude = 85432109;
    home.altitude = 488250;
    mavlink_message_t message{};
    mavlink_msg_home_position_encode(1, 1, &message, &home);
    feedVehicle(message);
    m_recorder.clear();

    m_facade->sendHomeLocation("P1");
    const std::vector<SENT_JSON> sent = m_recorder.json(kovra::messages::TYPE_HOME_LOCATION);
    ASSERT_FALSE(sent.empty());
    const Json& body = sent.back().body;
    // 474123456 divided by 1e7 is 47.4123456, and the nearest float to that is 47.412345886230469.
    // The exact comparison therefore fails if the division is moved to double. The altitude,
    // 488250 / 1000 = 488.25, has an exact binary form and comes through unchanged.
    EXPECT_EQ(body["T"].get<double>(), 47.412345886230469);
    EXPECT_NE(body["T"].get<double>(), 47.4123456);
    EXPECT_EQ(body["A"].get<double>(), 488.25);
    EXPECT_FALSE(sent.back().internal);
}

TEST_F(FacadeTest, ParameterListIsSentInBatchesOfJustOver500Bytes) {
    mavlinksdk::CMavlinkParameterManager& parameters =
        mavlinksdk::CMavlinkParameterManager::getInstance();
    // This request has to come before the loop below supplies the parameters, since it checks the
    // answer given while the list is incomplete.
    m_facade->sendParameterList("P1");
    ASSERT_EQ(m_recorder.notices(), std::vector<std::string>{"Still Loading Parameters."});
    EXPECT_EQ(m_recorder.json(kovra::messages::TYPE_ERROR_MESSAGE)[0].target, "");

    for (uint16_t index = 0; index < 30; ++index) {
        mavlink_param_value_t value{};
        const std::string name = "PARAM_" + std::to_string(index);
        // The longest name, "PARAM_29", takes 8 of the field's 16 bytes. The zero-initialised
        // struct supplies the terminator that the copy leaves out.
        std::memcpy(value.param_id, name.c_str(), name.size());
        value.param_value = static_cast<float>(index) + 0.5f;
        value.param_index = index;
        value.param_count = 30;
        parameters.handle_param_value(value);
    }
    m_recorder.clear();
    ::testing::internal::CaptureStdout();
    m_facade->sendParameterList("P1");
    ::testing::internal::GetCapturedStdout();

    const std::vector<SENT_BINARY> batches = m_recorder.binary();
    // Even with trailing zeros trimmed, each frame takes at least 27 bytes, so thirty of them
    // exceed 500 and need a second batch.
    ASSERT_GE(batches.size(), 2u);
    std::size_t frames = 0;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        EXPECT_EQ(batches[i].target, "P1");
        if (i + 1 < batches.size()) {
            // A batch is closed once it passes 500 bytes. A PARAM_VALUE frame is at most 25 + 12 =
            // 37 bytes unsigned, so a batch standing at 500 ends at 537 or less, below the 600 at
            // which sendMavlinkData_M drops a batch. The last batch holds the remainder.
            EXPECT_GT(batches[i].payload.size(), 500u);
            EXPECT_LT(batches[i].payload.size(), 600u);
        } else {
            EXPECT_LE(batches[i].payload.size(), 500u);
        }
        for (const mavlink_message_t& frame : decodeFrames(batches[i].payload)) {
            EXPECT_EQ(frame.msgid, MAVLINK_MSG_ID_PARAM_VALUE);
            ++frames;
        }
    }
    // Counting frames across the batches shows that none is lost or repeated where one batch ends
    // and the next begins.
    EXPECT_EQ(frames, 30u);
}

TEST_F(FacadeTest, UnitStateCarriesEveryKeyWithItsJsonType) {
    m_main->OnArmed(true);
    const std::vector<SENT_JSON> sent = m_recorder.json(kovra::messages::TYPE_UNIT_ID);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent.back().internal);
    const Json& body = sent.back().body;
    const std::pair<const char*, Json::value_t> keys[] = {
        {"VT", Json::value_t::number_integer},  {"FM", Json::value_t::number_integer},
        {"AP", Json::value_t::number_unsigned}, {"GM", Json::value_t::number_integer},
        {"FI", Json::value_t::boolean},         {"AR", Json::value_t::boolean},
        {"FL", Json::value_t::boolean},         {"TP", Json::value_t::number_integer},
        {"z", Json::value_t::number_unsigned},  {"a", Json::value_t::number_unsigned},
        {"b", Json::value_t::boolean},          {"C", Json::value_t::number_integer},
        {"B", Json::value_t::boolean},          {"o", Json::value_t::number_integer},
        {"q", Json::value_t::string},
    };
    // The size check makes an additional key fail as well as a missing one. The JSON library keeps
    // signed and unsigned integers apart by the C++ type stored, so changing a field's type in the
    // sender changes the result here.
    EXPECT_EQ(body.size(), std::size(keys));
    for (const auto& [key, type] : keys) {
        EXPECT_TRUE(validateField(body, key, type)) << key << " in " << body.dump();
    }
}

TEST_F(FacadeTest, NothingIsSentBeforeTheSendersAreRegistered) {
    // A facade of the test's own, separate from m_facade, on which no sender has been registered.
    // The calls below must return normally and leave the recorder empty.
    class UnregisteredFacade : public kovra::fcb::CFCBFacade {};
    UnregisteredFacade facade;
    facade.sendErrorMessage("_GCS_", 0, 5, 4, "x");
    facade.sendNavInfo("_GCS_");
    facade.callModule_reloadSavedTasks(9001);
    EXPECT_TRUE(m_recorder.json(kovra::messages::TYPE_ERROR_MESSAGE).empty());
    EXPECT_TRUE(m_recorder.binary().empty());
}

}  // namespace
}  // namespace fcbmain_test
