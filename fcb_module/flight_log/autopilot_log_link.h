#pragma once

#include "flight_log/autopilot_log_fetch.h"

namespace kovra::fcb {

// The autopilot a fetch talks to: the SDK's command sender and vehicle model.
class CAutopilotLogLink : public CCallBack_AutopilotLogs {
public:
    void requestLogList(uint16_t first, uint16_t last) override;
    void requestLogData(uint16_t id, uint32_t offset, uint32_t count) override;
    void requestLogEnd() override;
    bool isConnected() const override;
    bool isArmed() const override;
    bool writesULog() const override;
    bool isFromAutopilot(const mavlink_message_t& message) const override;
};

}  // namespace kovra::fcb
